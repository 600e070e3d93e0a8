/*
 * Computes SHA-256 with OpenSSL's one-shot `EVP_Digest`; `sha256_hex` turns the 32 digest bytes
 * into lower-case hex.
 */
#include "common/sha256.hpp"

#include <openssl/evp.h>

#include "common/error.hpp"

namespace velmora::hash {

Sha256 sha256(std::string_view bytes) {
  Sha256 digest{};
  unsigned int length = 0;
  // A failed call or an unexpected length counts as an invariant breach, not a user error.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    throw InvariantError("SHA-256 digest failed");
  }
  return digest;
}

std::string sha256_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  const Sha256 digest = sha256(bytes);
  std::string out;
  out.reserve(digest.size() * 2);
  for (auto b : digest) {
    // The high nibble comes first, so byte 0x3a gives "3a".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

}  // namespace velmora::hash

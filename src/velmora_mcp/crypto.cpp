/*
 * Wraps libsodium for the HTTP service: random tokens and keys, the PKCE S256 challenge built from
 * SHA-256 and base64url, a length-revealing but content-constant comparison, master-key decoding
 * and the Crypto cipher. Each function here that draws random bytes, and the Crypto constructor,
 * first calls ensure_sodium, which initialises libsodium once per process. decode_master_key feeds
 * Crypto::from_env. encrypt lays out nonce, ciphertext and tag in one buffer, and decrypt splits
 * that same layout apart. Raw key bytes held in locals are zeroed once they have been used.
 */
#include "velmora_mcp/crypto.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/env.hpp"
#include "common/error.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"

namespace velmora_mcp::crypto {
namespace {

// These tie the header's sizes to libsodium's XChaCha20-Poly1305 sizes, so a mismatch stops the
// build instead of producing wrongly sized buffers.
static_assert(kKeyBytes == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(kNonceBytes == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kTagBytes == crypto_aead_xchacha20poly1305_ietf_ABYTES);

void ensure_sodium() {
  // The function-local static runs sodium_init once, even across threads. A failure is cached too,
  // so every later call throws.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw velmora::InvariantError("libsodium could not be initialised");
}

}  // namespace

std::string generate_token() {
  return generate_random_base64url(32);
}

std::string generate_random_base64url(std::size_t count) {
  ensure_sodium();
  std::vector<std::uint8_t> bytes(count);
  randombytes_buf(bytes.data(), bytes.size());
  return velmora::base64::encode_url(std::span<const std::uint8_t>(bytes));
}

std::string generate_key() {
  ensure_sodium();
  Key bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  // This is padded standard base64, not base64url. 32 bytes become 44 characters ending in one
  // '=', the form decode_master_key reads back.
  std::string out = velmora::base64::encode(std::span<const std::uint8_t>(bytes));
  // Only the encoded text leaves; the raw bytes are wiped first.
  sodium_memzero(bytes.data(), bytes.size());
  return out;
}

std::string pkce_s256_challenge(std::string_view verifier) {
  return velmora::base64::encode_url(std::span<const std::uint8_t>(velmora::hash::sha256(verifier)));
}

// Differing lengths return at once, so only the length affects timing. After that, every byte pair
// is XORed into diff with no early exit.
bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The verifier is hashed and encoded in the same way the client was expected to do it, then
// compared as text.
bool verify_pkce_s256(std::string_view verifier, std::string_view challenge) {
  return equal_constant_time(pkce_s256_challenge(verifier), challenge);
}

std::string key_form() {
  return fmt::format("a key is {} random bytes in Base64: make one with `openssl rand -base64 {}`", kKeyBytes,
                     kKeyBytes);
}

Key decode_master_key(std::string_view text) {
  ensure_sodium();
  // Trimming lets a key pasted with a trailing newline decode.
  std::string_view trimmed = velmora::text::trim(text);
  std::string decoded;
  try {
    decoded = velmora::base64::decode(trimmed);
  } catch (const velmora::base64::DecodeError&) {
    velmora::throw_caused("VELMORA_MCP_MASTER_KEY is not valid base64",
                          fmt::format("invalid or non-canonical standard base64; {}", key_form()));
  }
  const std::size_t length = decoded.size();
  if (length != kKeyBytes) {
    // Bytes of the wrong length are still key material, so they are wiped before the throw.
    sodium_memzero(decoded.data(), decoded.size());
    velmora::throw_caused(fmt::format("master key must decode to {} bytes, got {}", kKeyBytes, length),
                          key_form());
  }
  Key key{};
  std::copy_n(decoded.begin(), kKeyBytes, key.begin());
  sodium_memzero(decoded.data(), decoded.size());
  return key;
}

Crypto::Crypto(const Key& key) : key_(key) {
  ensure_sodium();
}

// The key is wiped on destruction; each default-made copy holds and wipes its own key_.
Crypto::~Crypto() {
  sodium_memzero(key_.data(), key_.size());
}

// The local Key is wiped after the constructor has copied it into key_.
Crypto Crypto::from_env() {
  Key key = decode_master_key(velmora::env::required("VELMORA_MCP_MASTER_KEY"));
  Crypto crypto(key);
  sodium_memzero(key.data(), key.size());
  return crypto;
}

std::vector<std::uint8_t> Crypto::encrypt(std::string_view plaintext) const {
  // The buffer holds nonce, plaintext-sized ciphertext and tag: a 10-byte plaintext gives 24 + 10
  // + 16 = 50 bytes.
  std::vector<std::uint8_t> out(kNonceBytes + plaintext.size() + kTagBytes);
  // Each call uses a fresh random nonce, stored in front of the ciphertext; decrypt reads it back
  // from there.
  randombytes_buf(out.data(), kNonceBytes);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(
          out.data() + kNonceBytes, &written, reinterpret_cast<const unsigned char*>(plaintext.data()),
          plaintext.size(), nullptr, 0, nullptr, out.data(), key_.data()) != 0) {
    throw velmora::Error("AEAD encryption failed: the cipher refused the input");
  }
  // written counts ciphertext plus tag, so this keeps the nonce in front and trims any unused
  // tail.
  out.resize(kNonceBytes + written);
  return out;
}

std::string Crypto::decrypt(std::span<const std::uint8_t> stored) const {
  if (stored.size() < kNonceBytes) {
    throw velmora::Error(fmt::format("ciphertext too short: {} bytes", stored.size()));
  }
  auto nonce = stored.first(kNonceBytes);
  auto sealed = stored.subspan(kNonceBytes);
  // The guard keeps the size from wrapping when the sealed part is shorter than a tag.
  std::string out(sealed.size() >= kTagBytes ? sealed.size() - kTagBytes : 0, '\0');
  unsigned long long written = 0;
  // A sealed part shorter than the tag fails without calling libsodium, with the same message as a
  // bad tag. For example, 30 stored bytes leave 6 sealed bytes, fewer than 16, so it throws.
  if (sealed.size() < kTagBytes ||
      crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(out.data()), &written,
                                                 nullptr, sealed.data(), sealed.size(), nullptr, 0,
                                                 nonce.data(), key_.data()) != 0) {
    throw velmora::Error("AEAD decryption failed: authentication failed");
  }
  out.resize(written);
  return out;
}

}  // namespace velmora_mcp::crypto

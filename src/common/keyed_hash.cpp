#include "common/keyed_hash.hpp"

#include <sodium.h>

#include <stdexcept>
#include <tuple>

namespace velmora::hash {
namespace {

static_assert(crypto_shorthash_KEYBYTES == std::tuple_size_v<SipKey>);
static_assert(crypto_shorthash_BYTES == sizeof(std::uint64_t));

SipKey random_key() {
  if (sodium_init() < 0) throw std::runtime_error("the random source could not be set up");
  SipKey key;
  randombytes_buf(key.data(), key.size());
  return key;
}

}  // namespace

// libsodium's short-input hash is SipHash-2-4; its eight bytes are the
// hash in little-endian order.
std::uint64_t siphash24(const SipKey& key, std::string_view bytes) {
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), key.data());
  std::uint64_t value = 0;
  for (int i = crypto_shorthash_BYTES - 1; i >= 0; --i) value = (value << 8) | out[i];
  return value;
}

std::uint64_t keyed_hash(std::string_view bytes) {
  static const SipKey key = random_key();
  return siphash24(key, bytes);
}

}  // namespace velmora::hash

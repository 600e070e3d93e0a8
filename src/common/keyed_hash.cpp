/*
 * Gives two keyed hashes, each under a secret key that is drawn from libsodium's random source
 * once per process, the first time it is needed. `siphash24` and `keyed_hash` hash a whole text at
 * once with libsodium's short-input hash. `TextDigest` takes a text in pieces through `add` and
 * gives a 64-bit value from `finish`, keeping libsodium's generic-hash state in the opaque buffer
 * its header declares. `text_digest` is the same digest over a single piece. Both results are read
 * as little-endian 64-bit numbers.
 */
#include "common/keyed_hash.hpp"

#include <sodium.h>

#include <stdexcept>
#include <tuple>

namespace velmora::hash {
namespace {

// The key type and the result width are tied to libsodium's, so `key.data()` and the eight-byte
// output buffer always have exactly the sizes `crypto_shorthash` reads and writes.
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
  // The bytes are read from last to first, so out[0] ends up lowest: {0x01, 0, …, 0} gives 1.
  for (int i = crypto_shorthash_BYTES - 1; i >= 0; --i) value = (value << 8) | out[i];
  return value;
}

std::uint64_t keyed_hash(std::string_view bytes) {
  // A function-local static, so the key is drawn once even when threads race to the first call; if
  // drawing throws, the next call tries again.
  static const SipKey key = random_key();
  return siphash24(key, bytes);
}

namespace {

// The header's buffer must hold libsodium's state at its alignment, or `state_of`'s cast would
// hand out storage that is too small or misaligned.
static_assert(sizeof(crypto_generichash_state) <= sizeof(std::array<unsigned char, 384>));
static_assert(alignof(crypto_generichash_state) <= 64);
constexpr std::size_t kDigestBytes = crypto_generichash_BYTES_MIN;

using DigestKey = std::array<unsigned char, crypto_generichash_KEYBYTES>;

const DigestKey& digest_key() {
  static const DigestKey key = [] {
    if (sodium_init() < 0) throw std::runtime_error("the random source could not be set up");
    DigestKey drawn;
    randombytes_buf(drawn.data(), drawn.size());
    return drawn;
  }();
  return key;
}

crypto_generichash_state* state_of(std::array<unsigned char, 384>& storage) {
  return reinterpret_cast<crypto_generichash_state*>(storage.data());
}

}  // namespace

TextDigest::TextDigest() {
  const DigestKey& key = digest_key();
  crypto_generichash_init(state_of(state_), key.data(), key.size(), kDigestBytes);
}

void TextDigest::add(std::string_view bytes) {
  crypto_generichash_update(state_of(state_), reinterpret_cast<const unsigned char*>(bytes.data()),
                            bytes.size());
}

std::uint64_t TextDigest::finish() {
  unsigned char out[kDigestBytes];
  crypto_generichash_final(state_of(state_), out, sizeof out);
  std::uint64_t value = 0;
  // Only the first eight bytes of the digest are used, read little-endian as in `siphash24`.
  for (int i = 7; i >= 0; --i) value = (value << 8) | out[i];
  return value;
}

std::uint64_t text_digest(std::string_view bytes) {
  TextDigest digest;
  digest.add(bytes);
  return digest.finish();
}

}  // namespace velmora::hash

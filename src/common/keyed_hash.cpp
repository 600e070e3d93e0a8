#include "common/keyed_hash.hpp"

#include <sodium.h>

#include <bit>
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

const SipKey& process_key() {
  static const SipKey key = random_key();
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
  return siphash24(process_key(), bytes);
}

namespace {

void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

std::uint64_t little_endian(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

SipHasher::SipHasher(const SipKey& key) {
  const std::uint64_t k0 = little_endian(key.data());
  const std::uint64_t k1 = little_endian(key.data() + 8);
  v0_ = k0 ^ 0x736f6d6570736575ULL;
  v1_ = k1 ^ 0x646f72616e646f6dULL;
  v2_ = k0 ^ 0x6c7967656e657261ULL;
  v3_ = k1 ^ 0x7465646279746573ULL;
}

SipHasher SipHasher::keyed() {
  return SipHasher(process_key());
}

void SipHasher::word(std::uint64_t m) {
  v3_ ^= m;
  sip_round(v0_, v1_, v2_, v3_);
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void SipHasher::add(std::string_view bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::uint8_t* const end = p + bytes.size();
  // The word under way first, then whole words, then what is left over.
  while (p != end && length_ % 8 != 0) {
    tail_ |= std::uint64_t{*p++} << (8 * (length_ % 8));
    if (++length_ % 8 == 0) {
      word(tail_);
      tail_ = 0;
    }
  }
  for (; end - p >= 8; p += 8, length_ += 8) word(little_endian(p));
  for (; p != end; ++p, ++length_) tail_ |= std::uint64_t{*p} << (8 * (length_ % 8));
}

std::uint64_t SipHasher::finish() const {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  const std::uint64_t last = tail_ | (std::uint64_t{length_ & 0xFFU} << 56);
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xFF;
  for (int i = 0; i < 4; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace velmora::hash

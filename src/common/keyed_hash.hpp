#pragma once
// SipHash-2-4, libsodium's short-input hash: a hash of short texts keyed
// by a secret, for tables whose keys come from outside. Without the key,
// no one can choose many keys that fall on the same place and turn each
// lookup into a scan.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velmora::hash {

using SipKey = std::array<std::uint8_t, 16>;

std::uint64_t siphash24(const SipKey& key, std::string_view bytes);

// SipHash-2-4 under a key drawn at random once per process.
std::uint64_t keyed_hash(std::string_view bytes);

// SipHash-2-4 of bytes given in pieces of any size: `finish` gives what
// `siphash24` gives of the pieces joined, without holding them.
class SipHasher {
 public:
  explicit SipHasher(const SipKey& key);
  // The hasher `keyed_hash` is: under the process's key.
  static SipHasher keyed();

  void add(std::string_view bytes);
  std::uint64_t finish() const;

 private:
  void word(std::uint64_t m);

  std::uint64_t v0_, v1_, v2_, v3_;
  // The last bytes given that do not make a whole word yet, little-endian.
  std::uint64_t tail_ = 0;
  std::size_t length_ = 0;
};

}  // namespace velmora::hash

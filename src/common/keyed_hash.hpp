#pragma once
// SipHash-2-4, libsodium's short-input hash: a hash of short texts keyed
// by a secret, for tables whose keys come from outside. Without the key,
// no one can choose many keys that fall on the same place and turn each
// lookup into a scan. And a keyed digest of texts given in pieces.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velmora::hash {

using SipKey = std::array<std::uint8_t, 16>;

std::uint64_t siphash24(const SipKey& key, std::string_view bytes);

// SipHash-2-4 under a key drawn at random once per process.
std::uint64_t keyed_hash(std::string_view bytes);

// A keyed digest of a text given whole or in pieces of any size, for a
// text known again later by its digest without being held: libsodium's
// generic hash (BLAKE2b) under a key drawn at random once per process.
std::uint64_t text_digest(std::string_view bytes);

class TextDigest {
 public:
  TextDigest();
  void add(std::string_view bytes);
  // What `text_digest` gives of the pieces joined. Once only.
  std::uint64_t finish();

 private:
  // libsodium's hash state (crypto_generichash_state), kept opaque here.
  alignas(64) std::array<unsigned char, 384> state_;
};

}  // namespace velmora::hash

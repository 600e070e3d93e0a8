#pragma once
// SipHash-2-4, libsodium's short-input hash: a hash of short texts keyed
// by a secret, for tables whose keys come from outside. Without the key,
// no one can choose many keys that fall on the same place and turn each
// lookup into a scan.

#include <array>
#include <cstdint>
#include <string_view>

namespace velmora::hash {

using SipKey = std::array<std::uint8_t, 16>;

std::uint64_t siphash24(const SipKey& key, std::string_view bytes);

// SipHash-2-4 under a key drawn at random once per process.
std::uint64_t keyed_hash(std::string_view bytes);

}  // namespace velmora::hash

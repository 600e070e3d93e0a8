#pragma once
// SHA-256 digests: the checksum of downloaded executables and article bodies,
// and the form in which the HTTP service stores codes and tokens.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::hash {

using Sha256 = std::array<std::uint8_t, 32>;

Sha256 sha256(std::string_view bytes);

// Lower-case hex, 64 characters.
std::string sha256_hex(std::string_view bytes);

}  // namespace velmora::hash

#pragma once
// Standard Base64 (RFC 4648 section 4: "+" and "/", "=" padding) for tools
// that carry file bytes in their arguments or results.

#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora_mcp::tools::base64 {

// Padded to a whole group of four characters, no line breaks.
std::string encode(std::string_view bytes);

// Why a text is not strict Base64: "Invalid symbol {byte}, offset {i}.",
// "Invalid input length: {n}", "Invalid last symbol {byte}, offset {i}." or
// "Invalid padding" (bytes in decimal, offsets from 0).
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Decodes strictly: only the standard alphabet, the padding required, no
// white space, and the unused low bits of the last symbol must be zero, so
// every accepted text is the one `encode` would give.
std::string decode(std::string_view text);

}  // namespace velmora_mcp::tools::base64

#pragma once
// Base64 in both alphabets of RFC 4648: the standard one ("+" and "/", "="
// padding) for file bytes, keys and Basic credentials, and the URL-safe one
// ("-" and "_", no padding) for tokens, PKCE challenges and cookies.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora::base64 {

// Padded to a whole group of four characters, no line breaks.
std::string encode(std::string_view bytes);
std::string encode(std::span<const std::uint8_t> bytes);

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

// The URL-safe alphabet without padding.
std::string encode_url(std::string_view bytes);
std::string encode_url(std::span<const std::uint8_t> bytes);

// Decodes unpadded URL-safe Base64 as strictly as `decode` ("=" is refused
// like any other byte outside the alphabet).
std::string decode_url(std::string_view text);

}  // namespace velmora::base64

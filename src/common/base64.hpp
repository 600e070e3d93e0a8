#pragma once
// Base64 in both alphabets of RFC 4648: the standard one ("+" and "/", "="
// padding) for file bytes, keys and Basic credentials, and the URL-safe one
// ("-" and "_", no padding) for tokens, PKCE challenges and cookies.

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace velmora::base64 {

// Padded to a whole group of four characters, no line breaks.
std::string encode(std::string_view bytes);
std::string encode(std::span<const std::uint8_t> bytes);

// The length of `encode` of that many bytes.
std::size_t encoded_size(std::size_t bytes);

// Appends `encode(bytes)` to `out`, growing it once: a large file is encoded
// straight into the text that carries it, never into a copy first.
void encode_append(std::string& out, std::string_view bytes);

// Why a text is not strict Base64: "Invalid symbol {byte}, offset {i}.",
// "Invalid input length: {n}", "Invalid last symbol {byte}, offset {i}." or
// "Invalid padding" (bytes in decimal, offsets from 0).
class DecodeError : public velmora::Failure {
 public:
  using velmora::Failure::Failure;
};

// Decodes strictly: only the standard alphabet, the padding required, no
// white space, and the unused low bits of the last symbol must be zero, so
// every accepted text is the one `encode` would give. A text broken into
// lines is refused at its first line break, or at a fault before it.
std::string decode(std::string_view text);

// Throws what `decode` of `text` would throw, decoding nothing and taking
// no memory: a text can be judged without a buffer for its bytes.
void check(std::string_view text);

// `decode` into the text's own buffer: the bytes replace the text, and no
// second buffer of the text's size is taken. On failure the text is left
// partly decoded.
void decode_in_place(std::string& text);

// The URL-safe alphabet without padding.
std::string encode_url(std::string_view bytes);
std::string encode_url(std::span<const std::uint8_t> bytes);

// Decodes unpadded URL-safe Base64 as strictly as `decode` ("=" is refused
// like any other byte outside the alphabet).
std::string decode_url(std::string_view text);

}  // namespace velmora::base64

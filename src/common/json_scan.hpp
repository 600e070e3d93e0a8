#pragma once
// Passing over JSON text quickly where a lexer that follows it byte by byte
// has nothing to decide.

#include <cstddef>
#include <cstring>
#include <string_view>

namespace velmora::codec {

// Where a run of plain bytes inside a string's text ends: the first quote
// or backslash of `text` at or after `from`, or npos. The lexers that follow
// an answer as it arrives pass over a string's text with it: two scans of
// libc's `memchr` instead of a test of every byte against both.
inline std::size_t string_stop(std::string_view text, std::size_t from) {
  if (from >= text.size()) return std::string_view::npos;
  const char* const begin = text.data() + from;
  std::size_t n = text.size() - from;
  const void* const quote = std::memchr(begin, '"', n);
  if (quote != nullptr) n = static_cast<std::size_t>(static_cast<const char*>(quote) - begin);
  if (const void* const backslash = std::memchr(begin, '\\', n); backslash != nullptr)
    return static_cast<std::size_t>(static_cast<const char*>(backslash) - text.data());
  return quote == nullptr ? std::string_view::npos
                          : static_cast<std::size_t>(static_cast<const char*>(quote) - text.data());
}

}  // namespace velmora::codec

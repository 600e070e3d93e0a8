#pragma once
// Passing over JSON text quickly where a lexer that follows it byte by byte
// has nothing to decide.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora::codec {

namespace scan {

// The bytes of `word` equal to `byte`, each as its top bit. Exact: no
// carry crosses from one byte into the next.
inline std::uint64_t bytes_equal(std::uint64_t word, unsigned char byte) {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  const std::uint64_t x = word ^ (0x0101010101010101ULL * byte);
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

// Past this many bytes without a stop, a run is long (a text without
// escapes): it is left to libc's memchr, which takes larger blocks.
inline constexpr std::size_t kShortRun = 256;

// `string_stop` over a long run: memchr to the next quote, then to a
// backslash before it, a window at a time, each window twice the one
// before. A window passes at most twice over what it holds, and the bytes
// past the stop are no more than were looked at before, so each byte is
// still looked at a few times at most.
inline std::size_t stop_in_long_run(std::string_view text, std::size_t from) {
  const char* const p = text.data();
  for (std::size_t i = from, window = kShortRun; i < text.size(); i += window, window *= 2) {
    const std::size_t n = std::min(window, text.size() - i);
    const void* const quote = std::memchr(p + i, '"', n);
    const std::size_t before =
        quote == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(quote) - (p + i));
    if (const void* const backslash = std::memchr(p + i, '\\', before); backslash != nullptr)
      return static_cast<std::size_t>(static_cast<const char*>(backslash) - p);
    if (quote != nullptr) return static_cast<std::size_t>(static_cast<const char*>(quote) - p);
  }
  return std::string_view::npos;
}

// `string_stop` eight bytes at a time, on any machine.
inline std::size_t stop_by_words(std::string_view text, std::size_t from) {
  const char* const p = text.data();
  const std::size_t size = text.size();
  std::size_t i = from;
  // The next stop at once is told without waiting for a word's mask (see
  // `stop_by_blocks`).
  if (i < size && (p[i] == '"' || p[i] == '\\')) return i;
  for (; i + 8 <= size; i += 8) {
    if (i - from >= kShortRun) return stop_in_long_run(text, i);
    std::uint64_t word = 0;
    std::memcpy(&word, p + i, 8);
    const std::uint64_t hits = bytes_equal(word, '"') | bytes_equal(word, '\\');
    if (hits != 0) {
      // The first byte in memory is the word's lowest on a little-endian
      // machine, its highest on a big-endian one.
      const int bit =
          std::endian::native == std::endian::little ? std::countr_zero(hits) : std::countl_zero(hits);
      return i + static_cast<std::size_t>(bit) / 8;
    }
  }
  for (; i < size; ++i) {
    if (p[i] == '"' || p[i] == '\\') return i;
  }
  return std::string_view::npos;
}

#if defined(__SSE2__)
// `string_stop` sixteen bytes at a time: both bytes compared at once, the
// first match taken from the mask. A run that goes on past a block is
// looked at four blocks at a time, and a long one left to memchr.
inline std::size_t stop_by_blocks(std::string_view text, std::size_t from) {
  const char* const p = text.data();
  const std::size_t size = text.size();
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const auto stops = [&](std::size_t at) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    return _mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash));
  };
  const auto first = [](__m128i found) { return static_cast<unsigned>(_mm_movemask_epi8(found)); };
  std::size_t i = from;
  // The next stop is often near: an escape in a text dense with them, or
  // the next one at once. A byte tested alone is guessed ahead by the
  // processor, where the block's mask must be waited for.
  if (i < size && (p[i] == '"' || p[i] == '\\')) return i;
  if (i + 16 <= size) {
    if (const unsigned hits = first(stops(i)); hits != 0)
      return i + static_cast<std::size_t>(std::countr_zero(hits));
    i += 16;
  }
  for (; i + 64 <= size; i += 64) {
    if (i - from >= kShortRun) return stop_in_long_run(text, i);
    const __m128i a = stops(i);
    const __m128i b = stops(i + 16);
    const __m128i c = stops(i + 32);
    const __m128i d = stops(i + 48);
    if (first(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) == 0) continue;
    const __m128i blocks[] = {a, b, c, d};
    for (std::size_t k = 0; k < 4; ++k) {
      if (const unsigned hits = first(blocks[k]); hits != 0)
        return i + 16 * k + static_cast<std::size_t>(std::countr_zero(hits));
    }
  }
  for (; i + 16 <= size; i += 16) {
    if (const unsigned hits = first(stops(i)); hits != 0)
      return i + static_cast<std::size_t>(std::countr_zero(hits));
  }
  return stop_by_words(text, i);
}
#endif

}  // namespace scan

// Where a run of plain bytes inside a string's text ends: the first quote
// or backslash of `text` at or after `from`, or npos. The lexers that follow
// an answer as it arrives pass over a string's text with it. It looks
// past the stop it finds at most 64 bytes in a run of a few hundred, and
// in a longer run no further than it looked before the stop, so each byte
// of a text is looked at a few times at most however dense its escapes
// are: a scan to the next quote first would pass over the rest of the
// piece again at each escape.
inline std::size_t string_stop(std::string_view text, std::size_t from) {
  if (from >= text.size()) return std::string_view::npos;
#if defined(__SSE2__)
  return scan::stop_by_blocks(text, from);
#else
  return scan::stop_by_words(text, from);
#endif
}

}  // namespace velmora::codec

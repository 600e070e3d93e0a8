#pragma once
// The one check of UTF-8 that every reader and writer of text shares: what
// a well-formed sequence is (Unicode's table 3-7: no overlong form, no
// surrogate, nothing past U+10FFFF, no sequence cut short), as the
// JSON reader takes a string, the JSON writer writes one in runs, and the
// text helpers (text.hpp) decode one. Inline: the reader's and the
// writer's runs over long texts are hot.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velmora::utf8 {

// What a lead byte says of the sequence it starts: how many continuation
// bytes follow it, and the range the first of them must fall in (the
// others are 0x80..0xBF). `more` 0: an ASCII byte, or a byte that starts
// no sequence when it is 0x80 or above.
struct Lead {
  std::uint8_t more;
  std::uint8_t low;
  std::uint8_t high;
};

constexpr Lead lead(unsigned char byte) noexcept {
  if (byte < 0xC2) return {0, 0x80, 0xBF};
  if (byte < 0xE0) return {1, 0x80, 0xBF};
  if (byte == 0xE0) return {2, 0xA0, 0xBF};  // no overlong form
  if (byte == 0xED) return {2, 0x80, 0x9F};  // no surrogate
  if (byte < 0xF0) return {2, 0x80, 0xBF};
  if (byte == 0xF0) return {3, 0x90, 0xBF};  // no overlong form
  if (byte < 0xF4) return {3, 0x80, 0xBF};
  if (byte == 0xF4) return {3, 0x80, 0x8F};  // nothing past U+10FFFF
  return {0, 0x80, 0xBF};
}

// The size of the well-formed sequence that starts at `at`, whose byte is
// 0x80 or above; 0 when none does (`end` is where the text ends). The size
// comes from the lead's branches, never from a load: a reader's next step
// then waits on no lookup, and runs ahead on the branches it predicts.
inline std::size_t sequence_size(const unsigned char* at, const unsigned char* end) noexcept {
  const Lead l = lead(*at);
  const std::ptrdiff_t left = end - at;
  const auto first = [&] { return at[1] >= l.low && at[1] <= l.high; };
  const auto continuation = [&](std::ptrdiff_t i) { return (at[i] & 0xC0U) == 0x80U; };
  switch (l.more) {
    case 1:
      return left > 1 && first() ? 2 : 0;
    case 2:
      return left > 2 && first() && continuation(2) ? 3 : 0;
    case 3:
      return left > 3 && first() && continuation(2) && continuation(3) ? 4 : 0;
    default:
      return 0;
  }
}

// Where the first byte of `[at, end)` is that starts no well-formed
// sequence; `end` when the text is UTF-8. After an ASCII byte the text is
// passed eight bytes at a time while it stays ASCII.
inline const unsigned char* first_invalid(const unsigned char* at, const unsigned char* end) noexcept {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  while (at < end) {
    if (*at < 0x80) {
      ++at;
      while (end - at >= 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, at, sizeof word);
        if ((word & kHighBits) != 0) break;
        at += 8;
      }
      continue;
    }
    const std::size_t size = sequence_size(at, end);
    if (size == 0) return at;
    at += size;
  }
  return end;
}

inline const char* first_invalid(const char* at, const char* end) noexcept {
  const auto* const begin = reinterpret_cast<const unsigned char*>(at);
  return at + (first_invalid(begin, reinterpret_cast<const unsigned char*>(end)) - begin);
}

}  // namespace velmora::utf8

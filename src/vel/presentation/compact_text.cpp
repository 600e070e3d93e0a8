#include "vel/presentation/compact_text.hpp"

#include "common/text.hpp"

namespace vel::presentation {
namespace {

// Byte length of the UTF-8 sequence at s[i] (1 for a stray byte), clipped to
// the end of `s`.
std::size_t char_length(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t len = 1;
  if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
  } else if (lead >= 0xE0) {
    len = 3;
  } else if (lead >= 0xC2) {
    len = 2;
  }
  if (len > 1) {
    // A truncated or broken sequence counts byte by byte.
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
    }
  }
  return len;
}

}  // namespace

std::string compact_text(std::string_view text, std::size_t budget) {
  std::string joined;
  for (auto piece : velmora::text::split_white_space(text)) {
    if (!joined.empty()) joined += ' ';
    joined.append(piece);
  }
  if (joined.size() <= budget) return joined;
  if (budget > 3) {
    const std::size_t limit = budget - 3;
    std::size_t end = 0;
    while (end < joined.size()) {
      const std::size_t len = char_length(joined, end);
      if (end + len > limit) break;
      end += len;
    }
    joined.resize(end);
    joined += "...";
    return joined;
  }
  std::size_t end = 0;
  for (std::size_t n = 0; n < budget && end < joined.size(); ++n) end += char_length(joined, end);
  joined.resize(end);
  return joined;
}

}  // namespace vel::presentation

/*
 * Builds and recognizes the marker added to cut text: `kLeftOutStart`, the decimal count of bytes
 * left out, then `kLeftOutEnd`. `CutTexts` records a digest and a count for each cut text. A
 * lookup sorts the entries first if an add arrived out of order, then searches by digest.
 */
#include "common/text_cut.hpp"

#include <algorithm>

namespace velmora::text {

std::string_view left_out_in(std::size_t bytes, LeftOutBuffer& buffer) {
  // Twenty digits hold any 64-bit count. The digits come out least significant first and are
  // copied back reversed, so 305 is stored as "503" and written as "305".
  char digits[20];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + bytes % 10);
    bytes /= 10;
  } while (bytes > 0);
  std::size_t at = 0;
  for (const char c : kLeftOutStart) buffer[at++] = c;
  while (count > 0) buffer[at++] = digits[--count];
  for (const char c : kLeftOutEnd) buffer[at++] = c;
  return std::string_view(buffer.data(), at);
}

std::string left_out(std::size_t bytes) {
  LeftOutBuffer buffer;
  return std::string(left_out_in(bytes, buffer));
}

std::size_t left_out_size(std::size_t bytes) {
  std::size_t digits = 1;
  for (; bytes >= 10; bytes /= 10) ++digits;
  return kLeftOutStart.size() + digits + kLeftOutEnd.size();
}

// The marker with 'N' where the count would go.
std::string left_out_words() {
  std::string words(kLeftOutStart);
  words += 'N';
  words += kLeftOutEnd;
  return words;
}

void CutTexts::add(std::string_view text, std::size_t left) {
  add_hashed(velmora::hash::text_digest(text), left);
}

void CutTexts::add_hashed(std::uint64_t digest, std::size_t left) {
  entries_.push_back({digest, left});
  // The entries stay sorted only while digests arrive in non-decreasing order. One smaller digest
  // clears the flag until the next lookup sorts them again.
  sorted_ = entries_.size() < 2 || (sorted_ && entries_[entries_.size() - 2].digest <= digest);
}

std::optional<std::size_t> CutTexts::left_out(std::string_view text) const {
  // Text without the end words, or a lookup with nothing recorded, cannot be a recorded cut.
  if (entries_.empty() || !text.ends_with(kLeftOutEnd)) return std::nullopt;
  if (!sorted_) {
    std::sort(entries_.begin(), entries_.end(),
              [](const Entry& a, const Entry& b) { return a.digest < b.digest; });
    sorted_ = true;
  }
  const std::uint64_t digest = velmora::hash::text_digest(text);
  auto it = std::lower_bound(entries_.begin(), entries_.end(), digest,
                             [](const Entry& e, std::uint64_t d) { return e.digest < d; });
  // Equal strings were cut alike; a string that only shares the digest
  // would have to end with the words of its count too.
  for (; it != entries_.end() && it->digest == digest; ++it) {
    LeftOutBuffer buffer;
    if (text.ends_with(left_out_in(it->left, buffer))) return it->left;
  }
  return std::nullopt;
}

}  // namespace velmora::text

#pragma once
// A text cut short: the words that end it ("… (N more bytes)", with the
// number of bytes left out), their size, and the record of the texts the
// service cut, from which what it says it left out of a text comes: never
// from the text itself, which may end like those words.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/keyed_hash.hpp"

namespace velmora::text {

// The words before and after the count of bytes left out.
inline constexpr std::string_view kLeftOutStart = "\u2026 (";
inline constexpr std::string_view kLeftOutEnd = " more bytes)";

// "… (N more bytes)": what follows a text cut short, with the number of
// bytes left out.
std::string left_out(std::size_t bytes);

// The bytes `left_out(bytes)` takes, without writing it.
std::size_t left_out_size(std::size_t bytes);

// Room for the longest of them (20 digits).
using LeftOutBuffer = std::array<char, kLeftOutStart.size() + 20 + kLeftOutEnd.size()>;
// `left_out(bytes)` written into `buffer`: takes no memory.
std::string_view left_out_in(std::size_t bytes, LeftOutBuffer& buffer);

// The words as a text about them quotes them, with "N" for the count:
// "… (N more bytes)".
std::string left_out_words();

// The texts the service cut, each with the count of bytes it left out:
// the strings cut as an answer arrived (velmora_client's `StringClipper`)
// and the texts a result's cut shortened (the MCP tools' result_cut). What
// the service says it left out of a text comes from here, never from the
// text, which a tracker's user wrote and may end like the words. Each is
// known by a keyed digest (`Digest`) of its text as a reader decodes it,
// the start kept and the words, so that it is recognised wherever it goes
// whole: into a record and back into a result. One entry of 16 bytes per
// text cut, which was longer than 64 bytes: a small share of what the
// texts hold, taken where they are cut (counted, and refused there).
class CutTexts {
 public:
  // The digest a text is known by, given whole or in pieces; `add_hashed`
  // takes what it finished with.
  using Digest = velmora::hash::TextDigest;

  // A text as cut (its start and the words), and the bytes it left out.
  void add(std::string_view text, std::size_t left);
  // The same by the `Digest` of that text.
  void add_hashed(std::uint64_t digest, std::size_t left);

  // The bytes left out of `text` when it is, byte for byte, a text cut
  // (which ends with `left_out` of them); none otherwise. Takes no memory.
  std::optional<std::size_t> left_out(std::string_view text) const;

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::uint64_t digest;
    std::size_t left;
  };
  // Sorted by digest when looked up (in place: sorting takes no memory).
  mutable std::vector<Entry> entries_;
  mutable bool sorted_ = true;
};

}  // namespace velmora::text

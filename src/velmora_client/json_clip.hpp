#pragma once
// Keeping the start of the long texts of a JSON answer as it arrives, so
// that a caller who must answer within a bound never holds a tracker's
// answer whole however long its texts are.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text_cut.hpp"

namespace velmora_client::http {

// Copies JSON text as it arrives, piece by piece in any chunking, keeping
// its structure as it is. While `clipping`, a string keeps its first
// `kept_bytes` bytes (decoded bytes: an escape counts what it stands for),
// cut before a character or an escape that would pass them (a surrogate
// pair stays whole or goes whole), and ends with `velmora::text::left_out` of the decoded
// bytes it lost; white space between values is dropped. Strings already
// past `kept_bytes` when clipping starts are cut there. Valid JSON stays
// valid, and each string stays valid UTF-8 when it was. Keys are strings
// like any other (no reader's key comes near the length kept). Holds a few
// words of state whatever the nesting or the length of a string. Each
// string cut goes into `record` when one is given, with what it lost.
class StringClipper {
 public:
  explicit StringClipper(std::size_t kept_bytes, velmora::text::CutTexts* record = nullptr)
      : kept_bytes_(kept_bytes), record_(record) {}

  // Appends what is kept of `piece` to `out`: the same string at every
  // call (a string cut is read back from it to be recorded).
  void feed(std::string_view piece, std::string& out, bool clipping);

  // Strings cut so far.
  std::size_t cut() const { return cut_; }

 private:
  enum class State : std::uint8_t { outside, text, escape, unicode };

  void count(std::size_t bytes) {
    if (dropping_) {
      left_ += bytes;
    } else {
      kept_ += bytes;
    }
  }

  std::size_t kept_bytes_;
  velmora::text::CutTexts* record_;
  State state_ = State::outside;
  // Where the string under way starts in `out`, after its quote.
  std::size_t start_ = 0;
  // Within a string: its decoded bytes kept and left out, whether the rest
  // goes, and whether the last escape kept was the first half of a pair.
  std::size_t kept_ = 0;
  std::size_t left_ = 0;
  bool dropping_ = false;
  bool after_high_ = false;
  // An escape under way ("\\uXXXX" at most), held until it is whole: hex
  // digits to come and the value so far.
  std::array<char, 6> pending_{};
  std::uint8_t pending_size_ = 0;
  std::uint8_t hex_left_ = 0;
  std::uint32_t unit_ = 0;
  std::size_t cut_ = 0;
};

}  // namespace velmora_client::http

#pragma once
// What the reader of a list says of a text that is not one, told from as
// little of it as that takes. The reader (`velmora::codec::decode` of a
// `std::vector`, whatever its element type) fails at the text's first
// value, whose kind its first byte tells: a map, a literal or a byte that
// starts no value is told within five bytes, a number at the end of its
// token, a string at its closing quote. So an answer of any size that is
// not a list costs what its error says of it: a string's text is checked
// as the reader checks it while only the start of its value that the
// error quotes is kept, with the count of the rest.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "velmora_client/json_tokens.hpp"

namespace velmora_client::http {

// The most bytes of a string value a decode error quotes; "… (N more
// bytes)" follows with the count of the rest.
inline constexpr std::size_t kQuotedValueBytes = 2048;

// The most bytes of a number token kept: far past any number a tracker
// sends (a double's exact decimal form has at most 767 significant
// digits), and the reader's words for a token up to it are its own. A
// longer token is checked to its end as the reader checks it, and named
// out of range: the reader's own words for every integer that long, and
// for a fraction or exponent that long the words of a value not read.
inline constexpr std::size_t kKeptNumberBytes = 4096;

// The first value of a text that is not a list, taken piece by piece from
// its first byte that is not white space, and the reader's words for it.
// Positions in the words count from that byte, on line 1 at column 0.
class NotAList {
 public:
  // The next bytes of the text.
  void feed(std::string_view bytes);
  // The text has ended: the reader's words, "... at line L column C".
  std::string fault();

 private:
  enum class Kind : std::uint8_t { start, held, number, string, told };
  // Where a string's text stands: plain bytes, just past a backslash, in a
  // `\u` escape's four digits (of a low surrogate's, with `low_`), past a
  // high surrogate's digits and then its backslash, in a UTF-8 sequence.
  enum class In : std::uint8_t { plain, escape, hex, after_high, after_high_backslash, utf8 };

  void take_held(std::string_view bytes);
  void take_number(std::string_view bytes);
  // `bytes` come `from` bytes into the piece being fed.
  void take_string(std::string_view bytes, std::size_t from);
  // One byte of a string's text at `at`, past its plain runs.
  void string_byte(unsigned char c, std::size_t at);
  // A character of the string's value: kept while the quote has room.
  void value(std::string_view bytes);
  void value(std::uint32_t code_point);
  // The words told: at a byte the reader stops at (`at`, which it counts
  // as read), or at a place between bytes.
  void tell_at_byte(std::string_view message, std::size_t at, char byte);
  void tell_at(std::string_view message, std::size_t position);

  Kind kind_ = Kind::start;
  // Bytes of the text taken so far.
  std::size_t taken_ = 0;
  // A literal's first bytes, a byte that starts no value, or a number
  // token (and the byte after it) up to kKeptNumberBytes.
  std::string held_;
  std::size_t hold_ = 0;
  NumberToken number_;
  // A string's value as the error quotes it, and the bytes of it left out.
  std::string quote_;
  std::size_t left_ = 0;
  In in_ = In::plain;
  std::uint8_t hex_digits_ = 0;
  bool low_ = false;
  std::uint32_t code_ = 0;
  std::uint32_t high_ = 0;
  std::size_t high_end_ = 0;
  // A UTF-8 sequence under way: its bytes, how many it has, where it began.
  char sequence_[4] = {};
  std::uint8_t sequence_size_ = 0;
  std::uint8_t sequence_has_ = 0;
  std::size_t sequence_at_ = 0;
  std::string fault_;
};

}  // namespace velmora_client::http

#pragma once
// Where a JSON number or literal ends, told byte by byte as the reader's
// grammar reads it (`velmora::codec::TextReader`), for lexers that follow a
// text as it arrives: the reader reads a number as far as its grammar goes
// and a literal as far as its word, and whatever comes next is the next
// token's, not theirs.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velmora_client::http {

// What a token's next byte is to it.
enum class TokenStep : std::uint8_t {
  more,   // a byte of it, and more may follow
  last,   // its last byte
  after,  // the first byte after it: the token ended before it
  fault,  // a byte the grammar does not allow there (the reader stops at it)
};

// A number token, from its first byte ('-' or a digit) on.
class NumberToken {
 public:
  TokenStep next(char c) {
    const bool digit = c >= '0' && c <= '9';
    switch (at_) {
      case At::start:
        at_ = c == '-' ? At::sign : c == '0' ? At::zero : At::integer;
        return TokenStep::more;
      case At::sign:
        if (!digit) return TokenStep::fault;
        at_ = c == '0' ? At::zero : At::integer;
        return TokenStep::more;
      case At::zero:
        // No digit may follow a leading zero.
        if (digit) return TokenStep::fault;
        break;
      case At::integer:
        if (digit) return TokenStep::more;
        break;
      case At::point:
        if (!digit) return TokenStep::fault;
        at_ = At::fraction;
        return TokenStep::more;
      case At::fraction:
        if (digit) return TokenStep::more;
        if (c != 'e' && c != 'E') return TokenStep::after;
        at_ = At::exponent;
        return TokenStep::more;
      case At::exponent:
        if (c == '+' || c == '-') {
          at_ = At::exponent_sign;
          return TokenStep::more;
        }
        [[fallthrough]];
      case At::exponent_sign:
        if (!digit) return TokenStep::fault;
        at_ = At::exponent_digits;
        return TokenStep::more;
      case At::exponent_digits:
        return digit ? TokenStep::more : TokenStep::after;
    }
    // After the integer part: a fraction or an exponent may follow.
    if (c == '.') {
      at_ = At::point;
      return TokenStep::more;
    }
    if (c == 'e' || c == 'E') {
      at_ = At::exponent;
      return TokenStep::more;
    }
    return TokenStep::after;
  }

  // Whether the bytes so far are a whole number (the text may end here).
  bool whole() const {
    return at_ == At::zero || at_ == At::integer || at_ == At::fraction || at_ == At::exponent_digits;
  }

 private:
  enum class At : std::uint8_t {
    start,
    sign,
    zero,
    integer,
    point,
    fraction,
    exponent,
    exponent_sign,
    exponent_digits,
  };
  At at_ = At::start;
};

// A literal (`null`, `true`, `false`), from its first byte on.
class LiteralToken {
 public:
  LiteralToken() = default;
  // `first` is 'n', 't' or 'f'.
  explicit LiteralToken(char first) : word_(first == 'n' ? "null" : first == 't' ? "true" : "false") {}

  TokenStep next(char c) {
    if (c != word_[matched_]) return TokenStep::fault;
    return ++matched_ == word_.size() ? TokenStep::last : TokenStep::more;
  }

 private:
  std::string_view word_ = "null";
  std::size_t matched_ = 0;
};

}  // namespace velmora_client::http

#pragma once
// Sources the record codec reads from: a single-pass pull reader over JSON
// text, and a walker over an already parsed JSON value. Both offer the same
// operations, so the record rules are written once as templates over them.
// JSON from outside is read only through TextReader (`parse_value` in
// codec.hpp for a plain value), which caps its nesting (kMaxNesting).
//
// Messages follow one pattern: syntax faults ("expected value", "trailing
// characters", ...), type faults ("invalid type: null, expected a string"),
// value faults ("invalid value: integer `...`, expected i64"). The text reader
// appends " at line L column C"; the value walker has no position to give.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace velmora::codec {

using Json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects read. Writing, copying and
// comparing a JSON value recurse once per level, so a deeper value from
// outside would overflow the stack later; no tracker answer, MCP message or
// Hub answer comes near this. Deeper input fails with "recursion limit
// exceeded" before anything of it is built.
inline constexpr std::size_t kMaxNesting = 512;

class DecodeError : public velmora::Failure {
 public:
  using velmora::Failure::Failure;
};

enum class ValueKind : std::uint8_t { Null, Bool, Number, String, Array, Object };

class TextReader {
 public:
  explicit TextReader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // Kind of the next value; fails when no value can start here.
  ValueKind peek() {
    skip_ws();
    if (p_ == end_) fail_here("EOF while parsing a value");
    switch (*p_) {
      case 'n':
        return ValueKind::Null;
      case 't':
      case 'f':
        return ValueKind::Bool;
      case '"':
        return ValueKind::String;
      case '[':
        return ValueKind::Array;
      case '{':
        return ValueKind::Object;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        return ValueKind::Number;
      default:
        fail_peek("expected value");
    }
  }

  // Consumes a null and returns true, or consumes nothing and returns false.
  bool consume_null() {
    if (peek() != ValueKind::Null) return false;
    expect_literal("null");
    return true;
  }

  void read_string(std::string& out, std::string_view expected) {
    if (peek() != ValueKind::String) invalid_type(expected);
    parse_string_into(out);
  }
  bool read_bool(std::string_view expected);
  std::int64_t read_i64(std::string_view expected);
  Json read_value();  // any value, as a tree
  void skip_value();  // any value, checked and dropped

  // Objects: begin_object() when peek() said Object, then next_key() until it
  // returns false. `first` starts true; the reader keeps it up to date.
  void begin_object() { ++p_; }
  bool next_key(std::string_view& key, bool& first) {
    skip_ws();
    if (p_ == end_) fail_here("EOF while parsing an object");
    if (first) {
      first = false;
      if (*p_ == '}') return ++p_, false;
    } else if (*p_ == ',') {
      ++p_;
      skip_ws();
    } else if (*p_ == '}') {
      return ++p_, false;
    } else {
      fail_peek("expected `,` or `}`");
    }
    if (p_ == end_) fail_here("EOF while parsing an object");
    if (*p_ != '"') fail_peek("key must be a string");
    key = parse_string();
    skip_ws();
    if (p_ == end_) fail_here("EOF while parsing an object");
    if (*p_ != ':') fail_peek("expected `:`");
    ++p_;
    return true;
  }

  // Arrays: begin_array() when peek() said Array, then next_element() before
  // each element until it returns false.
  void begin_array() { ++p_; }
  bool next_element(bool& first) {
    skip_ws();
    if (p_ == end_) fail_here("EOF while parsing a list");
    if (first) {
      first = false;
      if (*p_ == ']') return ++p_, false;
      return true;
    }
    if (*p_ == ',') return ++p_, true;
    if (*p_ == ']') return ++p_, false;
    fail_peek("expected `,` or `]`");
  }

  // Fails unless only white space is left.
  void finish() {
    skip_ws();
    if (p_ != end_) fail_peek("trailing characters");
  }

  // Consumes the next value to describe it, then fails with
  // "invalid type: <found>, expected <expected>".
  [[noreturn]] void invalid_type(std::string_view expected);
  [[noreturn]] void fail(std::string_view message) { fail_here(message); }

 private:
  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
  }
  // The string starting at p_ (an opening quote), unescaped. The view points
  // into the input or into the scratch buffer, valid until the next string.
  std::string_view parse_string();
  // The same, unescaped into `out`, which is made once at the size of the
  // string's text (an escape never decodes to more bytes than its text) and
  // never grown: the one copy of a string that a value keeps.
  void parse_string_into(std::string& out);
  // The string starting at p_, checked as `parse_string` checks it and
  // dropped: a value skipped (an unknown member of a record) costs no copy
  // of itself, however long and however escaped.
  void skip_string();
  // From `q` inside a string: its first backslash or closing quote, the
  // bytes before it checked.
  const char* plain_run(const char* q);
  // From p_ (a backslash inside a string) to its closing quote: gives the
  // unescaped bytes to `out` (json_reader.cpp: the room of a string made at
  // its text's size, or the start of a string named in a message).
  template <class Out>
  void decode_escaped(Out& out);
  void expect_literal(std::string_view word);
  struct Number {
    std::string_view text;
    bool integral;  // no fraction, no exponent
  };
  Number parse_number();
  std::string describe_next();
  // The string starting at p_ (an opening quote) as a message names it, by
  // its start (`describe_string_start`): checked to its end as
  // `parse_string` checks it, holding no more of it than the message quotes.
  std::string describe_string();
  template <class Sink>
  void parse_any(Sink& sink);

  // Columns count bytes from 1; `position` is just past the byte reported.
  [[noreturn]] void fail_at(const char* position, std::string_view message) const;
  // At the last consumed byte.
  [[noreturn]] void fail_here(std::string_view message) const { fail_at(p_, message); }
  // At the byte being looked at.
  [[noreturn]] void fail_peek(std::string_view message) const { fail_at(p_ == end_ ? p_ : p_ + 1, message); }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::string scratch_;
  std::string nesting_;
};

// Walks an already parsed value with the operations of TextReader.
class ValueReader {
 public:
  explicit ValueReader(const Json& root) : current_(&root) {}

  ValueKind peek() const;
  bool consume_null() const { return current_->is_null(); }
  void read_string(std::string& out, std::string_view expected) const {
    if (!current_->is_string()) invalid_type(expected);
    out = current_->get_ref<const Json::string_t&>();
  }
  bool read_bool(std::string_view expected) const;
  std::int64_t read_i64(std::string_view expected) const;
  Json read_value() const { return *current_; }
  void skip_value() const {}

  void begin_object() { frames_.push_back({current_, 0}); }
  bool next_key(std::string_view& key, bool& first);
  void begin_array() { frames_.push_back({current_, 0}); }
  bool next_element(bool& first);
  void finish() const {}

  [[noreturn]] void invalid_type(std::string_view expected) const;
  [[noreturn]] void fail(std::string_view message) const;

 private:
  struct Frame {
    const Json* container;
    std::size_t index;
  };
  const Json* current_;
  std::vector<Frame> frames_;
};

// The reader's words `message` at a place of its text: "{message} at line
// {line} column {column}" (columns count bytes from the line's start).
std::string at_place(std::string_view message, std::size_t line, std::size_t column);

// Text of "invalid type: ..., expected ..." for a found-value description.
std::string invalid_type_message(std::string_view found, std::string_view expected);

}  // namespace velmora::codec

#include "common/json_reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "common/json_describe.hpp"
#include "common/keyed_hash.hpp"
#include "common/memory_account.hpp"
#include "common/utf8.hpp"

namespace velmora::codec {
namespace {

constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Writes code point `cp` as UTF-8 at `out`; returns where it ends.
char* put_utf8(char* out, std::uint32_t cp) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// Where a string's unescaped bytes go: into the room made for them at the
// size of the string's text, which they never pass.
struct IntoRoom {
  char* at;
  void put(char c) { *at++ = c; }
  void append(const char* from, std::size_t size) {
    std::memcpy(at, from, size);
    at += size;
  }
  void code_point(std::uint32_t cp) { at = put_utf8(at, cp); }
};

// Where the bytes of a string that is checked and dropped go: nowhere.
struct Dropped {
  void put(char) {}
  void append(const char*, std::size_t) {}
  void code_point(std::uint32_t) {}
};

// Where the bytes of a string that a message names go: its first bytes
// are kept, as many as the message quotes and the one after them (which
// tells whether the quote's last character is whole), the rest only
// counted, so that a string of any size costs what its quote does.
class StringStart {
 public:
  void put(char c) {
    if (size_ < kKept) kept_[size_] = c;
    ++size_;
  }
  void append(const char* from, std::size_t size) {
    if (size_ < kKept) std::memcpy(kept_.data() + size_, from, std::min(size, kKept - size_));
    size_ += size;
  }
  void code_point(std::uint32_t cp) {
    std::array<char, 4> bytes{};
    append(bytes.data(), static_cast<std::size_t>(put_utf8(bytes.data(), cp) - bytes.data()));
  }
  std::string_view kept() const { return {kept_.data(), std::min(size_, kKept)}; }
  // Every byte of the string.
  std::size_t size() const { return size_; }

 private:
  static constexpr std::size_t kKept = kQuotedStringBytes + 1;
  std::array<char, kKept> kept_{};
  std::size_t size_ = 0;
};

// Where the text of a string ends: its closing quote, found from `q` inside
// it with each escape passed over whole, or the end of the input. Nothing is
// checked; decoding does that.
const char* text_end(const char* q, const char* end) {
  while (q != end) {
    if (*q == '"') return q;
    q += (*q == '\\' && end - q >= 2) ? 2 : 1;
  }
  return end;
}

// Makes `s` `size` bytes long. Where its room is short, its buffer is
// given back first and a new one made at exactly that size: a string grown
// in place takes up to twice what it holds, and briefly both buffers.
void make_size(std::string& s, std::size_t size) {
  if (s.capacity() >= size) {
    s.resize(size);
    return;
  }
  std::string().swap(s);
  std::string(size, '\0').swap(s);
}

// Magnitude of the digits of an integral number token (after any '-');
// `overflow` is set when it does not fit 64 bits.
std::uint64_t magnitude(std::string_view digits, bool& overflow) {
  std::uint64_t value = 0;
  overflow = false;
  for (char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      overflow = true;
      return 0;
    }
    value = value * 10 + digit;
  }
  return value;
}

// The double value of a number token; nullopt when it is too large.
std::optional<double> to_double(std::string_view text) {
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Too small rounds to zero; too large has no value.
    const auto e = text.find_first_of("eE");
    if (e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-') {
      return text.front() == '-' ? -0.0 : 0.0;
    }
    return std::nullopt;
  }
  (void)ptr;
  return value;
}

// A number token as a JSON value: exact integers where they fit (unsigned
// for non-negative ones, like the JSON library's own parser), else a double.
std::optional<Json> number_value(std::string_view text, bool integral) {
  if (integral) {
    const bool negative = text.front() == '-';
    bool overflow = false;
    const std::uint64_t mag = magnitude(negative ? text.substr(1) : text, overflow);
    if (!overflow) {
      if (!negative) return Json(mag);
      if (mag <= kI64Max + 1) return Json(static_cast<std::int64_t>(~mag + 1));
    }
  }
  if (auto d = to_double(text)) return Json(*d);
  return std::nullopt;
}

// An object's members while it is read: the key is a plain string, so the
// list moves its members when it grows (the object's own entries hold a
// const key, and a list of them copies every member, values and all, each
// time it grows).
using Members = std::vector<std::pair<std::string, Json>>;

// Where each key of an object being read stands among its members, so that
// a repeated key is found in the same time however many came before it.
// The keys are hashed under a secret key: no sender can choose keys that
// all fall on one place. An object of a few members is scanned instead and
// keeps no index.
class KeyIndex {
 public:
  static constexpr std::size_t kScanned = 8;

  // The position of `key` among `members`, or members.size() when absent.
  std::size_t find(const Members& members, std::string_view key) const {
    if (slots_.empty()) {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == key) return i;
      }
      return members.size();
    }
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = hash::keyed_hash(key) & mask;; s = (s + 1) & mask) {
      const std::uint32_t at = slots_[s];
      if (at == 0) return members.size();
      if (members[at - 1].first == key) return at - 1;
    }
  }

  // The last of `members` was just appended.
  void added(const Members& members) {
    const std::size_t count = members.size();
    if (count <= kScanned) return;
    if (2 * count <= slots_.size()) {
      place(members, count - 1);
      return;
    }
    // At most half full: the old slots go before the new ones are made.
    std::vector<std::uint32_t>().swap(slots_);
    slots_.resize(std::bit_ceil(2 * count));
    for (std::size_t i = 0; i < count; ++i) place(members, i);
  }

 private:
  void place(const Members& members, std::size_t index) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t s = hash::keyed_hash(members[index].first) & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = static_cast<std::uint32_t>(index + 1);
  }

  std::vector<std::uint32_t> slots_;  // a member's position + 1; 0 is free
};

// Builds a JSON value from the events of TextReader::parse_any: every
// step takes time in proportion to what it reads, and every string is
// made once, at its size, and moved into place.
class TreeSink {
 public:
  static constexpr bool builds = true;
  Json root;

  // Where the next member's key is read to.
  std::string& key() { return key_; }
  void put(Json&& value) { emptied(slot()) = std::move(value); }
  void begin(Json&& container) {
    Json& s = emptied(slot());
    s = std::move(container);
    open_.push_back({&s, {}, {}});
  }
  void end() {
    Open& top = open_.back();
    if (top.container->is_object()) {
      top.keys = {};
      auto& object = top.container->get_ref<Json::object_t&>();
      object.reserve(top.members.size());
      for (auto& [key, value] : top.members) object.Container::emplace_back(std::move(key), std::move(value));
    }
    open_.pop_back();
  }

 private:
  struct Open {
    Json* container;
    Members members;  // an object's, until it ends
    KeyIndex keys;
  };

  // A repeated key's slot holds the value it had: destroying a container
  // allocates, and the reader may be refused memory, so that value goes
  // where it cannot be.
  static Json& emptied(Json& slot) {
    if (slot.is_structured()) {
      const velmora::memory::NoRefusal unfailing;
      slot = Json();
    }
    return slot;
  }

  Json& slot() {
    if (open_.empty()) return root;
    Open& top = open_.back();
    if (top.container->is_array()) {
      auto& items = top.container->get_ref<Json::array_t&>();
      items.emplace_back();
      return items.back();
    }
    // A repeated key keeps its first position and takes the last value.
    const std::size_t at = top.keys.find(top.members, key_);
    if (at < top.members.size()) return top.members[at].second;
    top.members.emplace_back(std::move(key_), Json());
    top.keys.added(top.members);
    return top.members.back().second;
  }

  std::vector<Open> open_;
  std::string key_;
};

struct SkipSink {
  static constexpr bool builds = false;
  void end() {}
};

}  // namespace

std::string at_place(std::string_view message, std::size_t line, std::size_t column) {
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string invalid_type_message(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

// ---- TextReader ----

void TextReader::fail_at(const char* position, std::string_view message) const {
  std::size_t line = 1;
  const char* line_start = begin_;
  for (const char* q = begin_; q < position; ++q) {
    if (*q == '\n') {
      ++line;
      line_start = q + 1;
    }
  }
  throw DecodeError(at_place(message, line, static_cast<std::size_t>(position - line_start)));
}

void TextReader::expect_literal(std::string_view word) {
  if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
    fail_peek("expected ident");
  }
  p_ += word.size();
}

const char* TextReader::plain_run(const char* q) {
  for (;;) {
    while (q != end_) {
      const auto c = static_cast<unsigned char>(*q);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++q;
    }
    if (q == end_) {
      p_ = end_;
      fail_here("EOF while parsing a string");
    }
    const auto c = static_cast<unsigned char>(*q);
    if (c == '"' || c == '\\') return q;
    if (c < 0x20) {
      p_ = q;
      fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
    }
    const std::size_t size = utf8::sequence_size(reinterpret_cast<const unsigned char*>(q),
                                                 reinterpret_cast<const unsigned char*>(end_));
    if (size == 0) {
      p_ = q;
      fail_peek("invalid unicode code point");
    }
    q += size;
  }
}

std::string_view TextReader::parse_string() {
  const char* start = ++p_;
  const char* stop = plain_run(start);
  const auto plain = static_cast<std::size_t>(stop - start);
  if (*stop == '"') {
    p_ = stop + 1;
    return {start, plain};
  }
  make_size(scratch_, static_cast<std::size_t>(text_end(stop, end_) - start));
  std::memcpy(scratch_.data(), start, plain);
  p_ = stop;
  IntoRoom out{scratch_.data() + plain};
  decode_escaped(out);
  return {scratch_.data(), static_cast<std::size_t>(out.at - scratch_.data())};
}

void TextReader::parse_string_into(std::string& out) {
  const char* start = ++p_;
  const char* stop = plain_run(start);
  const auto plain = static_cast<std::size_t>(stop - start);
  if (*stop == '"') {
    make_size(out, plain);
    std::memcpy(out.data(), start, plain);
    p_ = stop + 1;
    return;
  }
  make_size(out, static_cast<std::size_t>(text_end(stop, end_) - start));
  std::memcpy(out.data(), start, plain);
  p_ = stop;
  IntoRoom room{out.data() + plain};
  decode_escaped(room);
  out.resize(static_cast<std::size_t>(room.at - out.data()));
  // An escape takes up to twelve bytes of text for a character of four or
  // fewer: a string much shorter than its text is kept at its own size, not
  // its text's, for as long as the value lives.
  if (out.size() < out.capacity() / 2) std::string(out).swap(out);
}

void TextReader::skip_string() {
  const char* stop = plain_run(p_ + 1);
  p_ = stop;
  if (*stop == '"') {
    ++p_;
    return;
  }
  Dropped out;
  decode_escaped(out);
}

std::string TextReader::describe_string() {
  const char* start = ++p_;
  const char* stop = plain_run(start);
  const auto plain = static_cast<std::size_t>(stop - start);
  if (*stop == '"') {
    p_ = stop + 1;
    return describe_string_start({start, plain}, plain);
  }
  StringStart out;
  out.append(start, plain);
  p_ = stop;
  decode_escaped(out);
  return describe_string_start(out.kept(), out.size());
}

template <class Out>
void TextReader::decode_escaped(Out& out) {
  auto hex4 = [&]() -> std::uint32_t {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) fail_here("EOF while parsing a string");
      const char c = *p_;
      std::uint32_t digit;
      if (c >= '0' && c <= '9')
        digit = static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        digit = static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        digit = static_cast<std::uint32_t>(c - 'A' + 10);
      else
        fail_peek("invalid escape");
      value = value * 16 + digit;
      ++p_;
    }
    return value;
  };
  for (;;) {
    if (p_ == end_) fail_here("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return;
    }
    if (c == '\\') {
      ++p_;
      if (p_ == end_) fail_here("EOF while parsing a string");
      const char e = *p_++;
      switch (e) {
        case '"':
          out.put('"');
          break;
        case '\\':
          out.put('\\');
          break;
        case '/':
          out.put('/');
          break;
        case 'b':
          out.put('\b');
          break;
        case 'f':
          out.put('\f');
          break;
        case 'n':
          out.put('\n');
          break;
        case 'r':
          out.put('\r');
          break;
        case 't':
          out.put('\t');
          break;
        case 'u': {
          std::uint32_t cp = hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail_here("lone surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') fail_here("lone surrogate in hex escape");
            p_ += 2;
            const std::uint32_t low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail_here("lone surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          out.code_point(cp);
          break;
        }
        default:
          --p_, fail_peek("invalid escape");
      }
      continue;
    }
    // A run of plain bytes up to the next escape or the closing quote.
    const char* stop = plain_run(p_);
    const auto length = static_cast<std::size_t>(stop - p_);
    out.append(p_, length);
    p_ = stop;
  }
}

TextReader::Number TextReader::parse_number() {
  const char* start = p_;
  auto digit = [&] { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; };
  if (*p_ == '-') ++p_;
  if (!digit()) fail_peek("invalid number");
  if (*p_ == '0') {
    ++p_;
    if (digit()) fail_peek("invalid number");
  } else {
    while (digit()) ++p_;
  }
  bool integral = true;
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    integral = false;
    if (!digit()) fail_peek("invalid number");
    while (digit()) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    integral = false;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (!digit()) fail_peek("invalid number");
    while (digit()) ++p_;
  }
  return {{start, static_cast<std::size_t>(p_ - start)}, integral};
}

bool TextReader::read_bool(std::string_view expected) {
  if (peek() != ValueKind::Bool) invalid_type(expected);
  if (*p_ == 't') {
    expect_literal("true");
    return true;
  }
  expect_literal("false");
  return false;
}

std::int64_t TextReader::read_i64(std::string_view expected) {
  if (peek() != ValueKind::Number) invalid_type(expected);
  const Number n = parse_number();
  if (n.integral) {
    const bool negative = n.text.front() == '-';
    bool overflow = false;
    const std::uint64_t mag = magnitude(negative ? n.text.substr(1) : n.text, overflow);
    if (!overflow) {
      if (negative && mag <= kI64Max + 1) return static_cast<std::int64_t>(~mag + 1);
      if (!negative && mag <= kI64Max) return static_cast<std::int64_t>(mag);
      if (!negative) fail(fmt::format("invalid value: integer `{}`, expected {}", mag, expected));
    }
  }
  const auto d = to_double(n.text);
  if (!d) fail("number out of range");
  fail(invalid_type_message(describe_float(*d, Spelling::record), expected));
}

std::string TextReader::describe_next() {
  switch (peek()) {
    case ValueKind::Null:
      expect_literal("null");
      return "null";
    case ValueKind::Bool:
      return read_bool("") ? "boolean `true`" : "boolean `false`";
    case ValueKind::String:
      return describe_string();
    case ValueKind::Number: {
      const Number n = parse_number();
      const auto value = number_value(n.text, n.integral);
      if (!value) fail("number out of range");
      return describe_json(*value, Spelling::record);
    }
    case ValueKind::Array:
      return "sequence";
    case ValueKind::Object:
      return "map";
  }
  return {};
}

void TextReader::invalid_type(std::string_view expected) {
  const std::string found = describe_next();
  fail(invalid_type_message(found, expected));
}

// One value of any shape, without recursion: `nesting_` holds the closing
// bracket of every open container, at most kMaxNesting of them.
template <class Sink>
void TextReader::parse_any(Sink& sink) {
  const std::size_t base = nesting_.size();
  auto member_key = [&] {
    skip_ws();
    if (p_ == end_) fail_here("EOF while parsing an object");
    if (*p_ != '"') fail_peek("key must be a string");
    if constexpr (Sink::builds) {
      parse_string_into(sink.key());
    } else {
      skip_string();
    }
    skip_ws();
    if (p_ == end_) fail_here("EOF while parsing an object");
    if (*p_ != ':') fail_peek("expected `:`");
    ++p_;
  };
  // Steps into a container; false when it is empty (and already closed).
  auto open_container = [&](char close) {
    if (nesting_.size() == kMaxNesting) fail_peek("recursion limit exceeded");
    ++p_;
    skip_ws();
    if (p_ != end_ && *p_ == close) return ++p_, false;
    nesting_ += close;
    return true;
  };
  for (;;) {
    switch (peek()) {
      case ValueKind::Object:
        if (!open_container('}')) {
          if constexpr (Sink::builds) sink.put(Json::object());
          break;
        }
        if constexpr (Sink::builds) sink.begin(Json::object());
        member_key();
        continue;
      case ValueKind::Array:
        if (!open_container(']')) {
          if constexpr (Sink::builds) sink.put(Json::array());
          break;
        }
        if constexpr (Sink::builds) sink.begin(Json::array());
        continue;
      case ValueKind::String:
        if constexpr (Sink::builds) {
          std::string text;
          parse_string_into(text);
          sink.put(Json(std::move(text)));
        } else {
          skip_string();
        }
        break;
      case ValueKind::Number: {
        const Number n = parse_number();
        if constexpr (Sink::builds) {
          auto value = number_value(n.text, n.integral);
          if (!value) fail("number out of range");
          sink.put(std::move(*value));
        }
        break;
      }
      case ValueKind::Bool: {
        const bool value = *p_ == 't';
        expect_literal(value ? "true" : "false");
        if constexpr (Sink::builds) sink.put(Json(value));
        break;
      }
      case ValueKind::Null:
        expect_literal("null");
        if constexpr (Sink::builds) sink.put(Json(nullptr));
        break;
    }
    // A value is complete: close finished containers, or go to the next one.
    for (;;) {
      if (nesting_.size() == base) return;
      const char close = nesting_.back();
      skip_ws();
      if (p_ == end_) fail_here(close == '}' ? "EOF while parsing an object" : "EOF while parsing a list");
      if (*p_ == ',') {
        ++p_;
        if (close == '}') member_key();
        break;
      }
      if (*p_ == close) {
        ++p_;
        nesting_.pop_back();
        sink.end();
        continue;
      }
      fail_peek(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
    }
  }
}

Json TextReader::read_value() {
  TreeSink sink;
  parse_any(sink);
  return std::move(sink.root);
}

void TextReader::skip_value() {
  SkipSink sink;
  parse_any(sink);
}

// ---- ValueReader ----

ValueKind ValueReader::peek() const {
  switch (current_->type()) {
    case Json::value_t::null:
      return ValueKind::Null;
    case Json::value_t::boolean:
      return ValueKind::Bool;
    case Json::value_t::string:
      return ValueKind::String;
    case Json::value_t::array:
      return ValueKind::Array;
    case Json::value_t::object:
      return ValueKind::Object;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return ValueKind::Number;
    default:
      fail("expected value");
  }
}

bool ValueReader::read_bool(std::string_view expected) const {
  if (!current_->is_boolean()) invalid_type(expected);
  return current_->get<bool>();
}

std::int64_t ValueReader::read_i64(std::string_view expected) const {
  if (current_->is_number_unsigned()) {
    const auto value = current_->get<std::uint64_t>();
    if (value > kI64Max) fail(fmt::format("invalid value: integer `{}`, expected {}", value, expected));
    return static_cast<std::int64_t>(value);
  }
  if (current_->is_number_integer()) return current_->get<std::int64_t>();
  invalid_type(expected);
}

bool ValueReader::next_key(std::string_view& key, bool& first) {
  first = false;
  Frame& frame = frames_.back();
  const auto& members = frame.container->get_ref<const Json::object_t&>();
  if (frame.index == members.size()) {
    current_ = frame.container;
    frames_.pop_back();
    return false;
  }
  const auto& member = *(members.begin() + static_cast<std::ptrdiff_t>(frame.index++));
  key = member.first;
  current_ = &member.second;
  return true;
}

bool ValueReader::next_element(bool& first) {
  first = false;
  Frame& frame = frames_.back();
  const auto& items = frame.container->get_ref<const Json::array_t&>();
  if (frame.index == items.size()) {
    current_ = frame.container;
    frames_.pop_back();
    return false;
  }
  current_ = &items[frame.index++];
  return true;
}

void ValueReader::invalid_type(std::string_view expected) const {
  fail(invalid_type_message(describe_json(*current_, Spelling::record), expected));
}

void ValueReader::fail(std::string_view message) const {
  throw DecodeError(std::string(message));
}

}  // namespace velmora::codec

#include "velmora_client/array_elements.hpp"

#include <algorithm>
#include <charconv>

#include "common/json_reader.hpp"
#include "common/json_scan.hpp"
#include "common/memory_account.hpp"

namespace velmora_client::http {
namespace {

using velmora::codec::DecodeError;

// An element that spans pieces keeps a block of up to this size for the
// next one; a larger block goes back once its element has been handed on.
constexpr std::size_t kKeptBlockBytes = 64 * 1024;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A byte that a value can start with.
bool starts_value(char c) {
  switch (c) {
    case '"':
    case '[':
    case '{':
    case '-':
    case 'n':
    case 't':
    case 'f':
      return true;
    default:
      return c >= '0' && c <= '9';
  }
}

// The reader's words `message` over a text that starts `column` bytes into
// line `line` of the whole text, told at the same place in the whole text
// (the reader counts columns in bytes from the line's start).
std::string restated(std::string_view message, std::size_t line, std::size_t column) {
  constexpr std::string_view kLine = " at line ";
  constexpr std::string_view kColumn = " column ";
  const std::size_t at = message.rfind(kLine);
  if (at == std::string_view::npos) return std::string(message);
  const char* p = message.data() + at + kLine.size();
  const char* const end = message.data() + message.size();
  std::size_t text_line = 0;
  std::size_t text_column = 0;
  auto [after_line, line_fault] = std::from_chars(p, end, text_line);
  if (line_fault != std::errc() || text_line == 0 ||
      std::string_view(after_line, static_cast<std::size_t>(end - after_line)).substr(0, kColumn.size()) !=
          kColumn) {
    return std::string(message);
  }
  auto [after_column, column_fault] = std::from_chars(after_line + kColumn.size(), end, text_column);
  if (column_fault != std::errc() || after_column != end) return std::string(message);
  if (text_line == 1) return velmora::codec::at_place(message.substr(0, at), line, column + text_column);
  return velmora::codec::at_place(message.substr(0, at), line + text_line - 1, text_column);
}

}  // namespace

ArrayElements::Held::~Held() {
  velmora::memory::release(data_);
}

void ArrayElements::Held::append(std::string_view bytes) {
  if (bytes.size() > capacity_ - size_) {
    // Grown by an eighth at least, so that an element arriving in small
    // pieces is moved a few times only while it grows; a large block grows
    // where it lies or by remapping its pages, never copied beside itself.
    const std::size_t wanted = std::max({size_ + bytes.size(), capacity_ + capacity_ / 8, std::size_t{4096}});
    data_ = static_cast<char*>(velmora::memory::reallocate(data_, wanted));
    capacity_ = wanted;
  }
  std::copy(bytes.begin(), bytes.end(), data_ + size_);
  size_ += bytes.size();
}

void ArrayElements::Held::clear() {
  size_ = 0;
  if (capacity_ <= kKeptBlockBytes) return;
  velmora::memory::release(data_);
  data_ = nullptr;
  capacity_ = 0;
}

ArrayElements::ArrayElements(ElementSink& sink) : sink_(sink) {
  sink_.begin();
}

std::string ArrayElements::start() const {
  std::string text(head_.data(), head_size_);
  if (first_past_head_) text += *first_past_head_;
  return text;
}

void ArrayElements::feed(std::string_view piece) {
  const std::size_t n = piece.size();
  if (head_size_ < head_.size()) {
    const std::size_t more = std::min(head_.size() - head_size_, n);
    std::copy_n(piece.data(), more, head_.data() + head_size_);
    head_size_ += more;
  }
  std::size_t i = 0;
  // White space between the list's tokens, with its line feeds counted.
  auto skip_space = [&] {
    for (; i < n && is_space(piece[i]); ++i) {
      if (piece[i] == '\n') {
        ++line_;
        line_start_ = offset_ + i + 1;
      }
    }
    return i < n;
  };
  while (i < n) {
    switch (state_) {
      case State::start:
        if (!skip_space()) break;
        if (piece[i] != '[') {
          state_ = State::other;
          element_line_ = line_;
          element_column_ = offset_ + i - line_start_;
          if (offset_ + i >= head_.size()) first_past_head_ = piece[i];
          other_.emplace();
          break;
        }
        state_ = State::first;
        ++i;
        break;
      case State::other:
        other_->feed(piece.substr(i));
        i = n;
        break;
      case State::first:
      case State::next:
        if (!skip_space()) break;
        if (state_ == State::first && piece[i] == ']') {
          state_ = State::done;
          ++i;
          break;
        }
        start_element(piece, i);
        i = in_element(piece, i);
        break;
      case State::element:
        i = in_element(piece, i);
        break;
      case State::after:
        if (!skip_space()) break;
        if (piece[i] == ',') {
          state_ = State::next;
        } else if (piece[i] == ']') {
          state_ = State::done;
        } else {
          fail_at_byte("expected `,` or `]`", i);
        }
        ++i;
        break;
      case State::done:
        if (skip_space()) fail_at_byte("trailing characters", i);
        break;
    }
  }
  offset_ += n;
}

void ArrayElements::start_element(std::string_view piece, std::size_t at) {
  const char c = piece[at];
  // Whatever the element's type, its reader looks first at what kind of
  // value comes.
  if (!starts_value(c)) fail_at_byte("expected value", at);
  state_ = State::element;
  depth_ = 0;
  string_ = false;
  escape_ = false;
  scalar_ = Scalar::none;
  if (c == '-' || (c >= '0' && c <= '9')) {
    scalar_ = Scalar::number;
    number_ = NumberToken();
  } else if (c == 'n' || c == 't' || c == 'f') {
    scalar_ = Scalar::literal;
    literal_ = LiteralToken(c);
  }
  element_line_ = line_;
  element_column_ = offset_ + at - line_start_;
}

std::size_t ArrayElements::in_element(std::string_view piece, std::size_t at) {
  const std::size_t n = piece.size();
  // An element that starts in this piece and ends in it is handed on from
  // the piece, without a copy.
  const bool whole_here = held_.empty();
  auto text_to = [&](std::size_t end) {
    if (whole_here) return piece.substr(at, end - at);
    held_.append(piece.substr(at, end - at));
    return held_.view();
  };
  auto hand_on = [&](std::size_t end) {
    end_element(text_to(end));
    return end;
  };
  std::size_t i = at;
  if (scalar_ != Scalar::none) {
    for (; i < n; ++i) {
      const TokenStep step = scalar_ == Scalar::number ? number_.next(piece[i]) : literal_.next(piece[i]);
      if (step == TokenStep::more) continue;
      if (step == TokenStep::after) return hand_on(i);
      if (step == TokenStep::last) return hand_on(i + 1);
      reject(text_to(i + 1));
    }
    held_.append(piece.substr(at));
    return n;
  }
  while (i < n) {
    if (escape_) {
      escape_ = false;
      ++i;
      continue;
    }
    if (string_) {
      const std::size_t stop = velmora::codec::string_stop(piece, i);
      if (stop == std::string_view::npos) {
        i = n;
        break;
      }
      i = stop + 1;
      if (piece[stop] == '\\') {
        escape_ = true;
        continue;
      }
      string_ = false;
      if (depth_ == 0) return hand_on(i);
      continue;
    }
    switch (piece[i]) {
      case '"':
        string_ = true;
        break;
      case '{':
      case '[':
        ++depth_;
        break;
      case '}':
      case ']':
        if (--depth_ == 0) return hand_on(i + 1);
        break;
      case '\n':
        ++line_;
        line_start_ = offset_ + i + 1;
        break;
      default:
        break;
    }
    ++i;
  }
  held_.append(piece.substr(at, i - at));
  return i;
}

void ArrayElements::end_element(std::string_view text) {
  state_ = State::after;
  try {
    sink_.element(text);
  } catch (const DecodeError& e) {
    throw DecodeError(restated(e.message(), element_line_, element_column_));
  }
  held_.clear();
}

void ArrayElements::reject(std::string_view text) {
  try {
    sink_.element(text);
    // A sink that takes any text (it reads none of it) still fails here.
    velmora::codec::TextReader(text).skip_value();
  } catch (const DecodeError& e) {
    throw DecodeError(restated(e.message(), element_line_, element_column_));
  }
  fail_at_end("EOF while parsing a list");
}

void ArrayElements::finish() {
  switch (state_) {
    case State::start:
      fault_ = velmora::codec::at_place("EOF while parsing a value", line_, offset_ - line_start_);
      return;
    case State::other:
      fault_ = restated(other_->fault(), element_line_, element_column_);
      other_.reset();
      return;
    case State::done:
      return;
    case State::first:
    case State::after:
      fail_at_end("EOF while parsing a list");
    case State::next:
      fail_at_end("EOF while parsing a value");
    case State::element:
      break;
  }
  if (scalar_ == Scalar::number && number_.whole()) {
    end_element(held_.view());
    fail_at_end("EOF while parsing a list");
  }
  // The element broke off: the sink's reading of what came of it says
  // where, as the reader of the whole text does on the same bytes (what it
  // checks there depends on what it reads the element as).
  reject(held_.view());
}

void ArrayElements::fail_at_byte(std::string_view message, std::size_t at) const {
  throw DecodeError(velmora::codec::at_place(message, line_, offset_ + at + 1 - line_start_));
}

void ArrayElements::fail_at_end(std::string_view message) const {
  throw DecodeError(velmora::codec::at_place(message, line_, offset_ - line_start_));
}

}  // namespace velmora_client::http

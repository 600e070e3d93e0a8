#include "velmora_client/array_elements.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "common/json_reader.hpp"
#include "common/json_scan.hpp"

namespace velmora_client::http {
namespace {

using velmora::codec::DecodeError;

// An element that spans pieces is kept in blocks of this size (or of a
// piece, when larger), joined once it ends: a text grown by doubling would
// take up to three times its size at once, blocks joined take twice. One
// block stays for the next element; the others go.
constexpr std::size_t kBlockBytes = 64 * 1024;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A byte that ends a number or a literal.
bool ends_scalar(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case ',':
    case ':':
    case '[':
    case ']':
    case '{':
    case '}':
    case '"':
      return true;
    default:
      return false;
  }
}

std::string where(std::string_view message, std::size_t line, std::size_t column) {
  return fmt::format("{} at line {} column {}", message, line, column);
}

// The reader's failure `e` over an element that starts at `column` bytes
// into line `line` of the whole text, told at the same place in the whole
// text (the reader counts columns in bytes from the line's start).
DecodeError restated(const DecodeError& e, std::size_t line, std::size_t column) {
  const std::string_view message = e.message();
  constexpr std::string_view kLine = " at line ";
  constexpr std::string_view kColumn = " column ";
  const std::size_t at = message.rfind(kLine);
  if (at == std::string_view::npos) return e;
  const char* p = message.data() + at + kLine.size();
  const char* const end = message.data() + message.size();
  std::size_t element_line = 0;
  std::size_t element_column = 0;
  auto [after_line, line_fault] = std::from_chars(p, end, element_line);
  if (line_fault != std::errc() || element_line == 0 ||
      std::string_view(after_line, static_cast<std::size_t>(end - after_line)).substr(0, kColumn.size()) !=
          kColumn) {
    return e;
  }
  auto [after_column, column_fault] = std::from_chars(after_line + kColumn.size(), end, element_column);
  if (column_fault != std::errc() || after_column != end) return e;
  if (element_line == 1) return DecodeError(where(message.substr(0, at), line, column + element_column));
  return DecodeError(where(message.substr(0, at), line + element_line - 1, element_column));
}

}  // namespace

ArrayElements::ArrayElements(ElementSink& sink) : sink_(sink) {
  sink_.begin();
}

void ArrayElements::feed(std::string_view piece, std::string& kept) {
  const std::size_t n = piece.size();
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
      case State::start: {
        const std::size_t from = i;
        const bool more = skip_space();
        kept.append(piece.substr(from, i - from));
        if (!more) break;
        if (piece[i] != '[') {
          state_ = State::other;
          break;
        }
        std::string().swap(kept);
        state_ = State::first;
        ++i;
        break;
      }
      case State::other:
        kept.append(piece.substr(i));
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
  if (c == ',' || c == ']' || c == '}' || c == ':') fail_at_byte("expected value", at);
  state_ = State::element;
  depth_ = 0;
  string_ = false;
  escape_ = false;
  scalar_ = false;
  element_line_ = line_;
  element_column_ = offset_ + at - line_start_;
}

std::size_t ArrayElements::in_element(std::string_view piece, std::size_t at) {
  const std::size_t n = piece.size();
  // An element that starts in this piece and ends in it is handed on from
  // the piece, without a copy.
  const bool whole_here = element_bytes_ == 0;
  std::size_t i = at;
  auto hand_on = [&](std::size_t end) {
    if (whole_here) {
      end_element(piece.substr(at, end - at));
    } else {
      keep(piece.substr(at, end - at));
      end_element(joined());
    }
    return end;
  };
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
    const char c = piece[i];
    if (scalar_) {
      if (ends_scalar(c)) return hand_on(i);
      ++i;
      continue;
    }
    switch (c) {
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
        // The element's first byte starts no string, list or object.
        if (depth_ == 0) scalar_ = true;
        break;
    }
    ++i;
  }
  keep(piece.substr(at, i - at));
  return i;
}

void ArrayElements::keep(std::string_view bytes) {
  element_bytes_ += bytes.size();
  while (!bytes.empty()) {
    if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) {
      std::string block;
      block.reserve(std::max(kBlockBytes, bytes.size()));
      blocks_.push_back(std::move(block));
    }
    std::string& block = blocks_.back();
    const std::size_t n = std::min(bytes.size(), block.capacity() - block.size());
    block.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
}

std::string_view ArrayElements::joined() {
  if (blocks_.size() > 1) {
    std::string whole;
    whole.reserve(element_bytes_);
    for (const std::string& block : blocks_) whole += block;
    blocks_.clear();
    blocks_.push_back(std::move(whole));
  }
  return blocks_.empty() ? std::string_view() : std::string_view(blocks_.front());
}

void ArrayElements::end_element(std::string_view text) {
  state_ = State::after;
  try {
    sink_.element(text);
  } catch (const DecodeError& e) {
    throw restated(e, element_line_, element_column_);
  }
  element_bytes_ = 0;
  if (blocks_.size() > 1 || (!blocks_.empty() && blocks_.front().capacity() > kBlockBytes)) blocks_.clear();
  if (!blocks_.empty()) blocks_.front().clear();
}

void ArrayElements::finish() {
  switch (state_) {
    case State::start:
    case State::other:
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
  if (scalar_) {
    end_element(joined());
    fail_at_end("EOF while parsing a list");
  }
  // The element broke off: the reader says where it found that.
  try {
    velmora::codec::TextReader reader(joined());
    reader.skip_value();
  } catch (const DecodeError& e) {
    throw restated(e, element_line_, element_column_);
  }
  fail_at_end("EOF while parsing a list");
}

void ArrayElements::fail_at_byte(std::string_view message, std::size_t at) const {
  throw DecodeError(where(message, line_, offset_ + at + 1 - line_start_));
}

void ArrayElements::fail_at_end(std::string_view message) const {
  throw DecodeError(where(message, line_, offset_ - line_start_));
}

}  // namespace velmora_client::http

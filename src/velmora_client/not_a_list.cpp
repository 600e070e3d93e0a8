/*
 * Works out, from a text fed in pieces, the words a list reader would give for it, keeping only
 * bounded state. feed classifies the first byte once and sends each piece to take_held,
 * take_number or take_string. These set fault_ and switch to Kind::told as soon as the words are
 * known; after that, pieces are only counted. fault(), called when the text ends, returns fault_
 * or the words for a text cut short in the current state.
 */
#include "velmora_client/not_a_list.hpp"

#include <algorithm>
#include <vector>

#include "common/codec.hpp"
#include "common/json_describe.hpp"
#include "common/text_cut.hpp"
#include "common/utf8.hpp"

namespace velmora_client::http {
namespace {

using velmora::codec::DecodeError;

// The reader of a list on `text`, the start of a text that is not one.
std::string reader_words(std::string_view text) {
  // Runs the real reader on the held bytes so that its message comes through word for word; the
  // decoded value is discarded.
  try {
    (void)velmora::codec::decode<std::vector<velmora::codec::Json>>(text);
  } catch (const DecodeError& e) {
    return std::string(e.message());
  }
  // A text that is not a list never reads as one.
  return velmora::codec::at_place("expected value", 1, 1);
}

// The value of one hex digit in either case, or -1 for any other byte; the hex state reports a -1
// as an invalid escape.
int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether `c` goes on a sequence that has `has` bytes and starts with
// `lead`, by the one rule of well-formed UTF-8 (common/utf8.hpp).
bool continues(unsigned char lead, std::uint8_t has, unsigned char c) {
  // Only the second byte's range depends on the lead byte; every later byte just needs the
  // 10xxxxxx form.
  const velmora::utf8::Lead rule = velmora::utf8::lead(lead);
  return has == 1 ? c >= rule.low && c <= rule.high : (c & 0xC0) == 0x80;
}

// Words for faults found inside a string, placed with tell_at or tell_at_byte, or with at_place in
// fault() when the text ends.
constexpr std::string_view kControl = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kLoneSurrogate = "lone surrogate in hex escape";
constexpr std::string_view kStringEof = "EOF while parsing a string";

}  // namespace

void NotAList::feed(std::string_view bytes) {
  std::size_t from = 0;
  if (kind_ == Kind::start && !bytes.empty()) {
    const char c = bytes.front();
    if (c == '"') {
      kind_ = Kind::string;
      from = 1;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      kind_ = Kind::number;
    } else {
      kind_ = Kind::held;
      // Five bytes hold the longest literal, false, or a shorter literal plus the byte after it.
      // Any other first byte is told from that byte alone.
      hold_ = c == 'n' || c == 't' || c == 'f' ? 5 : 1;
    }
  }
  switch (kind_) {
    case Kind::held:
      take_held(bytes);
      break;
    case Kind::number:
      take_number(bytes);
      break;
    case Kind::string:
      take_string(bytes.substr(from), from);
      break;
    case Kind::start:
    case Kind::told:
      break;
  }
  // Counted after the dispatch, so inside the take_ methods taken_ is the offset of this piece's
  // first byte.
  taken_ += bytes.size();
}

void NotAList::take_held(std::string_view bytes) {
  // Takes only the bytes the hold still lacks. If the text ends first, fault() decodes whatever
  // has arrived.
  held_.append(bytes.substr(0, hold_ - held_.size()));
  if (held_.size() < hold_) return;
  fault_ = reader_words(held_);
  kind_ = Kind::told;
}

void NotAList::take_number(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    const std::size_t at = taken_ + i;
    // Keeps the token and the byte that ends it while within the limit, so the reader can be run
    // on them.
    if (at <= kKeptNumberBytes) held_ += c;
    const TokenStep step = number_.next(c);
    if (step == TokenStep::more) continue;
    // The token ended before `c`, or the grammar stops at `c`.
    if (at <= kKeptNumberBytes) {
      fault_ = reader_words(held_);
    } else if (step == TokenStep::fault) {
      // Past the limit held_ no longer has the whole token, so the words are built here: a fault
      // is placed at the byte, and an end between bytes is placed at `at`.
      tell_at_byte("invalid number", at, c);
    } else {
      tell_at("number out of range", at);
    }
    kind_ = Kind::told;
    return;
  }
}

void NotAList::take_string(std::string_view bytes, std::size_t from) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    if (in_ == In::plain) {
      std::size_t run = i;
      while (run < n) {
        const auto c = static_cast<unsigned char>(bytes[run]);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
        ++run;
      }
      // Plain characters of one byte each: the quote's room ends between two.
      const std::size_t room = left_ > 0 ? 0 : kQuotedValueBytes - quote_.size();
      const std::size_t kept = std::min(room, run - i);
      quote_.append(bytes.substr(i, kept));
      left_ += run - i - kept;
      i = run;
      if (i == n) break;
    }
    // Reached only on a byte that ends a plain run, or in a state other than plain. `from`
    // restores the skipped opening quote in the position.
    string_byte(static_cast<unsigned char>(bytes[i]), taken_ + from + i);
    if (kind_ == Kind::told) return;
    ++i;
  }
}

void NotAList::string_byte(unsigned char c, std::size_t at) {
  switch (in_) {
    case In::plain:
      if (c == '"') {
        // The reader names the string it found where a list should be.
        std::string found = "string ";
        found += velmora::codec::quoted(quote_, velmora::codec::Spelling::record);
        if (left_ > 0) found += velmora::text::left_out(left_);
        tell_at(velmora::codec::invalid_type_message(found, "a sequence"), at + 1);
        return;
      }
      if (c == '\\') {
        in_ = In::escape;
        return;
      }
      if (c < 0x20) return tell_at_byte(kControl, at, static_cast<char>(c));
      // Plain runs have already taken every byte below 0x80 here, so a byte whose lead rule allows
      // no further bytes cannot start a character.
      sequence_size_ = static_cast<std::uint8_t>(velmora::utf8::lead(c).more + 1);
      if (sequence_size_ == 1) return tell_at_byte(kInvalidUnicode, at, static_cast<char>(c));
      sequence_[0] = static_cast<char>(c);
      sequence_has_ = 1;
      sequence_at_ = at;
      in_ = In::utf8;
      return;
    case In::utf8:
      if (!continues(static_cast<unsigned char>(sequence_[0]), sequence_has_, c)) {
        // Placed at the sequence's first byte, not at the byte that broke it.
        return tell_at_byte(kInvalidUnicode, sequence_at_, sequence_[0]);
      }
      sequence_[sequence_has_++] = static_cast<char>(c);
      if (sequence_has_ == sequence_size_) {
        value(std::string_view(sequence_, sequence_size_));
        in_ = In::plain;
      }
      return;
    case In::escape: {
      constexpr std::string_view kEscaped = "\"\\/bfnrt";
      constexpr std::string_view kMeant = "\"\\/\b\f\n\r\t";
      if (c == 'u') {
        in_ = In::hex;
        hex_digits_ = 0;
        code_ = 0;
        low_ = false;
        return;
      }
      const std::size_t which = kEscaped.find(static_cast<char>(c));
      if (which == std::string_view::npos) return tell_at_byte(kInvalidEscape, at, static_cast<char>(c));
      value(kMeant.substr(which, 1));
      in_ = In::plain;
      return;
    }
    case In::hex: {
      const int digit = hex_digit(c);
      if (digit < 0) return tell_at_byte(kInvalidEscape, at, static_cast<char>(c));
      code_ = code_ * 16 + static_cast<std::uint32_t>(digit);
      if (++hex_digits_ < 4) return;
      const bool low_surrogate = code_ >= 0xDC00 && code_ <= 0xDFFF;
      if (low_) {
        if (!low_surrogate) return tell_at(kLoneSurrogate, at + 1);
        value(0x10000 + ((high_ - 0xD800) << 10) + (code_ - 0xDC00));
      } else if (low_surrogate) {
        return tell_at(kLoneSurrogate, at + 1);
      } else if (code_ >= 0xD800 && code_ <= 0xDBFF) {
        high_ = code_;
        high_end_ = at + 1;
        in_ = In::after_high;
        return;
      } else {
        value(code_);
      }
      in_ = In::plain;
      return;
    }
    case In::after_high:
      if (c != '\\') return tell_at(kLoneSurrogate, high_end_);
      in_ = In::after_high_backslash;
      return;
    case In::after_high_backslash:
      if (c != 'u') return tell_at(kLoneSurrogate, high_end_);
      in_ = In::hex;
      hex_digits_ = 0;
      code_ = 0;
      low_ = true;
      return;
  }
}

void NotAList::value(std::string_view bytes) {
  // Whole characters only, and none once one did not fit: the quote ends
  // on a character boundary.
  if (left_ == 0 && quote_.size() + bytes.size() <= kQuotedValueBytes) {
    quote_.append(bytes);
  } else {
    left_ += bytes.size();
  }
}

void NotAList::value(std::uint32_t code_point) {
  char bytes[4];
  std::size_t n = 0;
  // Code points here never exceed 0x10FFFF and are never surrogates, because those are paired or
  // refused before this. Example: 0xE9 encodes as 0xC3 0xA9.
  if (code_point < 0x80) {
    bytes[n++] = static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    bytes[n++] = static_cast<char>(0xC0 | (code_point >> 6));
    bytes[n++] = static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    bytes[n++] = static_cast<char>(0xE0 | (code_point >> 12));
    bytes[n++] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    bytes[n++] = static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    bytes[n++] = static_cast<char>(0xF0 | (code_point >> 18));
    bytes[n++] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    bytes[n++] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    bytes[n++] = static_cast<char>(0x80 | (code_point & 0x3F));
  }
  value(std::string_view(bytes, n));
}

void NotAList::tell_at_byte(std::string_view message, std::size_t at, char byte) {
  // The reader counts the byte it stops at as read: a line feed there
  // starts the line it names.
  tell_at(message, at + 1);
  if (byte == '\n') fault_ = velmora::codec::at_place(message, 2, 0);
}

void NotAList::tell_at(std::string_view message, std::size_t position) {
  fault_ = velmora::codec::at_place(message, 1, position);
  kind_ = Kind::told;
  // Swapping with empty strings frees their memory, which clear() would keep.
  std::string().swap(held_);
  std::string().swap(quote_);
}

std::string NotAList::fault() {
  switch (kind_) {
    case Kind::start:
      return reader_words("");
    case Kind::held:
      return reader_words(held_);
    case Kind::number:
      if (taken_ <= kKeptNumberBytes) return reader_words(held_);
      // The reader looks for more of the token where the text ends.
      return velmora::codec::at_place(number_.whole() ? "number out of range" : "invalid number", 1, taken_);
    case Kind::string:
      switch (in_) {
        case In::plain:
        case In::escape:
        case In::hex:
          // The text ended inside the string's text or an escape, so the fault is placed at its
          // end.
          return velmora::codec::at_place(kStringEof, 1, taken_);
        case In::after_high:
        case In::after_high_backslash:
          return velmora::codec::at_place(kLoneSurrogate, 1, high_end_);
        case In::utf8:
          // This call sets fault_ and Kind::told, so the break returns those words.
          tell_at_byte(kInvalidUnicode, sequence_at_, sequence_[0]);
          break;
      }
      break;
    case Kind::told:
      break;
  }
  return fault_;
}

}  // namespace velmora_client::http

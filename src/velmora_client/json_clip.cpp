#include "velmora_client/json_clip.hpp"

#include "common/text.hpp"

namespace velmora_client::http {
namespace {

// Bytes of a UTF-8 character by its first byte (an invalid one counts one).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

std::uint32_t hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;  // the reader refuses the text anyway
}

// What a \u escape decodes to in UTF-8; each half of a surrogate pair
// counts half of the pair's four bytes.
std::size_t unit_length(std::uint32_t unit) {
  if (unit < 0x80) return 1;
  if (unit < 0x800 || (unit >= 0xD800 && unit <= 0xDFFF)) return 2;
  return 3;
}

}  // namespace

void StringClipper::feed(std::string_view piece, std::string& out, bool clipping) {
  // Bytes kept are copied in runs, from `run` up to the byte dropped; an
  // escape waits in `pending_` until it is whole and its length known.
  std::size_t run = 0;
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const auto c = static_cast<unsigned char>(piece[i]);
    bool keep = true;
    std::size_t escape_length = 0;  // an escape just ended, decoding to this many bytes
    switch (state_) {
      case State::outside:
        if (c == '"') {
          state_ = State::text;
          kept_ = left_ = 0;
          dropping_ = after_high_ = false;
        } else if (clipping && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
          keep = false;
        }
        break;
      case State::text:
        if (c == '"') {
          if (dropping_) {
            out.append(piece.data() + run, i - run);
            run = i;
            out += velmora::text::left_out(left_);
            ++cut_;
          }
          state_ = State::outside;
        } else if (c == '\\') {
          state_ = State::escape;
          pending_[0] = static_cast<char>(c);
          pending_size_ = 1;
          keep = false;
        } else if (!clipping || dropping_) {
          // Nothing to decide until the next quote or escape: the run of
          // plain bytes is counted at once (each is one decoded byte).
          std::size_t end = piece.find_first_of("\"\\", i);
          if (end == std::string_view::npos) end = piece.size();
          after_high_ = false;
          count(end - i);
          if (dropping_) {
            out.append(piece.data() + run, i - run);
            run = end;
          }
          i = end - 1;
          continue;
        } else {
          after_high_ = false;
          if ((c & 0xC0U) != 0x80U && kept_ + sequence_length(c) > kept_bytes_) dropping_ = true;
          count(1);
          keep = !dropping_;
        }
        break;
      case State::escape:
        keep = false;
        pending_[pending_size_++] = static_cast<char>(c);
        if (c == 'u') {
          state_ = State::unicode;
          hex_left_ = 4;
          unit_ = 0;
        } else {
          escape_length = 1;
        }
        break;
      case State::unicode:
        keep = false;
        pending_[pending_size_++] = static_cast<char>(c);
        unit_ = unit_ * 16 + hex_value(c);
        if (--hex_left_ == 0) escape_length = unit_length(unit_);
        break;
    }
    if (!keep) {
      out.append(piece.data() + run, i - run);
      run = i + 1;
    }
    if (escape_length > 0) {
      // The first half of a pair needs room for both; the second half of a
      // pair kept has it.
      const bool high = state_ == State::unicode && unit_ >= 0xD800 && unit_ <= 0xDBFF;
      const std::size_t room = high ? 4 : escape_length;
      if (!dropping_ && clipping && !after_high_ && kept_ + room > kept_bytes_) dropping_ = true;
      count(escape_length);
      if (!dropping_) out.append(pending_.data(), pending_size_);
      after_high_ = !dropping_ && high;
      pending_size_ = 0;
      state_ = State::text;
    }
  }
  out.append(piece.data() + run, piece.size() - run);
}

}  // namespace velmora_client::http

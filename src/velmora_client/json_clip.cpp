#include "velmora_client/json_clip.hpp"

#include "common/json_scan.hpp"
#include "common/text_cut.hpp"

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

// Writes the UTF-8 of a code point into `out` and gives its length (a
// lone surrogate as three bytes: a reader refuses the text anyway).
std::size_t utf8_of(std::uint32_t point, char* out) {
  if (point < 0x80) {
    out[0] = static_cast<char>(point);
    return 1;
  }
  if (point < 0x800) {
    out[0] = static_cast<char>(0xC0U | (point >> 6U));
    out[1] = static_cast<char>(0x80U | (point & 0x3FU));
    return 2;
  }
  if (point < 0x10000) {
    out[0] = static_cast<char>(0xE0U | (point >> 12U));
    out[1] = static_cast<char>(0x80U | ((point >> 6U) & 0x3FU));
    out[2] = static_cast<char>(0x80U | (point & 0x3FU));
    return 3;
  }
  out[0] = static_cast<char>(0xF0U | (point >> 18U));
  out[1] = static_cast<char>(0x80U | ((point >> 12U) & 0x3FU));
  out[2] = static_cast<char>(0x80U | ((point >> 6U) & 0x3FU));
  out[3] = static_cast<char>(0x80U | (point & 0x3FU));
  return 4;
}

std::uint32_t hex4(std::string_view s, std::size_t at) {
  std::uint32_t unit = 0;
  for (std::size_t k = at; k < at + 4 && k < s.size(); ++k)
    unit = unit * 16 + hex_value(static_cast<unsigned char>(s[k]));
  return unit;
}

// The digest a cut text is known by (`CutTexts::Digest`), of a string as a
// reader decodes it: `raw` its text
// between the quotes as the answer wrote it (escapes whole, as the clipper
// keeps them), then `note` as it is. Plain runs are hashed as they stand
// and each escape as what it stands for, nothing copied: a string kept
// before clipping started may be megabytes long.
std::uint64_t decoded_hash(std::string_view raw, std::string_view note) {
  velmora::text::CutTexts::Digest hasher;
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t escape = raw.find('\\', i);
    const std::size_t plain_end = escape == std::string_view::npos ? raw.size() : escape;
    hasher.add(raw.substr(i, plain_end - i));
    i = plain_end;
    if (i + 1 >= raw.size()) break;
    const char kind = raw[i + 1];
    char bytes[4];
    std::size_t length = 1;
    i += 2;
    switch (kind) {
      case 'b':
        bytes[0] = '\b';
        break;
      case 'f':
        bytes[0] = '\f';
        break;
      case 'n':
        bytes[0] = '\n';
        break;
      case 'r':
        bytes[0] = '\r';
        break;
      case 't':
        bytes[0] = '\t';
        break;
      case 'u': {
        std::uint32_t point = hex4(raw, i);
        i += 4;
        if (point >= 0xD800 && point <= 0xDBFF && i + 6 <= raw.size() && raw[i] == '\\' &&
            raw[i + 1] == 'u') {
          const std::uint32_t low = hex4(raw, i + 2);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            point = 0x10000 + ((point - 0xD800) << 10U) + (low - 0xDC00);
            i += 6;
          }
        }
        length = utf8_of(point, bytes);
        break;
      }
      default:  // \" \\ \/
        bytes[0] = kind;
        break;
    }
    hasher.add(std::string_view(bytes, length));
  }
  hasher.add(note);
  return hasher.finish();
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
          start_ = out.size() + (i - run) + 1;
          kept_ = left_ = 0;
          dropping_ = after_high_ = false;
        } else if (clipping && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
          keep = false;
        } else if (!clipping) {
          // Between strings nothing changes while texts are taken whole:
          // on to the next quote.
          const std::size_t quote = piece.find('"', i);
          i = (quote == std::string_view::npos ? piece.size() : quote) - 1;
          continue;
        }
        break;
      case State::text:
        if (c == '"') {
          if (dropping_) {
            out.append(piece.data() + run, i - run);
            run = i;
            const std::string note = velmora::text::left_out(left_);
            if (record_ != nullptr && start_ <= out.size())
              record_->add_hashed(decoded_hash(std::string_view(out).substr(start_), note), left_);
            out += note;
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
          std::size_t end = velmora::codec::string_stop(piece, i);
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

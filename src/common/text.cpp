/*
 * Text helpers over UTF-8 byte strings. Trimming, splitting, escaping, lossy decoding, counting
 * and width all walk the input through `decode_one`. It returns either a code point or -1 together
 * with the length of the invalid run, so each walk advances by whole sequences. Validity checks
 * use `utf8::first_invalid` instead. The percent, shell, case and integer helpers work byte by
 * byte.
 */
#include "common/text.hpp"

#include <charconv>

#include "common/text_cut.hpp"
#include "common/utf8.hpp"

namespace velmora::text {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and sets `len`,
// or returns -1 with `len` = length of the maximal invalid subpart (>= 1).
long decode_one(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  const utf8::Lead lead = utf8::lead(b0);
  // The lead reports no continuation bytes, so this non-ASCII byte is one invalid unit on its own.
  if (lead.more == 0) {
    len = 1;
    return -1;
  }
  // The lead's own bits: five of a two-byte sequence, four of three, three
  // of four.
  long cp = b0 & (0x3F >> lead.more);
  std::size_t j = i + 1;
  for (unsigned k = 0; k < lead.more; ++k, ++j) {
    // The input ends mid-sequence, so the invalid subpart is the lead plus the continuations
    // present; E2 82 at the end gives len 2.
    if (j >= s.size()) {
      len = j - i;
      return -1;
    }
    const auto b = static_cast<unsigned char>(s[j]);
    // The first continuation byte is checked against bounds the lead supplies, and later ones
    // against 80..BF. The failing byte is not counted in len, so the next decode starts at it.
    if (b < (k == 0 ? lead.low : 0x80) || b > (k == 0 ? lead.high : 0xBF)) {
      len = j - i;
      return -1;
    }
    // Each continuation adds six bits. For E2 82 AC, cp goes 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  len = j - i;
  return cp;
}

// Single code points tested as white space; the range 0x2000..0x200A is the one span, checked in
// the default branch.
bool is_white_space(long cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    long cp = decode_one(s, i, len);
    // Trimming also stops at the first invalid byte, not only at the first non-space.
    if (cp < 0 || !is_white_space(cp)) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  // Walk forward, remembering where the last non-space character ended.
  std::size_t i = 0, end = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    long cp = decode_one(s, i, len);
    i += len;
    // Invalid bytes move end as well, so they are never trimmed away.
    if (cp < 0 || !is_white_space(cp)) end = i;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
  return trim_end(trim_start(s));
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    const long cp = decode_one(s, i, len);
    // A white-space character ends the current piece and start jumps past it. The i > start test
    // drops the empty piece a run of spaces would give: "a  b" yields "a" and "b".
    if (cp >= 0 && is_white_space(cp)) {
      if (i > start) pieces.push_back(s.substr(start, i - start));
      start = i + len;
    }
    i += len;
  }
  // This is the piece after the last white space, if there is one.
  if (s.size() > start) pieces.push_back(s.substr(start));
  return pieces;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t len = 0;
    long cp = decode_one(bytes, i, len);
    if (cp < 0) {
      // One U+FFFD replaces each invalid subpart that `decode_one` reports, so a lone C3 gives one
      // replacement. Valid sequences are copied byte for byte.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string escape_controls(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t len = 0;
    const long cp = decode_one(bytes, i, len);
    if (cp < 0) {
      out += "\xEF\xBF\xBD";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      static constexpr char hex[] = "0123456789abcdef";
      out += "\\u{";
      out.push_back(hex[cp >> 4]);
      out.push_back(hex[cp & 0x0F]);
      out.push_back('}');
    } else if (cp == 0x2028) {
      out += "\\u{2028}";
    } else if (cp == 0x2029) {
      out += "\\u{2029}";
    } else {
      out.append(bytes.substr(i, len));
    }
    i += len;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  const char* const end = bytes.data() + bytes.size();
  // The input is valid exactly when the scan reaches the end without finding a bad byte.
  return utf8::first_invalid(bytes.data(), end) == end;
}

std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
  const char* const end = bytes.data() + bytes.size();
  const char* const bad = utf8::first_invalid(bytes.data(), end);
  if (bad == end) return std::nullopt;
  return static_cast<std::size_t>(bad - bytes.data());
}

namespace {

// RFC 3986's unreserved characters, which percent-encoding keeps as they are.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

// Each byte outside the unreserved set becomes three characters. A space gives "%20", and é (C3
// A9) gives "%C3%A9".
std::string percent_encode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0F]);
    }
  }
  return out;
}

std::size_t percent_encoded_size(std::string_view s) {
  std::size_t size = 0;
  // Counts 1 or 3 per byte, making the same choice as `percent_encode`.
  for (const char ch : s) size += is_unreserved(static_cast<unsigned char>(ch)) ? 1 : 3;
  return size;
}

std::string percent_decode(std::string_view s, bool plus_is_space) {
  const auto hex_value = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // The test i + 2 < size makes sure both digit positions exist. Otherwise, or when either digit
    // is not hex, the '%' is copied as it stands.
    if (c == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits; the loop's own increment then moves past them.
        i += 2;
        continue;
      }
    }
    // A '+' decoded from %2B was already pushed above, so it stays a '+'.
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::string sh_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Closes the quote, adds an escaped quote, then reopens, so it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  // Comparing sizes first avoids lower-casing two strings that cannot match.
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::size_t digits_from = s.front() == '-' ? 1 : 0;
  // A lone "-" has no digits and is rejected.
  if (digits_from == s.size()) return std::nullopt;
  for (std::size_t i = digits_from; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Overflow shows up as an error code, so "9223372036854775808" gives nullopt while
  // "-9223372036854775808" parses.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // A '-' fails the digit check here, so negative numbers never reach `from_chars`.
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0, i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    // The decoded value is ignored. Each valid sequence and each invalid subpart counts as one.
    decode_one(s, i, len);
    i += len;
    ++n;
  }
  return n;
}

namespace {
// Ranges that `display_width` counts as two columns; 0x303F is cut out of the 0x2E80..0xA4CF span.
bool is_wide(long cp) {
  return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF && cp != 0x303F) ||
         (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) ||
         (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6) ||
         (cp >= 0x1F300 && cp <= 0x1F64F) || (cp >= 0x1F900 && cp <= 0x1F9FF) ||
         (cp >= 0x20000 && cp <= 0x3FFFD);
}
// Ranges that `display_width` counts as no columns.
bool is_zero_width(long cp) {
  return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0xFE00 && cp <= 0xFE0F) ||
         (cp >= 0x20D0 && cp <= 0x20FF);
}
}  // namespace

std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t cut = max_bytes;
  // Back over continuation bytes to the start of the character the cut falls
  // in (a UTF-8 character has at most three of them).
  for (int step = 0; step < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++step)
    --cut;
  // For "aé" (61 C3 A9) with a limit of 2, s[2] is the continuation byte A9. The cut moves back to
  // 1, giving "a".
  return s.substr(0, cut);
}

std::string clip_utf8(std::string_view s, std::size_t max_bytes) {
  const std::string_view kept = utf8_prefix(s, max_bytes);
  if (kept.size() == s.size()) return std::string(s);
  std::string clipped(kept);
  // The count covers every byte removed, including those dropped to keep the cut on a boundary.
  clipped += left_out(s.size() - kept.size());
  return clipped;
}

std::string client_text_shown(std::string_view text) {
  // Only the part shown is escaped: escaping all of a long text first would
  // copy it whole (and up to six times over) to show its start.
  const std::string_view kept = utf8_prefix(text, kClientTextShown);
  std::string shown = escape_controls(kept);
  // The count is taken from the original text, not from the escaped part shown.
  if (kept.size() < text.size()) shown += left_out(text.size() - kept.size());
  return shown;
}

std::size_t display_width(std::string_view s) {
  std::size_t w = 0, i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    long cp = decode_one(s, i, len);
    i += len;
    // An invalid subpart takes one column, while zero-width characters add nothing.
    if (cp < 0) {
      w += 1;
    } else if (is_zero_width(cp)) {
    } else if (is_wide(cp)) {
      w += 2;
    } else {
      w += 1;
    }
  }
  return w;
}

}  // namespace velmora::text

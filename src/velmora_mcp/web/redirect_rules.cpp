/*
 * Decides which redirect targets the OAuth pages may send a browser to. is_allowed_redirect
 * accepts either of the two hosted client callbacks as exact texts, or a plain http URL whose
 * host, once parsed the way a browser parses it, is a loopback address. That parse runs parse_url,
 * then parse_host, then either the IPv6 parser and serializer or percent-decoding and the IPv4
 * parser, so spellings such as "0x7f.1" or "[0:0::1]" compare in their serialized form.
 * client_registered_redirect checks a client's stored JSON list of URIs. is_safe_local_path and
 * is_plain_redirect_text refuse texts that could carry a browser off the site or hide characters.
 */
#include "velmora_mcp/web/redirect_rules.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/codec.hpp"
#include "common/text.hpp"

namespace velmora_mcp::web::oauth_as {
namespace {

// The hosted MCP client's OAuth callbacks, compared as whole texts.
constexpr std::array<std::string_view, 2> hosted_client_callbacks = {
    "https://claude.ai/api/mcp/auth_callback",
    "https://claude.com/api/mcp/auth_callback",
};

bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// What a browser's URL parser (WHATWG URL Standard) makes of an absolute URL
// of a special scheme: only the parts this service looks at.
struct ParsedUrl {
  std::string scheme;
  std::string host;  // serialized: lower-case domain, dotted IPv4, [IPv6]
};

// The IPv4 number parser: decimal, 0x-hex or 0-octal; nullopt on failure.
// Values too large for any address saturate above 2^32.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  // A bare "0x" leaves s empty, so the loop never runs and the part reads as 0.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    // A leading 0 followed by more digits means octal, so "010" is 8. A lone "0" stays decimal.
    s.remove_prefix(1);
    radix = 8;
  }
  // Saturating at 2^40 keeps value * 16 below 2^64, so long digit runs cannot wrap. Any value
  // above 2^32 is still refused later by parse_ipv4's limit.
  constexpr std::uint64_t cap = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (char c : s) {
    unsigned digit;
    if (radix == 16 && is_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (radix != 16 && c >= '0' && c < static_cast<char>('0' + radix)) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    if (value > cap) value = cap;
  }
  return value;
}

// Always returns at least one part. "a.b." gives {"a", "b", ""}, so callers may call back()
// without checking.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  // A single trailing dot is ignored, so "1.2.3.4." looks at "4". A lone "." leaves an empty last
  // part, which is not a number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // An all-digit part counts as a number even when it is too large. parse_ipv4 then refuses the
  // host rather than keeping it as a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  // Every part but the last must fit in one byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
  const auto end = input.size();
  // A leading colon must be part of "::". That marks compression at piece 1.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (p < end) {
    if (piece == 8) return std::nullopt;
    // A colon at the top of the loop can only be the second half of "::", because single colons
    // are consumed after each piece. A second "::" is refused.
    if (input[p] == ':') {
      if (compress) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && p < end && is_hex(input[p])) {
      value = value * 16 + static_cast<unsigned>(hex_value(input[p]));
      ++p;
      ++length;
    }
    // A dot after hex digits means a dotted IPv4 tail. The parser backs up over those digits and
    // reads four decimal numbers into the last two pieces, so at most six pieces may come before
    // it.
    if (p < end && input[p] == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < end) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (input[p] == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (p >= end || !is_digit(input[p])) return std::nullopt;
        while (p < end && is_digit(input[p])) {
          unsigned number = static_cast<unsigned>(input[p] - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    // A colon after a piece must be followed by more text, so a trailing ":" fails.
    if (p < end && input[p] == ':') {
      ++p;
      if (p >= end) return std::nullopt;
    } else if (p < end) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Pieces written after the "::" move to the end of the address. For "1::2", address[1] = 2 swaps
  // with address[7], giving 1,0,0,0,0,0,0,2.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is written as "::".
  std::size_t best_start = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    // Only runs of two or more zeros qualify, and a later run must be strictly longer to win. The
    // first longest run is kept, and a lone zero is written as "0".
    if (j - i > best_len && j - i >= 2) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // Elsewhere a single ":" is enough, because the piece before has already written its own
      // separator. For all zeros but a final 1, this gives "[::1]".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    unsigned v = a[i];
    do {
      hex.insert(hex.begin(), digits[v & 15]);
      v >>= 4;
    } while (v != 0);
    out += hex;
    if (i != 7) out += ':';
  }
  return out + "]";
}

bool is_forbidden_domain_byte(unsigned char c) {
  // Controls, space and DEL are refused along with the listed delimiters. This runs after
  // percent-decoding, so "%2F" in a host is refused too.
  if (c <= 0x20 || c == 0x7f) return true;
  switch (c) {
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// The host parser for a special scheme. A host that is not ASCII after
// percent-decoding would need IDNA mapping; it is refused here (none of the
// hosts this service accepts needs it).
std::optional<std::string> parse_host(std::string_view input) {
  if (input.empty()) return std::nullopt;
  if (input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  // Hosts are compared lower-cased, so "LOCALHOST" becomes "localhost".
  std::string domain = velmora::text::percent_decode(input);
  for (char& c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
    c = lower(c);
  }
  if (domain.empty()) return std::nullopt;
  if (ends_in_a_number(domain)) return parse_ipv4(domain);
  return domain;
}

// Parses an absolute URL far enough to know its scheme and, for http and
// https, its host. nullopt when the text is not a URL (or the host is not
// one this reader understands).
std::optional<ParsedUrl> parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces are dropped; tabs and
  // newlines anywhere are ignored.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string text;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }

  ParsedUrl url;
  std::size_t p = 0;
  // A scheme must start with a letter. Schemes other than http and https return with an empty
  // host, which is_allowed_redirect then refuses.
  if (text.empty() || !is_ascii_alpha(text[0])) return std::nullopt;
  while (p < text.size() && text[p] != ':') {
    char c = text[p];
    if (!(is_ascii_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    url.scheme += lower(c);
    ++p;
  }
  if (p == text.size()) return std::nullopt;
  ++p;
  if (url.scheme != "http" && url.scheme != "https") return url;

  // Special schemes: any run of slashes and backslashes leads to the authority.
  while (p < text.size() && (text[p] == '/' || text[p] == '\\')) ++p;
  // The authority ends at the first slash, backslash, '?' or '#'. Backslashes count because
  // browsers treat them as slashes for these schemes.
  std::size_t authority_end = text.find_first_of("/\\?#", p);
  if (authority_end == std::string::npos) authority_end = text.size();
  std::string_view authority = std::string_view(text).substr(p, authority_end - p);
  // The host follows the last "@": everything before it is user info.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
    if (authority.empty()) return std::nullopt;
  }
  std::string_view host = authority;
  bool inside_brackets = false;
  // Colons inside brackets belong to an IPv6 address. The first colon outside them starts the
  // port, which must be digits up to 65535 and may be empty. The port is only checked and never
  // kept.
  for (std::size_t i = 0; i < authority.size(); ++i) {
    char c = authority[i];
    if (c == '[') inside_brackets = true;
    if (c == ']') inside_brackets = false;
    if (c == ':' && !inside_brackets) {
      host = authority.substr(0, i);
      std::string_view port = authority.substr(i + 1);
      if (host.empty()) return std::nullopt;
      std::uint32_t value = 0;
      for (char d : port) {
        if (!is_digit(d)) return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(d - '0');
        if (value > 65535) return std::nullopt;
      }
      break;
    }
  }
  auto parsed_host = parse_host(host);
  if (!parsed_host) return std::nullopt;
  url.host = std::move(*parsed_host);
  return url;
}

}  // namespace

// Refuses spaces, control bytes, DEL and '#'. It also refuses a 0xC2 byte followed by any byte up
// to 0x9F, which covers UTF-8 C1 controls.
bool is_plain_redirect_text(std::string_view uri) {
  for (std::size_t i = 0; i < uri.size(); ++i) {
    const auto c = static_cast<unsigned char>(uri[i]);
    if (c <= 0x20 || c == 0x7f || c == '#') return false;
    // C1 controls (U+0080 to U+009F) in UTF-8.
    if (c == 0xc2 && i + 1 < uri.size() && static_cast<unsigned char>(uri[i + 1]) <= 0x9f) return false;
  }
  return true;
}

bool is_allowed_redirect(std::string_view uri) {
  for (auto callback : hosted_client_callbacks) {
    if (uri == callback) return true;
  }
  auto url = parse_url(uri);
  if (!url || url->scheme != "http") return false;
  return url->host == "127.0.0.1" || url->host == "localhost" || url->host == "[::1]";
}

// The stored text must be a JSON array of strings. Malformed JSON, a non-array, or any non-string
// entry refuses every URI, even one that matches exactly.
bool client_registered_redirect(std::string_view stored_redirect_uris, std::string_view uri) {
  velmora::codec::Json stored;
  try {
    stored = velmora::codec::parse_value(stored_redirect_uris);
  } catch (const velmora::codec::DecodeError&) {
    return false;
  }
  if (!stored.is_array()) return false;
  bool found = false;
  for (const auto& entry : stored) {
    if (!entry.is_string()) return false;
    if (entry.get_ref<const std::string&>() == uri) found = true;
  }
  return found;
}

bool is_safe_local_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  // "//host" is protocol-relative, and "://" anywhere, even in the query, is refused.
  if (path.starts_with("//")) return false;
  if (path.find("://") != std::string_view::npos) return false;
  // Browsers read a backslash as a slash, so "/\host" would leave the site;
  // control characters and encoded separators hide the same trick. Encoded
  // separators only matter in the path: the query of a real authorization
  // request carries an encoded redirect URI.
  const std::size_t path_end = std::min(path.find('?'), path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (c == '\\' || c < 0x20 || c == 0x7f) return false;
    // "%2F" or "%5C" in either case is refused before the query only. A query may carry an encoded
    // redirect URI, as in "/authorize?redirect_uri=http%3A%2F%2F...".
    if (c == '%' && i < path_end && i + 2 < path.size()) {
      const char hi = path[i + 1];
      const char lo = lower(path[i + 2]);
      if ((hi == '2' && lo == 'f') || (hi == '5' && lo == 'c')) return false;
    }
  }
  return true;
}

}  // namespace velmora_mcp::web::oauth_as

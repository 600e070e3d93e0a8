#pragma once
// Small text utilities shared by every library.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::text {

// Removes leading and trailing Unicode white space (the White_Space property)
// from UTF-8 text. Invalid bytes are never treated as white space.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// The pieces of `s` between runs of Unicode white space, without empty ones.
std::vector<std::string_view> split_white_space(std::string_view s);

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with one
// U+FFFD (the WHATWG / Unicode "substitution of maximal subparts" rule).
std::string lossy_utf8(std::string_view bytes);

// `lossy_utf8`, with every control character and line separator written as
// an escape, so that outside text cannot break a line (as any reader splits
// lines, Unicode's way too) or send a terminal sequence: line feed, carriage
// return and tab as "\n", "\r", "\t"; the other C0 controls, DEL and the C1
// controls (next line, U+0085, among them) as "\u{1b}" (two lower-case hex
// digits); the line and paragraph separators as "\u{2028}" and "\u{2029}".
// Backslashes are kept as they are.
std::string escape_controls(std::string_view bytes);

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Offset of the first byte that does not start a well-formed UTF-8
// sequence, or none when all of `bytes` is well-formed.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);

// The longest start of `s` of at most `max_bytes` bytes that does not split
// a UTF-8 sequence (`s` itself when it is no longer).
std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes);

// `s` itself when it has at most `max_bytes` bytes. Otherwise its
// `utf8_prefix` of `max_bytes`, followed by `left_out` of the rest
// (text_cut.hpp).
std::string clip_utf8(std::string_view s, std::size_t max_bytes);

// What a log line, an answer or an error message shows of text a client
// sent (an argument, an id, a query, a URL built from them): its first 64
// bytes, cut on a character boundary, with control characters escaped
// (`escape_controls`), then `left_out` of the rest when anything was left out.
// No client makes a line or an answer as long as its request, and nothing
// past the part shown is read or copied.
inline constexpr std::size_t kClientTextShown = 64;
std::string client_text_shown(std::string_view text);

// Percent-encodes every byte except ASCII letters, digits and "-._~",
// with upper-case hex digits.
std::string percent_encode(std::string_view s);
// The size of `percent_encode(s)`, without making it.
std::size_t percent_encoded_size(std::string_view s);

// Decodes %XX escapes (either case); a '%' not followed by two hex digits
// stays as it is, as URL and form decoding in browsers do. With
// `plus_is_space` a '+' becomes a space (application/x-www-form-urlencoded).
std::string percent_decode(std::string_view s, bool plus_is_space = false);

// One word for a POSIX shell: the text in single quotes, each quote in it
// written as '\''.
std::string sh_quote(std::string_view s);

// Lower-cases ASCII letters only.
std::string ascii_lower(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);

// Parses a decimal integer: optional '-' (signed only), digits only, no
// blanks, no '+', no hex or octal; nullopt on anything else or overflow.
std::optional<std::int64_t> parse_i64(std::string_view s);
std::optional<std::uint64_t> parse_u64(std::string_view s);

// Number of Unicode scalar values (code points) in UTF-8 text; invalid bytes
// count one each.
std::size_t char_count(std::string_view s);

// Terminal display width of UTF-8 text (wide East Asian characters count 2,
// combining marks 0).
std::size_t display_width(std::string_view s);

}  // namespace velmora::text

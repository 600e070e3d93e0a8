#pragma once
// How a JSON value is named in an "invalid type: ..., expected ..." or
// "invalid value: ..." text: "null", "boolean `true`", "integer `-1`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
//
// Floats and strings have two spellings, both relied on by the texts users
// and clients see: tracker records name a float in its shortest form and
// escape only C0 controls in strings (`record`); MCP tool arguments name a
// float in its round-trip debug form and escape every character without a
// printable form ("\0", "\u{200b}", ...) (`argument`).

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace velmora::codec {

enum class Spelling { record, argument };

// How many bytes of a string a tracker sent a message quotes: the string
// may be of any size.
inline constexpr std::size_t kQuotedStringBytes = 2048;

// A string named as records spell it, by its start: "string \"...\"" with
// at most kQuotedStringBytes of its bytes, cut on a character boundary,
// then "… (N more bytes)" (text_cut.hpp, `left_out`) when N > 0 bytes were
// left out. `start` is the string's first bytes (the whole string, or at
// least kQuotedStringBytes + 1 of them, which tells whether the last
// character kept is whole); `size` counts all of its bytes.
std::string describe_string_start(std::string_view start, std::size_t size);

// A string spelled as records spell it is named by its start
// (`describe_string_start`); one spelled as arguments, whole.
std::string describe_json(const nlohmann::ordered_json& value, Spelling spelling);
std::string describe_float(double value, Spelling spelling);
// The string in double quotes, escaped as `spelling` says.
std::string quoted(std::string_view text, Spelling spelling);

// The shortest round-trip digits of a double; scientific ("1e+16",
// "2.5e-7") outside [1e-5, 1e16), else positional with at least one
// fractional digit ("5.0").
std::string debug_float(double value);

}  // namespace velmora::codec

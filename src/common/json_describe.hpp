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

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace velmora::codec {

enum class Spelling { record, argument };

std::string describe_json(const nlohmann::ordered_json& value, Spelling spelling);
std::string describe_float(double value, Spelling spelling);
// The string in double quotes, escaped as `spelling` says.
std::string quoted(std::string_view text, Spelling spelling);

// The shortest round-trip digits of a double; scientific ("1e+16",
// "2.5e-7") outside [1e-5, 1e16), else positional with at least one
// fractional digit ("5.0").
std::string debug_float(double value);

}  // namespace velmora::codec

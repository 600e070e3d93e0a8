#pragma once
// JSON text written into a string that has its room already, and the size
// of that text counted without writing it. The public `dump` returns a
// string of its own, grown as it is written: about twice the text at once,
// then the text again beside the string it goes into. The writer `dump`
// uses inside writes where it is told, but it is not nlohmann_json's public
// interface: the build takes only the release series where it is as used
// here (CMakeLists.txt), and this file is the one place that uses it.
//
// Text is written as `value.dump(indent, ' ', false, replace)` writes it:
// `indent` -1 is the compact form, otherwise one line per member, indented
// by `indent` spaces a level; bytes that are not UTF-8 become U+FFFD.

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace velmora::codec {

// Appends `value`'s text to `out`; within `out`'s room when it has
// `json_text_size(value, indent)` bytes to spare.
void append_json_text(std::string& out, const nlohmann::ordered_json& value, int indent);

// The bytes `append_json_text` would append.
std::size_t json_text_size(const nlohmann::ordered_json& value, int indent);

}  // namespace velmora::codec

#pragma once
// The small YAML dialect of the instance and pointer files: a flat mapping of
// text values. Reading takes every scalar as the text written (after
// unquoting); values are written with `velmora::yaml::flat_scalar`.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora_config::yaml_text {

// The keys and scalar texts of a top-level mapping, in file order. Throws
// `velmora::Error` for anything else: no document (empty file), a
// non-mapping top level, a key given twice, or a nested mapping or list as a
// value. An empty value reads as "", a null word ("~", "null") as that word.
// Only the values of `keys` are returned and checked; other keys may hold
// anything.
std::vector<std::pair<std::string, std::string>> read_flat_mapping(
    std::string_view text, std::initializer_list<std::string_view> keys);

}  // namespace velmora_config::yaml_text

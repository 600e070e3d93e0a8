#pragma once
// JSON output of the CLI: pretty (two-space indent) and one line break.

#include <iosfwd>

#include <nlohmann/json_fwd.hpp>

namespace vel::presentation {

// Invalid UTF-8 in a text is replaced, never thrown.
void print_json(std::ostream& out, const nlohmann::ordered_json& value);

}  // namespace vel::presentation

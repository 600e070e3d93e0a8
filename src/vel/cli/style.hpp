#pragma once
// Terminal colours for the parser's help and error texts: headings and the
// usage heading bold cyan, error labels bold red, literals (command, option
// and value names) green, placeholders and context unstyled. Applied only
// when the stream that gets the text shows colour.

#include <string>
#include <string_view>

namespace vel::cli {

// Help as the grammar's formatter writes it.
std::string styled_help(std::string_view text);

// A usage error: "error: " and the message, then the hint to `--help`.
std::string styled_error(std::string_view text);

}  // namespace vel::cli

#pragma once
// The "[y/N]" question of the commands that delete something.

#include <iosfwd>
#include <string_view>

namespace vel::presentation {

// Writes `question` (which ends with "[y/N] ") to `out` without a line break,
// flushes, and reads one line from `in`. Accepted only when the line, trimmed
// of white space and lower-cased, is "y" or "yes"; an empty line and the end
// of input refuse. A failing read throws "read confirmation from stdin".
bool confirm(std::ostream& out, std::istream& in, std::string_view question);

}  // namespace vel::presentation

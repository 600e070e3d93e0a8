#pragma once
// Shortening free text (summaries, comments) to one line of a byte budget.

#include <cstddef>
#include <string>
#include <string_view>

namespace vel::presentation {

// Collapses every run of white space to one blank (no leading, trailing or
// repeated blanks, no line breaks). When the result is longer than `budget`
// bytes it is cut at a character boundary to at most `budget` - 3 bytes and
// "..." is appended; a budget of 3 or less keeps the first `budget`
// characters without dots.
std::string compact_text(std::string_view text, std::size_t budget);

}  // namespace vel::presentation

#pragma once
// What the terminal tells us: whether a stream is a terminal, its width, and
// whether colour may be used.

#include <cstddef>
#include <optional>

namespace vel::platform {

// True when standard output (standard error) is a terminal.
bool stdout_is_terminal();
bool stderr_is_terminal();

// The width in columns of the terminal on standard output; absent when
// standard output is not a terminal or the width is unknown (0).
std::optional<std::size_t> stdout_terminal_width();

// Colour is used only on a terminal and only when NO_COLOR is unset or empty
// (https://no-color.org).
bool stdout_color_enabled();
bool stderr_color_enabled();

}  // namespace vel::platform

/*
 * Tells whether descriptors 1 and 2 are terminals using isatty. It finds the width of a terminal
 * on standard output through the console API on Windows or TIOCGWINSZ elsewhere. It allows colour
 * only on a terminal with NO_COLOR unset or empty.
 */
#include "vel/platform/terminal.hpp"

#include <cstdlib>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace vel::platform {

namespace {

bool is_terminal(int fd) {
#ifdef _WIN32
  return _isatty(fd) != 0;
#else
  // isatty returns 1 for a terminal, so the result is compared with 1.
  return ::isatty(fd) == 1;
#endif
}

bool no_color_requested() {
  const char* value = std::getenv("NO_COLOR");
  // An empty NO_COLOR does not turn colour off.
  return value != nullptr && *value != '\0';
}

}  // namespace

bool stdout_is_terminal() {
  return is_terminal(1);
}

bool stderr_is_terminal() {
  return is_terminal(2);
}

std::optional<std::size_t> stdout_terminal_width() {
  if (!stdout_is_terminal()) return std::nullopt;
#ifdef _WIN32
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return std::nullopt;
  // Uses the visible window, not the whole screen buffer. Right and Left are both inclusive, hence
  // the + 1.
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  if (columns <= 0) return std::nullopt;
  return static_cast<std::size_t>(columns);
#else
  winsize size{};
  // A failed ioctl or a zero column count both mean the width is unknown.
  if (::ioctl(1, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
  return static_cast<std::size_t>(size.ws_col);
#endif
}

bool stdout_color_enabled() {
  return is_terminal(1) && !no_color_requested();
}

bool stderr_color_enabled() {
  return is_terminal(2) && !no_color_requested();
}

}  // namespace vel::platform

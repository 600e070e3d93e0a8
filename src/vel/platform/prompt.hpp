#pragma once
// Reading one line of secret input (an API token) without echoing it.

#include <iosfwd>
#include <string>
#include <string_view>

namespace vel::platform {

// When standard input is a terminal: shows `prompt` on the controlling
// terminal (/dev/tty), reads one line there with echo off and restores the
// terminal. Otherwise (a pipe or a file, as in scripts): reads one line from
// `piped` without a prompt. The line break is not part of the result.
// Throws velmora::Error on a read failure or when the input ends before
// anything was read.
std::string read_hidden_line(std::string_view prompt, std::istream& piped);

}  // namespace vel::platform

#pragma once
// The one way the program reads a whole file the user named.

#include <filesystem>
#include <string>

namespace velmora::fs {

// All bytes of the file. Throws `velmora::Error` with the system's message
// and number ("No such file or directory (os error 2)"); a directory fails
// as "Is a directory (os error 21)".
std::string read_file(const std::filesystem::path& path);

// `read_file`, then fails with "stream did not contain valid UTF-8" when the
// bytes are not well-formed UTF-8.
std::string read_utf8_file(const std::filesystem::path& path);

}  // namespace velmora::fs

#pragma once
// The one way the program writes a file for the user: into a temporary file
// in the same directory, flushed to disk, then renamed over the target, so a
// crash never leaves a truncated file.

#include <filesystem>
#include <optional>
#include <string_view>

namespace velmora::fs {

// Writes `bytes` to `path` atomically. The file gets `mode` when given;
// otherwise an existing file keeps its permissions and a new file gets the
// usual 0666 minus the umask. The parent directory must exist. Throws
// `velmora::Error` with the system's message on failure; the target is then
// untouched and no temporary file is left behind.
void write_atomic(const std::filesystem::path& path, std::string_view bytes,
                  std::optional<std::filesystem::perms> mode = std::nullopt);

// Creates `dir` and its missing ancestors; the directories it creates get
// `mode` (existing ones are left as they are). Throws `velmora::Error`.
void create_directories(const std::filesystem::path& dir, std::filesystem::perms mode);

}  // namespace velmora::fs

/*
 * Builds the environment for spawned programs from this process's PATH and a temporary home.
 */
#include "support/spawn_env.hpp"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "support/temp_dir.hpp"

namespace velmora::testing {

std::optional<std::filesystem::path> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    auto candidate = std::filesystem::path(dir) / name;
    // Directories are tried in PATH order. An empty entry is skipped, so the current directory is
    // never searched.
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::string inherited_path() {
  const char* path = std::getenv("PATH");
  return path ? path : "/usr/bin:/bin";
}

// The map is meant as the whole of ProcessOptions::env, so no other variable of this process
// reaches the child.
std::map<std::string, std::string> base_env(const TempDir& home) {
  return {{"HOME", home.path().string()},
          {"XDG_CONFIG_HOME", (home / ".config").string()},
          {"NO_COLOR", "1"},
          {"PATH", inherited_path()}};
}

}  // namespace velmora::testing

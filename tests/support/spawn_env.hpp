#pragma once
// The environment the end-to-end tests give the programs they spawn (the
// built `vel`, node peers): a fresh home and this process's PATH, nothing
// else inherited.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace velmora::testing {

class TempDir;

// The first executable named `name` in the directories of PATH, or nullopt.
std::optional<std::filesystem::path> find_on_path(const std::string& name);

// This process's PATH, or "/usr/bin:/bin" when it has none.
std::string inherited_path();

// HOME at `home`, XDG_CONFIG_HOME at home/.config, NO_COLOR=1 and
// PATH=inherited_path().
std::map<std::string, std::string> base_env(const TempDir& home);

}  // namespace velmora::testing

#pragma once
// Argument records of the `config` command group.

#include <string>
#include <variant>

namespace vel::commands::config {

struct ConfigSetArgs {
  std::string key;
  std::string value;
};
struct ConfigViewArgs {};
struct ConfigShowArgs {};

// One config subcommand: set, view, show.
using ConfigCommand = std::variant<ConfigSetArgs, ConfigViewArgs, ConfigShowArgs>;

}  // namespace vel::commands::config

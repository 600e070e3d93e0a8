#pragma once
// Argument records of the `version` command group.

#include <optional>
#include <string>
#include <variant>

namespace vel::commands::version {

enum class Train { release, latest };

struct VersionShowArgs {};
struct VersionCheckArgs {};
struct UpdateArgs {
  std::optional<std::string> url;
  std::optional<Train> train;
  bool dry_run = false;
  bool force = false;
};
// One version subcommand: show, check, update.
using VersionCommand = std::variant<VersionShowArgs, VersionCheckArgs, UpdateArgs>;

// `vel version` with or without a subcommand (absent means show).
struct VersionArgs {
  std::optional<VersionCommand> command;
};

}  // namespace vel::commands::version

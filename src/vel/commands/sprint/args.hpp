#pragma once
// Argument records of the `sprint` command group. Dates are plain texts here;
// the runners read them as YYYY-MM-DD.

#include <optional>
#include <string>
#include <variant>

namespace vel::commands::sprint {

struct SprintListArgs {
  std::optional<std::string> board;
  bool json = false;
};

struct SprintCurrentArgs {
  std::optional<std::string> board;
  bool json = false;
};

struct SprintCreateArgs {
  std::optional<std::string> board;
  std::string name;
  std::optional<std::string> start;
  std::optional<std::string> finish;
  bool json = false;
};

struct SprintUpdateArgs {
  std::string sprint;
  std::optional<std::string> board;
  std::optional<std::string> name;
  std::optional<std::string> start;
  std::optional<std::string> finish;
  bool json = false;
};

// One sprint subcommand: list, current, create, update.
using SprintCommand = std::variant<SprintListArgs, SprintCurrentArgs, SprintCreateArgs, SprintUpdateArgs>;

}  // namespace vel::commands::sprint

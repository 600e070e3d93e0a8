#pragma once
// Argument records of the `project` command group (`project vcs` has its own
// in vcs/args.hpp).

#include <string>
#include <variant>

#include "vel/commands/project/vcs/args.hpp"

namespace vel::commands::project {

struct ProjectListArgs {
  bool json = false;
};
struct ProjectShowArgs {
  std::string short_name;
  bool json = false;
};
struct ProjectStatesArgs {
  std::string short_name;
  bool json = false;
};

// One project subcommand: list, show, states, vcs.
using ProjectCommand = std::variant<ProjectListArgs, ProjectShowArgs, ProjectStatesArgs, vcs::VcsCommand>;

}  // namespace vel::commands::project

#pragma once
// Argument records of `vel project vcs`: plain data filled by the grammar
// (grammar.cpp) and read by the group's runner. No CLI11 here.

#include <variant>

namespace vel::commands::project::vcs {

// Stands in until the group's subcommands are declared.
struct Undeclared {};

// The parsed subcommand of the group, one alternative per subcommand.
using VcsCommand = std::variant<Undeclared>;

}  // namespace vel::commands::project::vcs

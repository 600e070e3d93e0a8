#pragma once
// Grammar of `vel issue`.

#include <functional>

#include "vel/commands/issue/args.hpp"

namespace CLI {
class App;
}

namespace vel::commands::issue {

// Declares the subcommands and arguments of `vel issue` on `group` (the app the
// root grammar created for the group, about text included) and returns the
// reader that builds the parsed record after a successful parse.
std::function<IssueCommand()> declare(CLI::App& group);

}  // namespace vel::commands::issue

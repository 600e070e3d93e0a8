#pragma once
// Grammar of `vel user`.

#include <functional>

#include "vel/commands/user/args.hpp"

namespace CLI {
class App;
}

namespace vel::commands::user {

// Declares the subcommands and arguments of `vel user` on `group` (the app the
// root grammar created for the group, about text included) and returns the
// reader that builds the parsed record after a successful parse.
std::function<UserCommand()> declare(CLI::App& group);

}  // namespace vel::commands::user

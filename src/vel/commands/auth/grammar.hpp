#pragma once
// Grammar of `vel auth`.

#include <functional>

#include "vel/commands/auth/args.hpp"

namespace CLI {
class App;
}

namespace vel::commands::auth {

// Declares the subcommands and arguments of `vel auth` on `group` (the app the
// root grammar created for the group, about text included) and returns the
// reader that builds the parsed record after a successful parse.
std::function<AuthCommand()> declare(CLI::App& group);

}  // namespace vel::commands::auth

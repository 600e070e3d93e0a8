#pragma once
// Grammar of `vel config`.

#include <functional>

#include "vel/commands/config/args.hpp"

namespace CLI {
class App;
}

namespace vel::commands::config {

// Declares the subcommands and arguments of `vel config` on `group` (the app the
// root grammar created for the group, about text included) and returns the
// reader that builds the parsed record after a successful parse.
std::function<ConfigCommand()> declare(CLI::App& group);

}  // namespace vel::commands::config

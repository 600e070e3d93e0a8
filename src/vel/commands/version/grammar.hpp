#pragma once
// Grammar of `vel version`.

#include <functional>

#include "vel/commands/version/args.hpp"

namespace CLI {
class App;
}

namespace vel::commands::version {

// Declares the subcommands of `vel version` on `version` (the app the root
// grammar created for the group, about text included; a subcommand is
// optional there) and returns the reader that builds the parsed record after
// a successful parse.
std::function<VersionArgs()> declare(CLI::App& version);

}  // namespace vel::commands::version

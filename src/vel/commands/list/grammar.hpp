#pragma once
// Grammar of `vel list`.

#include <functional>

#include "vel/commands/list/args.hpp"

namespace CLI {
class App;
}

namespace vel::commands::list {

// Declares the arguments of `vel list` on `command` (the app the root
// grammar created for it, about text included) and returns the reader that
// builds the parsed record after a successful parse.
std::function<ListArgs()> declare(CLI::App& command);

}  // namespace vel::commands::list

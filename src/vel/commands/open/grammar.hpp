#pragma once
// Grammar of `vel open`.

#include <functional>

#include "vel/commands/open/args.hpp"

namespace CLI {
class App;
}

namespace vel::commands::open {

// Declares the arguments of `vel open` on `command` (the app the root
// grammar created for it, about text included) and returns the reader that
// builds the parsed record after a successful parse.
std::function<OpenArgs()> declare(CLI::App& command);

}  // namespace vel::commands::open

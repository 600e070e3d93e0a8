#pragma once
// Grammar of `vel search`.

#include <functional>

#include "vel/commands/search/args.hpp"

namespace CLI {
class App;
}

namespace vel::commands::search {

// Declares the arguments of `vel search` on `command` (the app the root
// grammar created for it, about text included) and returns the reader that
// builds the parsed record after a successful parse.
std::function<SearchArgs()> declare(CLI::App& command);

}  // namespace vel::commands::search

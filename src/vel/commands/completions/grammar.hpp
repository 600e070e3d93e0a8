#pragma once
// Grammar of `vel completions`.

#include <functional>

#include "vel/commands/completions/args.hpp"

namespace CLI {
class App;
}

namespace vel::commands::completions {

// Declares the arguments of `vel completions` on `command` (the app the root
// grammar created for it, about text included) and returns the reader that
// builds the parsed record after a successful parse.
std::function<CompletionsArgs()> declare(CLI::App& command);

}  // namespace vel::commands::completions

#pragma once
// Grammar of `vel board`.

#include <functional>

#include "vel/commands/board/args.hpp"

namespace CLI {
class App;
}

namespace vel::commands::board {

// Declares the subcommands and arguments of `vel board` on `group` (the app the
// root grammar created for the group, about text included) and returns the
// reader that builds the parsed record after a successful parse.
std::function<BoardCommand()> declare(CLI::App& group);

}  // namespace vel::commands::board

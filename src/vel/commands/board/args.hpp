#pragma once
// Argument records of the `board` command group.

#include <variant>

namespace vel::commands::board {

struct BoardListArgs {
  bool json = false;
};

// One board subcommand: list.
using BoardCommand = std::variant<BoardListArgs>;

}  // namespace vel::commands::board

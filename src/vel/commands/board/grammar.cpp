/*
 * Declares `vel board list` and its --json flag on the group's parser, and returns the reader that
 * builds the parsed command.
 */
#include "vel/commands/board/grammar.hpp"

#include <memory>

#include "vel/cli/options.hpp"

namespace vel::commands::board {
namespace {

namespace opt = vel::cli::opt;

}  // namespace

std::function<BoardCommand()> declare(CLI::App& group) {
  // Shared storage that the parser writes the flag into and the reader lambda later copies, kept
  // alive after declare returns.
  auto p = std::make_shared<BoardListArgs>();
  auto* list = opt::command(group, "list", "List agile boards");
  opt::flag(*list, "--json", p->json, "Emit JSON instead of a table");
  opt::Arms<BoardCommand> arms{{list, [p] { return BoardCommand{*p}; }}};
  return opt::group_reader<BoardCommand>(group, std::move(arms));
}

}  // namespace vel::commands::board

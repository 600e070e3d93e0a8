/*
 * Declares `vel search`: query takes one or more required words, --top is an optional u32 cap left
 * empty when absent, and --json picks JSON; the reader copies the shared record.
 */
#include "vel/commands/search/grammar.hpp"

#include <memory>

#include "vel/cli/options.hpp"

namespace vel::commands::search {
namespace {

namespace opt = vel::cli::opt;

}  // namespace

std::function<SearchArgs()> declare(CLI::App& command) {
  auto p = std::make_shared<SearchArgs>();
  opt::texts(command, "query", p->query, "Free-text search; joined with spaces if multiple words")
      ->required();
  opt::u32(command, "--top", p->top, "Maximum number of issues to return");
  opt::flag(command, "--json", p->json, "Emit JSON instead of a table");
  return [p] { return *p; };
}

}  // namespace vel::commands::search

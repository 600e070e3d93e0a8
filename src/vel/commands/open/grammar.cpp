/*
 * Declares the issue id and --browser on fields of one shared record; the returned reader copies
 * it, and its captured pointer keeps the record alive after declare returns.
 */
#include "vel/commands/open/grammar.hpp"

#include <memory>

#include "vel/cli/options.hpp"

namespace vel::commands::open {
namespace {

namespace opt = vel::cli::opt;

}  // namespace

std::function<OpenArgs()> declare(CLI::App& command) {
  auto p = std::make_shared<OpenArgs>();
  opt::required_text(command, "issue_id", p->issue_id, "");
  opt::flag(command, "--browser", p->browser,
            "Launch the platform's default browser instead of just printing the URL");
  return [p] { return *p; };
}

}  // namespace vel::commands::open

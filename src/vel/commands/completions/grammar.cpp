/*
 * Declares the one positional of `vel completions`, which maps the five shell names onto Shell
 * values, and returns a reader that copies the parsed record.
 */
#include "vel/commands/completions/grammar.hpp"

#include <memory>

#include "vel/cli/options.hpp"

namespace vel::commands::completions {
namespace {

namespace opt = vel::cli::opt;

}  // namespace

std::function<CompletionsArgs()> declare(CLI::App& command) {
  // Storage that the parser writes into and the reader copies, kept alive after declare returns.
  auto p = std::make_shared<CompletionsArgs>();
  opt::choice(command, "shell", p->shell,
              opt::Choices<Shell>{{"bash", Shell::bash},
                                  {"elvish", Shell::elvish},
                                  {"fish", Shell::fish},
                                  {"powershell", Shell::powershell},
                                  {"zsh", Shell::zsh}},
              "Shell to generate completions for")
      ->required()
      ->default_str("");
  return [p] { return *p; };
}

}  // namespace vel::commands::completions

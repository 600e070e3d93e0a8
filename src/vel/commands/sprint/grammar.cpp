#include "vel/commands/sprint/grammar.hpp"

#include "vel/cli/options.hpp"

namespace vel::commands::sprint {

std::function<SprintCommand()> declare(CLI::App& group) {
  (void)group;
  return [] { return SprintCommand{}; };
}

}  // namespace vel::commands::sprint

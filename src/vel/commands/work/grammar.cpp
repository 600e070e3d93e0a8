#include "vel/commands/work/grammar.hpp"

#include "vel/cli/options.hpp"

namespace vel::commands::work {

std::function<WorkCommand()> declare(CLI::App& group) {
  (void)group;
  return [] { return WorkCommand{}; };
}

}  // namespace vel::commands::work

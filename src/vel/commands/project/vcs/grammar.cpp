#include "vel/commands/project/vcs/grammar.hpp"

#include "vel/cli/options.hpp"

namespace vel::commands::project::vcs {

std::function<VcsCommand()> declare(CLI::App& group) {
  (void)group;
  return [] { return VcsCommand{}; };
}

}  // namespace vel::commands::project::vcs

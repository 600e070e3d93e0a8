#include "vel/commands/issue/grammar.hpp"

#include "vel/cli/options.hpp"

namespace vel::commands::issue {

std::function<IssueCommand()> declare(CLI::App& group) {
  (void)group;
  return [] { return IssueCommand{}; };
}

}  // namespace vel::commands::issue

#include "vel/commands/article/grammar.hpp"

#include "vel/cli/options.hpp"

namespace vel::commands::article {

std::function<ArticleCommand()> declare(CLI::App& group) {
  (void)group;
  return [] { return ArticleCommand{}; };
}

}  // namespace vel::commands::article

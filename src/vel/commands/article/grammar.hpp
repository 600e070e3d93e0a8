#pragma once
// Grammar of `vel article`.

#include <functional>

#include "vel/commands/article/args.hpp"

namespace CLI {
class App;
}

namespace vel::commands::article {

// Declares the subcommands and arguments of `vel article` on `group` (the app the
// root grammar created for the group, about text included) and returns the
// reader that builds the parsed record after a successful parse.
std::function<ArticleCommand()> declare(CLI::App& group);

}  // namespace vel::commands::article

/*
 * Dispatches a parsed `vel article` subcommand to its handler. The configuration is loaded and one
 * client is built before any handler runs, even for dry runs that make no request. Every handler
 * then receives that same client and the context.
 */
#include <variant>

#include "vel/commands/article/article.hpp"
#include "vel/overload.hpp"

namespace vel::commands::article {

void run(const ArticleCommand& command, Context& ctx) {
  const auto active = ctx.load_config();
  const auto client = ctx.client(active.config);
  std::visit(Overload{
                 [&](const ArticleListArgs& args) { list::run(args, *client, ctx); },
                 [&](const ArticleInspectArgs& args) { inspect::run(args, *client, ctx); },
                 [&](const ArticlePullArgs& args) { pull::run(args, *client, ctx); },
                 [&](const ArticlePushArgs& args) { push::run(args, *client, ctx); },
                 [&](const ArticleCreateArgs& args) { create::run(args, *client, ctx); },
                 [&](const ArticleDeleteArgs& args) { remove::run(args, *client, ctx); },
             },
             command);
}

}  // namespace vel::commands::article

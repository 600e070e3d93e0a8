#include <variant>

#include "vel/commands/article/article.hpp"

namespace vel::commands::article {

void run(const ArticleCommand& command, Context& ctx) {
  const auto active = ctx.load_config();
  const auto client = ctx.client(active.config);
  std::visit(
      [&](const auto& args) {
        using Args = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<Args, ArticleListArgs>) {
          list::run(args, *client, ctx);
        } else if constexpr (std::is_same_v<Args, ArticleInspectArgs>) {
          inspect::run(args, *client, ctx);
        } else if constexpr (std::is_same_v<Args, ArticlePullArgs>) {
          pull::run(args, *client, ctx);
        } else if constexpr (std::is_same_v<Args, ArticlePushArgs>) {
          push::run(args, *client, ctx);
        } else if constexpr (std::is_same_v<Args, ArticleCreateArgs>) {
          create::run(args, *client, ctx);
        } else {
          remove::run(args, *client, ctx);
        }
      },
      command);
}

}  // namespace vel::commands::article

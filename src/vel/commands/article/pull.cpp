// `vel article pull` and `vel article delete`.

#include <fmt/format.h>

#include <ostream>
#include <system_error>

#include "common/error.hpp"
#include "vel/commands/article/article.hpp"
#include "vel/commands/article/support.hpp"
#include "vel/presentation/confirm.hpp"
#include "velmora_client/api/articles.hpp"
#include "velmora_client/file_name.hpp"

namespace vel::commands::article {

namespace api = velmora_client::api;
using velmora_client::models::Article;

namespace pull {

// Falls back to the internal id when the tracker sent no readable id. The pull message, the
// default file name and the create command's message all name articles through this.
std::string display_id(const Article& article) {
  return article.id_readable.empty() ? article.id : article.id_readable;
}

// Builds "<display id>.md" and accepts it only if plain_file_name returns it unchanged. Any id
// that function would alter is refused with a hint to pass --out instead.
std::filesystem::path default_out_path(const Article& article) {
  const std::string name = display_id(article) + ".md";
  // The id comes from the tracker: it may only name a file in the current
  // directory, never a path elsewhere.
  if (velmora_client::plain_file_name(name) != name) {
    throw velmora::Error(fmt::format(
        "article id `{}` does not make a plain file name in the current directory; pass --out <path>",
        display_id(article)));
  }
  return std::filesystem::path(name);
}

// The article is fetched even in a dry run, so the dry-run line shows the real display id and
// default path. An explicit --out skips the file-name check in default_out_path.
void run(const ArticlePullArgs& args, const velmora_client::client::Client& client, Context& ctx) {
  const Article article = velmora::with_context(fmt::format("fetch article {}", args.article_id),
                                                [&] { return api::get_article(client, args.article_id); });
  const std::filesystem::path path = args.out ? *args.out : default_out_path(article);
  if (ctx.dry_run) {
    if (!ctx.quiet)
      ctx.out << fmt::format("DRY-RUN: would write article {} to {}\n", display_id(article), path.string());
    return;
  }
  // Anything at the path counts, a dangling link included: the user's file
  // is only replaced on request.
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is missing still counts as
  // existing. --overwrite lets replace_file write over whatever is there.
  if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec &&
      !args.overwrite) {
    throw velmora::Error(fmt::format("{} already exists; pass --overwrite to replace it", path.string()));
  }
  // The front matter is rebuilt from the fetched article and the body is its content, so the file
  // is exactly what a later push parses back.
  const std::string text =
      frontmatter::write(frontmatter::ArticleFrontmatter::from_article(article), article.content);
  replace_file(path, text, fmt::format("write {}", path.string()));
  if (!ctx.quiet) ctx.out << fmt::format("Pulled article {} to {}\n", display_id(article), path.string());
}

}  // namespace pull

namespace remove {

// The dry run returns before the prompt, so it never reads input. --yes skips the prompt. A
// refusal prints "Aborted." even under --quiet and returns without an error.
void run(const ArticleDeleteArgs& args, const velmora_client::client::Client& client, Context& ctx) {
  if (ctx.dry_run) {
    if (!ctx.quiet) ctx.out << fmt::format("DRY-RUN: would DELETE /api/articles/{}\n", args.article_id);
    return;
  }
  if (!args.yes &&
      !presentation::confirm(ctx.out, ctx.in, fmt::format("Delete article {}? [y/N] ", args.article_id))) {
    ctx.out << "Aborted.\n";
    return;
  }
  velmora::with_context(fmt::format("delete article {}", args.article_id),
                        [&] { api::delete_article(client, args.article_id); });
  if (!ctx.quiet) ctx.out << fmt::format("Deleted article {}.\n", args.article_id);
}

}  // namespace remove
}  // namespace vel::commands::article

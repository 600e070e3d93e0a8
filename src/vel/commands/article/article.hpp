#pragma once
// `vel article`: knowledge-base articles as local Markdown files with a YAML
// front matter (frontmatter.hpp): list, inspect, pull, push, create, delete.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vel/commands/article/args.hpp"
#include "vel/commands/article/frontmatter.hpp"
#include "vel/context.hpp"
#include "velmora_client/client.hpp"
#include "velmora_client/models/article.hpp"

namespace vel::commands::article {

// Loads the active configuration and runs the one subcommand. Every
// subcommand builds its client first, so a dry run too needs an instance.
void run(const ArticleCommand& command, Context& ctx);

namespace list {
void run(const ArticleListArgs& args, const velmora_client::client::Client& client, Context& ctx);
}  // namespace list

namespace inspect {
// The human view: head line, six field lines and the content (its first 20
// lines unless `full`).
std::string render(const velmora_client::models::Article& article, bool full);
void run(const ArticleInspectArgs& args, const velmora_client::client::Client& client, Context& ctx);
}  // namespace inspect

namespace pull {
// The readable id, or the internal id when the article has none.
std::string display_id(const velmora_client::models::Article& article);
// "<display id>.md" in the current directory. The id comes from the tracker,
// so it must make one plain file name; otherwise the user is told to pass
// --out.
std::filesystem::path default_out_path(const velmora_client::models::Article& article);
void run(const ArticlePullArgs& args, const velmora_client::client::Client& client, Context& ctx);
}  // namespace pull

namespace push {
// Replaces the file with `text` ("rewrite {path}" on failure).
void write_back(const std::filesystem::path& path, std::string_view text);
void run(const ArticlePushArgs& args, const velmora_client::client::Client& client, Context& ctx);
}  // namespace push

namespace create {
using frontmatter::ArticleFrontmatter;
// --project, else the front matter's project; the first non-empty wins.
std::string resolve_project(const ArticleCreateArgs& args, const std::optional<ArticleFrontmatter>& fm);
// --parent, else the front matter's parent; none when both are empty.
std::optional<std::string> resolve_parent(const ArticleCreateArgs& args,
                                          const std::optional<ArticleFrontmatter>& fm);
// --summary, else the front matter's summary (the first that is not blank),
// else the first "# Heading" among the body's first 50 lines.
std::string resolve_summary(const ArticleCreateArgs& args, const std::optional<ArticleFrontmatter>& fm,
                            std::string_view body);
void write_back(const std::filesystem::path& path, std::string_view text);
void run(const ArticleCreateArgs& args, const velmora_client::client::Client& client, Context& ctx);
}  // namespace create

namespace remove {
void run(const ArticleDeleteArgs& args, const velmora_client::client::Client& client, Context& ctx);
}  // namespace remove

}  // namespace vel::commands::article

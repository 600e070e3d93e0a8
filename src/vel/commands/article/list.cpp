// `vel article list` and `vel article inspect`: read only; they ignore the
// run flags.

#include <fmt/format.h>

#include <ostream>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "vel/commands/article/article.hpp"
#include "vel/commands/article/support.hpp"
#include "vel/presentation/table.hpp"
#include "velmora_client/api/articles.hpp"
#include "velmora_client/output.hpp"

namespace vel::commands::article {

namespace api = velmora_client::api;
using velmora_client::models::Article;

namespace list {

// The fetch runs under the "list articles" context so any failure carries that label; the project,
// query and limit pass through as typed.
void run(const ArticleListArgs& args, const velmora_client::client::Client& client, Context& ctx) {
  const auto articles = velmora::with_context(
      "list articles", [&] { return api::list_articles(client, args.project, args.query, args.top); });
  if (args.json) {
    // JSON mode prints every fetched article, even an empty list; the "No articles." line is only
    // for the table view.
    print_json(ctx.out, velmora::codec::encode(articles));
    return;
  }
  if (articles.empty()) {
    ctx.out << "No articles.\n";
    return;
  }
  // Five columns, one row per article, in the order returned.
  presentation::Table table{{"ID", "SUMMARY", "PROJECT", "PARENT", "UPDATED"}, {}};
  for (const auto& article : articles) {
    std::string parent;
    if (article.parent_article) {
      // A parent is shown by its readable id when it has one, else by its internal id; no parent
      // leaves the cell empty.
      parent = article.parent_article->id_readable.empty() ? article.parent_article->id
                                                           : article.parent_article->id_readable;
    }
    table.rows.push_back({pull::display_id(article), article.summary,
                          article.project ? article.project->short_name : std::string(), parent,
                          velmora_client::output::format_millis(article.updated)});
  }
  presentation::print_table(ctx.out, table);
}

}  // namespace list

namespace inspect {
namespace {

// Lines of content shown by inspect unless --full is given.
constexpr std::size_t kPreviewLines = 20;

void print_field(std::string& out, std::string_view label, std::string_view value) {
  // The label and its colon are left-aligned in 12 columns, so "Project:" becomes "  Project:
  // DOC". An empty value prints as "N/A".
  out += fmt::format("  {:<12} {}\n", fmt::format("{}:", label), value.empty() ? "N/A" : value);
}

}  // namespace

std::string render(const Article& article, bool full) {
  std::string out = fmt::format("{}: {}\n", pull::display_id(article), article.summary);
  out += "\nFields:\n";

  std::string project;
  if (article.project) {
    // "Docs (DOC)" when the project has a name, else just the short name; with no project the
    // field shows N/A.
    project = article.project->name.empty()
                  ? article.project->short_name
                  : fmt::format("{} ({})", article.project->name, article.project->short_name);
  }
  std::string parent;
  if (article.parent_article) {
    const auto& ref = *article.parent_article;
    parent = ref.id_readable.empty() ? ref.id : ref.id_readable;
    // The parent's summary, when present, follows its id in parentheses.
    if (!ref.summary.empty()) parent += fmt::format(" ({})", ref.summary);
  }
  std::string tags;
  for (const auto& tag : article.tags) {
    if (!tags.empty()) tags += ", ";
    tags += tag.name;
  }
  print_field(out, "Project", project);
  print_field(out, "Parent", parent);
  print_field(out, "Updated", velmora_client::output::format_millis(article.updated));
  print_field(out, "Created", velmora_client::output::format_millis(article.created));
  print_field(out, "Tags", tags);
  print_field(out, "Internal ID", article.id);

  out += "\nContent:\n";
  if (article.content.empty()) {
    out += "  (empty)\n";
    return out;
  }
  // Content is split on line feeds, dropping a carriage return just before each one. For
  // "a\r\nb\n" the lines are "a" and "b"; a trailing line feed adds no empty line.
  std::vector<std::string_view> lines;
  std::string_view rest = article.content;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
  }
  // The preview is cut only when not full and the content has more than 20 lines. For 25 lines, 20
  // are printed followed by "... (5 more lines".
  const bool cut = !full && lines.size() > kPreviewLines;
  const std::size_t shown = cut ? kPreviewLines : lines.size();
  for (std::size_t i = 0; i < shown; ++i) out += fmt::format("  {}\n", lines[i]);
  if (cut) {
    out += fmt::format("  ... ({} more lines, pass --full or `vel article pull` to read the rest)\n",
                       lines.size() - kPreviewLines);
  }
  return out;
}

void run(const ArticleInspectArgs& args, const velmora_client::client::Client& client, Context& ctx) {
  // The context names the requested id, so a failed lookup says which article it was.
  const Article article = velmora::with_context(fmt::format("inspect article {}", args.article_id),
                                                [&] { return api::get_article(client, args.article_id); });
  if (args.json) {
    print_json(ctx.out, velmora::codec::encode(article));
    return;
  }
  ctx.out << render(article, args.full);
}

}  // namespace inspect
}  // namespace vel::commands::article

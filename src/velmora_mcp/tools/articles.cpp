/*
 * Turns each knowledge-base article tool call into one client call through ctx.client, and renders
 * the result as JSON text with util::json. It passes kArticleLists so that every article result is
 * shaped the same way. The tools that create, update or delete first tell the context what they
 * are about to change, before the request goes out. tools() pairs each body with its name,
 * description and argument record.
 */
#include "velmora_mcp/tools/articles.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/text.hpp"

#include "velmora_client/api/articles.hpp"
#include "velmora_mcp/tools/util.hpp"

namespace velmora_mcp::tools::articles {

namespace api = velmora_client::api;

namespace {
// An article shows its tags as the tracker lists them.
const cut::Reads kArticleLists{.shown = {"tags"}};
}  // namespace

std::string list_articles(const ToolContext& ctx, ListArticlesArgs args) {
  // The filters and the limit are passed on as they arrived, each possibly empty. The cut::Rows
  // value, which names the list "articles", is what sets this tool apart from the single-article
  // tools, which pass std::nullopt there.
  return util::json(api::list_articles(*ctx.client, args.project_short_name, args.query, args.top),
                    cut::Rows{"", std::nullopt, "articles"}, kArticleLists);
}

std::string get_article(const ToolContext& ctx, ArticleIdArgs args) {
  return util::json(api::get_article(*ctx.client, args.id), std::nullopt, kArticleLists);
}

std::string create_article(const ToolContext& ctx, CreateArticleArgs args) {
  // The new article has no ID before the tracker answers, so it is first named by its summary and
  // project through noting. If the tracker's echo is never read, the call can still name what it
  // made.
  ctx.noting(fmt::format("article \"{}\" in project {}", velmora::text::client_text_shown(args.summary),
                         velmora::text::client_text_shown(args.project_short_name)));
  // Absent content is sent as an empty string, while the parent ID stays optional.
  auto article = api::create_article(*ctx.client, args.project_short_name, args.summary,
                                     args.content.value_or(""), args.parent_id);
  // Once created, the name is replaced with the readable ID, or with the database ID when the
  // readable one comes back empty.
  ctx.noted("article " + (article.id_readable.empty() ? article.id : article.id_readable));
  return util::json(article, std::nullopt, kArticleLists);
}

std::string update_article(const ToolContext& ctx, UpdateArticleArgs args) {
  // The ID is known beforehand, so the change is noted directly, before the request goes out.
  ctx.noted(fmt::format("article {}", velmora::text::client_text_shown(args.id)));
  auto article = api::update_article(*ctx.client, args.id, args.summary, args.content);
  return util::json(article, std::nullopt, kArticleLists);
}

std::string delete_article(const ToolContext& ctx, ArticleIdArgs args) {
  ctx.noted(fmt::format("article {}", velmora::text::client_text_shown(args.id)));
  api::delete_article(*ctx.client, args.id);
  // The result is built here rather than taken from the tracker, naming the ID as the caller gave
  // it, readable or database.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ok"] = true;
  out["deleted_article_id"] = args.id;
  return util::json(out);
}

// The order here is the order these tools take within the catalogue.
std::vector<Tool> tools() {
  return {
      make_tool<ListArticlesArgs>(
          "list_articles",
          "List knowledge base articles, optionally filtered by project short name and/or a search query.",
          &list_articles),
      make_tool<ArticleIdArgs>(
          "get_article", "Get a single knowledge base article by ID, including its content.", &get_article),
      make_tool<CreateArticleArgs>(
          "create_article",
          "Create a new knowledge base article. Requires the project short name and a "
          "summary; content and a parent article ID are optional.",
          &create_article),
      make_tool<UpdateArticleArgs>("update_article", "Update an existing article's summary and/or content.",
                                   &update_article),
      make_tool<ArticleIdArgs>("delete_article", "Delete a knowledge base article by ID.", &delete_article),
  };
}

}  // namespace velmora_mcp::tools::articles

/*
 * Declares the argument record of each article tool and the tool bodies that take them. Each
 * record names itself with type_name and describes its JSON arguments through fields(). fields()
 * ties each name to a member and a description and, for strings, to a length bound from
 * bounds.hpp. log_parts() picks what of a call is logged. ArticleIdArgs is shared by get_article
 * and delete_article.
 */
#pragma once
// The knowledge-base article tools: their argument records, bodies and rows.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velmora_mcp/tools/args.hpp"
#include "velmora_mcp/tools/bounds.hpp"
#include "velmora_mcp/tools/tool.hpp"

namespace velmora_mcp::tools::articles {

// Every member is optional, so an empty argument object lists articles with no filter and no limit
// passed on.
struct ListArticlesArgs {
  std::optional<std::string> project_short_name;
  std::optional<std::string> query;
  // top has no length bound, only the range of an unsigned 32-bit number.
  std::optional<std::uint32_t> top;

  static constexpr std::string_view type_name = "velmora_mcp::tools::articles::ListArticlesArgs";
  static constexpr auto fields() {
    using R = ListArticlesArgs;
    return std::tuple{
        args::field("project_short_name", &R::project_short_name,
                    "Optional project short name to filter by (e.g. `PROJ`).", bounds::kName),
        args::field("query", &R::query, "Optional YouTrack search query to filter articles.", bounds::kQuery),
        args::field("top", &R::top, "Maximum number of articles to return."),
    };
  }
  // All three filters are logged with their values, each possibly absent.
  static constexpr auto log_parts() {
    using R = ListArticlesArgs;
    return std::tuple{args::log_value("project", &R::project_short_name), args::log_value("query", &R::query),
                      args::log_value("top", &R::top)};
  }
};

// The ID may be readable or a database ID. Its bound, kIdentifier, is 256 characters.
struct ArticleIdArgs {
  std::string id;

  static constexpr std::string_view type_name = "velmora_mcp::tools::articles::ArticleIdArgs";
  static constexpr auto fields() {
    return std::tuple{args::field("id", &ArticleIdArgs::id,
                                  "Article ID, either the readable ID (e.g. `PROJ-A-1`) or the database ID.",
                                  bounds::kIdentifier)};
  }
  static constexpr auto log_parts() { return std::tuple{args::log_value("article_id", &ArticleIdArgs::id)}; }
};

// project_short_name and summary are plain strings rather than optional ones, matching the tool
// description that requires them, while content and parent_id may be left out.
struct CreateArticleArgs {
  std::string project_short_name;
  std::string summary;
  // Content is Markdown of up to 2 Mi characters (kLongText), and the summary may run up to 64 Ki
  // characters (kSummary).
  std::optional<std::string> content;
  std::optional<std::string> parent_id;

  static constexpr std::string_view type_name = "velmora_mcp::tools::articles::CreateArticleArgs";
  static constexpr auto fields() {
    using R = CreateArticleArgs;
    return std::tuple{
        args::field("project_short_name", &R::project_short_name,
                    "Project short name the article belongs to (e.g. `PROJ`).", bounds::kName),
        args::field("summary", &R::summary, "Article summary (title).", bounds::kSummary),
        args::field("content", &R::content, "Article content (Markdown).", bounds::kLongText),
        args::field("parent_id", &R::parent_id, "Optional parent article ID to nest this article under.",
                    bounds::kIdentifier),
    };
  }
  // The content is logged only as present or not, and the summary not at all, so article text
  // stays out of the log while the project and parent ID are kept.
  static constexpr auto log_parts() {
    using R = CreateArticleArgs;
    return std::tuple{args::log_value("project", &R::project_short_name),
                      args::log_value("parent_id", &R::parent_id),
                      args::log_present("has_content", &R::content)};
  }
};

// Only the ID is required. A summary or content left out reaches the client as an empty optional,
// so an update can change either field alone.
struct UpdateArticleArgs {
  std::string id;
  std::optional<std::string> summary;
  std::optional<std::string> content;

  static constexpr std::string_view type_name = "velmora_mcp::tools::articles::UpdateArticleArgs";
  static constexpr auto fields() {
    using R = UpdateArticleArgs;
    return std::tuple{
        args::field("id", &R::id, "Article ID, either the readable ID or the database ID.",
                    bounds::kIdentifier),
        args::field("summary", &R::summary, "New summary (title).", bounds::kSummary),
        args::field("content", &R::content, "New content (Markdown).", bounds::kLongText),
    };
  }
  // As with creation, only the presence of new text is logged, never the text itself.
  static constexpr auto log_parts() {
    using R = UpdateArticleArgs;
    return std::tuple{args::log_value("article_id", &R::id), args::log_present("has_summary", &R::summary),
                      args::log_present("has_content", &R::content)};
  }
};

// Each body takes the context for its client and its change notes, and returns the JSON text of
// its result.
std::string list_articles(const ToolContext& ctx, ListArticlesArgs args);
std::string get_article(const ToolContext& ctx, ArticleIdArgs args);
std::string create_article(const ToolContext& ctx, CreateArticleArgs args);
std::string update_article(const ToolContext& ctx, UpdateArticleArgs args);
std::string delete_article(const ToolContext& ctx, ArticleIdArgs args);

// The article tools, in catalogue order.
std::vector<Tool> tools();

}  // namespace velmora_mcp::tools::articles

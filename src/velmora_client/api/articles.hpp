#pragma once
// Knowledge-base articles: list, read, create, update, delete.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_client/client.hpp"
#include "velmora_client/models/article.hpp"

namespace velmora_client::api {

// Listing leaves out content, created, hasChildren, tags, visibility and
// reporter; the other operations read the whole article.
inline constexpr std::string_view kArticleListFields =
    "id,idReadable,summary,updated,parentArticle(id,idReadable,summary),project(id,shortName,name)";
inline constexpr std::string_view kArticleFields =
    "id,idReadable,summary,content,updated,created,hasChildren,parentArticle(id,idReadable,summary),"
    "project(id,shortName,name),tags(id,name),visibility,reporter(login,fullName)";

// The `query=` text of a listing: "project: {P} q", "project: {P}" (no query
// or a blank one), the query unchanged (no project), or "". Throws
// ApiError::Invalid when the short name holds '{' or '}'.
std::string article_query(const std::optional<std::string>& project, const std::optional<std::string>& query);

// With `top`: one request of at most `top` articles, as the tracker answers.
// Without: every article, page by page.
std::vector<models::Article> list_articles(const client::Client& client,
                                           const std::optional<std::string>& project,
                                           const std::optional<std::string>& query,
                                           std::optional<std::uint32_t> top);

// `article_id`: the readable id (PROJ-A-1) or the database id.
models::Article get_article(const client::Client& client, std::string_view article_id);

// Sends the given texts only; ApiError::Invalid "nothing to update: pass at
// least one of summary, content" when neither is given.
models::Article update_article(const client::Client& client, std::string_view article_id,
                               const std::optional<std::string>& summary,
                               const std::optional<std::string>& content);

// Creates an article in the project, under the parent when one is given and
// not empty. Blank project or summary fail with ApiError::Invalid first.
models::Article create_article(const client::Client& client, std::string_view project,
                               std::string_view summary, std::string_view content,
                               const std::optional<std::string>& parent_id);

void delete_article(const client::Client& client, std::string_view article_id);

}  // namespace velmora_client::api

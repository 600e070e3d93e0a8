/*
 * Lists, reads, creates, updates and deletes articles through the client's JSON calls. Listing
 * builds one search text from an optional project and query, then either pages through every match
 * or asks once for the first `top`. Writes build their bodies with object_of from optional
 * members. Creation first checks its texts and then turns the project short name into an id.
 */
#include "velmora_client/api/articles.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/json_object.hpp"
#include "common/text.hpp"
#include "velmora_client/api/errors.hpp"
#include "velmora_client/api/paging.hpp"
#include "velmora_client/api/path.hpp"
#include "velmora_client/api/projects.hpp"
#include "velmora_client/query.hpp"

namespace velmora_client::api {

namespace {

std::string article_path(std::string_view article_id) {
  return fmt::format("/api/articles/{}?fields={}", encode_path_segment(article_id), kArticleFields);
}

}  // namespace

std::string article_query(const std::optional<std::string>& project,
                          const std::optional<std::string>& query) {
  // Without a project the query is used as is, and no query gives an empty text, which
  // list_articles leaves out of the path.
  if (!project) return query.value_or("");
  // The short name goes between braces in the search text, so a name that is_command_safe_name
  // rejects is refused.
  if (!query::is_command_safe_name(*project))
    throw ApiError::invalid(fmt::format("project short name `{}` may not contain '{{' or '}}'", *project));
  // Example: project "WEB" with no query or a blank one gives "project: {WEB}"; with the query
  // "tag: x" it gives "project: {WEB} tag: x".
  if (!query || velmora::text::trim(*query).empty()) return fmt::format("project: {{{}}}", *project);
  return fmt::format("project: {{{}}} {}", *project, *query);
}

std::vector<models::Article> list_articles(const client::Client& client,
                                           const std::optional<std::string>& project,
                                           const std::optional<std::string>& query,
                                           std::optional<std::uint32_t> top) {
  std::string path = fmt::format("/api/articles?fields={}", kArticleListFields);
  const std::string text = article_query(project, query);
  // The search text carries blanks, colons and braces, so it is encoded as a query value.
  if (!text.empty()) path += "&query=" + encode_query_value(text);
  // Without top every page is fetched; with top a single request asks for $top results and no
  // further pages are read.
  if (!top) return fetch_all_pages<models::Article>(client, path);
  path += fmt::format("&$top={}", *top);
  return client_call([&] { return client.get_json<std::vector<models::Article>>(path); });
}

models::Article get_article(const client::Client& client, std::string_view article_id) {
  const std::string path = article_path(article_id);
  return client_call([&] { return client.get_json<models::Article>(path); });
}

models::Article update_article(const client::Client& client, std::string_view article_id,
                               const std::optional<std::string>& summary,
                               const std::optional<std::string>& content) {
  // The request is refused only when both are absent; an empty string still counts as given.
  if (!summary && !content)
    throw ApiError::invalid("nothing to update: pass at least one of summary, content");
  const std::string path = article_path(article_id);
  // Built from its members at once: one added past the object's room would
  // copy the others, the client's texts among them.
  const nlohmann::ordered_json body = velmora::codec::object_of({
      {"summary", velmora::codec::if_set(summary)},
      {"content", velmora::codec::if_set(content)},
  });
  // The body is built from the two optionals through if_set, matching the check above that at
  // least one was given.
  return client_call([&] { return client.post_json<models::Article>(path, body); });
}

models::Article create_article(const client::Client& client, std::string_view project,
                               std::string_view summary, std::string_view content,
                               const std::optional<std::string>& parent_id) {
  // Project and summary must be non-blank, while content may be empty.
  if (velmora::text::trim(project).empty()) throw ApiError::invalid("project short name is required");
  if (velmora::text::trim(summary).empty()) throw ApiError::invalid("article summary is required");
  // Resolving the project costs a request, so it runs only after both checks pass.
  const std::string project_id = resolve_project_id(client, project);
  // Built from its members at once: one added past the object's room would
  // copy the others, the client's texts among them.
  const nlohmann::ordered_json body = velmora::codec::object_of({
      {"project", nlohmann::ordered_json{{"id", project_id}}},
      {"summary", summary},
      {"content", content},
      {"parentArticle", parent_id && !parent_id->empty()
                            ? std::optional(nlohmann::ordered_json{{"id", *parent_id}})
                            : std::nullopt},
  });
  // An empty parent id is treated like none, so the article is created without a parentArticle
  // member.
  const std::string path = fmt::format("/api/articles?fields={}", kArticleFields);
  return client_call([&] { return client.post_json<models::Article>(path, body); });
}

void delete_article(const client::Client& client, std::string_view article_id) {
  const std::string path = fmt::format("/api/articles/{}", encode_path_segment(article_id));
  // The delete path carries no fields query, since nothing is read back.
  client_call([&] { client.delete_ignore(path); });
}

}  // namespace velmora_client::api

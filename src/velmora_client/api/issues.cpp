/*
 * Issue search, creation, update and deletion against the tracker's /api/issues endpoints. All
 * three searches build their path with search_path and then run enrich_with_sprints. That function
 * makes one sprint request per issue and records each failure in IssueSearch::unread_sprints
 * instead of throwing. fetch_issues delegates to fetch_issues_all, which enriches only the issues
 * each page adds. create_issue checks its inputs and resolves the project id before it builds the
 * body, so an invalid request never reaches the issues endpoint.
 */
#include "velmora_client/api/issues.hpp"

#include <span>
#include <utility>

#include <fmt/format.h>

#include "common/json_object.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "velmora_client/api/errors.hpp"
#include "velmora_client/api/paging.hpp"
#include "velmora_client/api/path.hpp"
#include "velmora_client/api/projects.hpp"

namespace velmora_client::api {

namespace {

constexpr std::string_view kLogTarget = "velmora_client::api";

std::string search_path(std::string_view query) {
  // The whole query is encoded as one value, so spaces, '#' or '&' in a search do not break the
  // parameters.
  return fmt::format("/api/issues?fields={}&query={}", kIssueSearchFields, encode_query_value(query));
}

// Reads the sprints (id and name) of each issue; a failure is logged, noted
// in `unread` and the issue kept as it is.
void enrich_with_sprints(const client::Client& client, std::span<models::Issue> issues,
                         std::vector<SkippedIssue>& unread) {
  // This makes one request per issue, in order, so a page of 100 issues costs 100 sprint reads
  // after the search itself.
  for (auto& issue : issues) {
    // The lambda captures the loop's `issue` by reference, so the log line and the SkippedIssue
    // name the issue being read.
    auto skip = [&](const std::exception& e) {
      velmora::log::warn(kLogTarget, "could not fetch sprints for issue; continuing",
                         {{"issue", issue.id_readable}, {"error", velmora::message_of(e)}});
      unread.push_back({issue.id_readable, std::string(velmora::message_of(e))});
    };
    // On failure issue.sprints is not assigned and keeps what the search gave it. Exceptions other
    // than the two caught here still propagate and end the search.
    try {
      issue.sprints = fetch_all_pages<models::Sprint>(
          client,
          fmt::format("/api/issues/{}/sprints?fields=id,name", encode_path_segment(issue.id_readable)));
    } catch (const client::ClientError& e) {
      skip(e);
    } catch (const ApiError& e) {
      // An id that cannot stand in a path ("." or "..") is skipped the same way.
      skip(e);
    }
  }
}

}  // namespace

IssueSearch fetch_issues(const client::Client& client, std::string_view query) {
  // fetch_issues is fetch_issues_all with kPageSize, so it logs, deduplicates and enriches in the
  // same way.
  return fetch_issues_all(client, query, static_cast<std::uint32_t>(kPageSize));
}

IssueSearch fetch_issues_page(const client::Client& client, std::string_view query,
                              std::optional<std::uint32_t> top, std::optional<std::uint32_t> skip) {
  std::string path = search_path(query);
  // Each parameter is added only when given: top=50 with no skip asks for the first 50, and
  // without top the tracker picks the page size.
  if (top) path += fmt::format("&$top={}", *top);
  if (skip) path += fmt::format("&$skip={}", *skip);
  IssueSearch search;
  // This single page is not deduplicated, and every issue it returned gets a sprint read.
  search.issues = client_call([&] { return client.get_json<std::vector<models::Issue>>(path); });
  enrich_with_sprints(client, search.issues, search.unread_sprints);
  return search;
}

IssueSearch fetch_issues_all(const client::Client& client, std::string_view query, std::uint32_t page_size) {
  const std::string path = search_path(query);
  IssueSearch result;
  // Sprints are read for the issues a page adds, so an issue seen twice
  // costs one sprint read.
  auto each_page = [&](std::span<models::Issue> added, const PageRead& page) {
    velmora::log::info(kLogTarget, "fetched issue page",
                       {{"skip", static_cast<std::uint64_t>(page.skip)},
                        {"page_size", static_cast<std::uint64_t>(page_size)},
                        {"page_len", static_cast<std::uint64_t>(page.received)}});
    // `added` holds only the issues new to the result on this page, so a page whose issues were
    // all seen before causes no sprint reads.
    enrich_with_sprints(client, added, result.unread_sprints);
  };
  result.issues =
      read_pages<models::Issue>(tracker_pages<models::Issue>(client, path),
                                PagePlan{.page_size = page_size, .list = list_name(path)}, each_page);
  velmora::log::info(kLogTarget, "issue search complete",
                     {{"total", static_cast<std::uint64_t>(result.issues.size())}});
  return result;
}

std::string unread_sprints_warning(const SkippedIssue& skipped) {
  return fmt::format("could not fetch sprints for {}; listed without sprints: {}", skipped.issue,
                     skipped.error);
}

// This asks for more sprint fields than enrich_with_sprints, which reads only id and name.
std::vector<models::Sprint> list_issue_sprints(const client::Client& client, std::string_view issue_id) {
  const std::string path = fmt::format(
      "/api/issues/{}/sprints?fields=id,name,isCurrent,start,finish,archived", encode_path_segment(issue_id));
  return fetch_all_pages<models::Sprint>(client, path);
}

std::vector<nlohmann::ordered_json> build_create_custom_fields(const CreateIssueRequest& request) {
  std::vector<nlohmann::ordered_json> fields;
  if (request.issue_type) {
    // The value is trimmed before the empty check, so an issue type of "  " adds nothing, while "
    // Bug " is sent as "Bug".
    const std::string type(velmora::text::trim(*request.issue_type));
    if (!type.empty()) {
      nlohmann::ordered_json entry;
      entry["name"] = "Type";
      entry["$type"] = "SingleEnumIssueCustomField";
      // The braced pair forms the JSON object {"name": type}, not an array, because the inner
      // element is a two-item list with a string key.
      entry["value"] = {{"name", type}};
      fields.push_back(std::move(entry));
    }
  }
  if (request.assignee) {
    const std::string login(velmora::text::trim(*request.assignee));
    if (!login.empty()) {
      nlohmann::ordered_json entry;
      entry["name"] = "Assignee";
      entry["$type"] = "SingleUserIssueCustomField";
      entry["value"] = {{"login", login}};
      fields.push_back(std::move(entry));
    }
  }
  return fields;
}

models::Issue create_issue(const client::Client& client, const CreateIssueRequest& request) {
  // The summary is checked before the project name, so a request missing both reports "summary is
  // required". Neither check calls the tracker, and the summary is sent untrimmed.
  if (velmora::text::trim(request.summary).empty()) throw ApiError::invalid("summary is required");
  if (velmora::text::trim(request.project_short_name).empty()) {
    throw ApiError::invalid("project short name is required");
  }
  // The project is looked up before the body is built; a failed lookup throws and nothing is
  // created.
  const std::string project_id = resolve_project_id(client, request.project_short_name);

  // The entries are moved into the body, because custom_fields is not used after it is built.
  auto custom_fields = build_create_custom_fields(request);
  // Built from its members at once: one added past the object's room would
  // copy the others, the client's texts among them.
  const nlohmann::ordered_json body = velmora::codec::object_of({
      {"project", nlohmann::ordered_json{{"id", project_id}}},
      {"summary", request.summary},
      {"description", velmora::codec::if_not_empty(request.description)},
      {"customFields", velmora::codec::if_not_empty(std::move(custom_fields))},
  });

  const std::string path = fmt::format("/api/issues?fields={}", kIssueFields);
  return client_call([&] { return client.post_json<models::Issue>(path, body); });
}

models::Issue update_issue(const client::Client& client, std::string_view issue_id,
                           const std::optional<std::string>& summary,
                           const std::optional<std::string>& description) {
  // update_issue does no checks: an empty summary string is sent as given, while an absent one is
  // left out of the body.
  const std::string path =
      fmt::format("/api/issues/{}?fields={}", encode_path_segment(issue_id), kIssueFields);
  // Built from its members at once: one added past the object's room would
  // copy the others, the client's texts among them.
  const auto body = velmora::codec::object_of({
      {"summary", velmora::codec::if_set(summary)},
      {"description", velmora::codec::if_set(description)},
  });
  return client_call([&] { return client.post_json<models::Issue>(path, body); });
}

void delete_issue(const client::Client& client, std::string_view issue_id) {
  const std::string path = fmt::format("/api/issues/{}", encode_path_segment(issue_id));
  // The issue id is path-encoded, as it is in the other paths here, so an id with '/' or '?' stays
  // one segment.
  client_call([&] { client.delete_ignore(path); });
}

}  // namespace velmora_client::api

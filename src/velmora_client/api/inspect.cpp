/*
 * Gathers one issue's inspection and reads its activity stream. inspect_issue reads the issue
 * itself through client_call, so a failure there is thrown. It then reads comments, work items and
 * sprints through best_effort, which turns an ApiError into a warning and leaves that list empty.
 * Links are read last as raw JSON slots and decoded one at a time, so a slot that does not decode
 * costs only that slot. list_issue_activities builds one query path and leaves the paging and the
 * limit to read_pages.
 */
#include "velmora_client/api/inspect.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/codec.hpp"
#include "velmora_client/api/issues.hpp"
#include "velmora_client/api/paging.hpp"
#include "velmora_client/api/path.hpp"
#include "velmora_client/models/link.hpp"

namespace velmora_client::api {

namespace {

// kInspectIssueFields differs from the search's kIssueSearchFields: it adds description and
// `minutes` in custom-field values, and it omits assignee.
constexpr const char* kInspectIssueFields =
    "idReadable,summary,description,customFields(name,value(login,fullName,presentation,name,minutes))";
constexpr const char* kActivityFields =
    "id,timestamp,author(login,fullName),category(id),field(name,customField(name)),"
    "added(name,id,localizedName,shortName,text),removed(name,id,localizedName,shortName,text)";
constexpr const char* kLinkFields =
    "direction,linkType(name,localizedName,sourceToTarget,targetToSource,directed),"
    "issues(idReadable,summary,resolved)";

// Runs a side read; a failure becomes the warning "<part>: <message>".
template <class T, class F>
void best_effort(std::vector<std::string>& warnings, std::string_view part, T& into, F&& read) {
  // Only ApiError is caught; any other exception thrown by `read` propagates and ends the whole
  // inspection.
  try {
    into = read();
  } catch (const ApiError& e) {
    warnings.push_back(fmt::format("{}: {}", part, e.message()));
  }
}

}  // namespace

// The tracker's category of a move to another project is `ProjectCategory`.
const std::vector<std::string> kDefaultActivityCategories = {
    "IssueCreatedCategory", "CustomFieldCategory", "SummaryCategory",  "DescriptionCategory",
    "ProjectCategory",      "CommentsCategory",    "LinksCategory",    "TagsCategory",
    "SprintCategory",       "AttachmentsCategory", "WorkItemCategory",
};

models::IssueInspect inspect_issue(const client::Client& client, std::string_view issue_id) {
  const std::string id = encode_path_segment(issue_id);
  models::IssueInspect out;
  // The issue read is not wrapped by best_effort: if it fails, the error is thrown and no side
  // read is made.
  out.issue = client_call([&] {
    return client.get_json<models::Issue>(fmt::format("/api/issues/{}?fields={}", id, kInspectIssueFields));
  });

  best_effort(out.warnings, "comments", out.comments, [&] {
    return fetch_all_pages<models::IssueComment>(
        client,
        fmt::format("/api/issues/{}/comments?fields=id,created,updated,text,author(login,fullName)", id));
  });
  best_effort(out.warnings, "work items", out.work_items, [&] {
    return fetch_all_pages<models::WorkItem>(
        client,
        fmt::format("/api/issues/{}/timeTracking/workItems?fields=date,duration(minutes,presentation),"
                    "author(login,fullName),text",
                    id));
  });
  // This passes the raw issue_id, not `id`, because list_issue_sprints encodes the id itself;
  // passing `id` would encode it twice, turning a '%' into "%25".
  best_effort(out.warnings, "sprints", out.sprints, [&] { return list_issue_sprints(client, issue_id); });

  // Slots are fetched as plain JSON and decoded below one by one, so one malformed entry is
  // skipped with its index, not the whole list.
  std::vector<models::Json> slots;
  try {
    slots =
        fetch_all_pages<models::Json>(client, fmt::format("/api/issues/{}/links?fields={}", id, kLinkFields));
  } catch (const ApiError& e) {
    out.warnings.push_back(fmt::format("links: {}", e.message()));
    // Returning here is sound only because links are the last part read; anything added after this
    // block would be skipped when links fail.
    return out;
  }
  for (std::size_t i = 0; i < slots.size(); ++i) {
    models::IssueLink link;
    try {
      link = velmora::codec::decode_value<models::IssueLink>(slots[i]);
    } catch (const velmora::codec::DecodeError& e) {
      out.warnings.push_back(fmt::format("links: skipped entry {}: {}", i, e.message()));
      continue;
    }
    // The tracker documents the link type as nullable; such a slot names no
    // type or verb to show. Only one that links issues hides something.
    if (!link.link_type) {
      if (!link.issues.empty())
        out.warnings.push_back(fmt::format("links: skipped entry {}: link type is null", i));
      continue;
    }
    // A slot without a direction is treated as OUTWARD before its verb is resolved, the same
    // default list_issue_links reports.
    if (!link.direction) link.direction = "OUTWARD";
    link.verb = link.resolve_verb();
    out.links.push_back(std::move(link));
  }
  return out;
}

std::vector<models::Activity> list_issue_activities(const client::Client& client, std::string_view issue_id,
                                                    const std::vector<std::string>& categories,
                                                    std::optional<std::int64_t> start,
                                                    std::optional<std::int64_t> end, std::size_t limit) {
  std::string base =
      fmt::format("/api/issues/{}/activities?fields={}", encode_path_segment(issue_id), kActivityFields);
  // The categories are joined with commas and encoded as one query value, e.g.
  // {"SummaryCategory","TagsCategory"} becomes one `categories` parameter. An empty list adds
  // none, which gives a request the tracker refuses, per the note on kDefaultActivityCategories.
  if (!categories.empty())
    base += "&categories=" + encode_query_value(fmt::format("{}", fmt::join(categories, ",")));
  // start and end are added only when set and are sent as given, without checking that start is
  // not after end.
  if (start) base += fmt::format("&start={}", *start);
  if (end) base += fmt::format("&end={}", *end);

  // The plan sets only the limit, so the page size is the paging module's default.
  return read_pages<models::Activity>(tracker_pages<models::Activity>(client, base),
                                      PagePlan{.limit = limit, .list = list_name(base)});
}

}  // namespace velmora_client::api

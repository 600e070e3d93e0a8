#pragma once
// Issue search and the issue lifecycle: create, update, delete, and the
// sprints an issue is on.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora_client/client.hpp"
#include "velmora_client/models/issue.hpp"

namespace velmora_client::api {

// `fields=` of the three searches.
inline constexpr std::string_view kIssueSearchFields =
    "idReadable,summary,customFields(name,value(login,fullName,presentation,name)),assignee(fullName,login)";
// `fields=` of the create and update answers.
inline constexpr std::string_view kIssueFields =
    "idReadable,summary,customFields(name,value(login,fullName,presentation,name))";

struct CreateIssueRequest {
  std::string project_short_name;
  std::string summary;
  std::string description;                // empty: none
  std::optional<std::string> issue_type;  // absent or blank: none
  std::optional<std::string> assignee;    // a login; absent or blank: none
};

// An issue that a step after the search could not read.
struct SkippedIssue {
  std::string issue;  // idReadable
  std::string error;  // the failure's display text

  bool operator==(const SkippedIssue&) const = default;
};

// The issues a search found, each with its sprints (id and name), and the
// issues whose sprints could not be read: those keep the sprints the search
// gave them (none). Callers show `unread_sprints` as warnings.
struct IssueSearch {
  std::vector<models::Issue> issues;
  std::vector<SkippedIssue> unread_sprints;
};

// Every issue matching the tracker search `query`, read in pages of 100. A
// failed sprint read is also logged (WARN).
IssueSearch fetch_issues(const client::Client& client, std::string_view query);

// One page of the search, as the caller pages it: one request, with `$top`
// and `$skip` only when given (without `$top` the tracker answers its own
// default page).
IssueSearch fetch_issues_page(const client::Client& client, std::string_view query,
                              std::optional<std::uint32_t> top, std::optional<std::uint32_t> skip);

// Every matching issue, read `page_size` at a time by the paging loop
// (`read_pages`): an issue read twice is kept once, and each page's new
// issues get their sprints and an INFO line ("fetched issue page"). A page
// size of 0 is refused with ApiError::Invalid.
IssueSearch fetch_issues_all(const client::Client& client, std::string_view query, std::uint32_t page_size);

// The warning line for an issue whose sprints could not be read, without a
// "Warning: " prefix: "could not fetch sprints for {id}; listed without
// sprints: {error}".
std::string unread_sprints_warning(const SkippedIssue& skipped);

// The full sprint records of one issue, in the tracker's order.
std::vector<models::Sprint> list_issue_sprints(const client::Client& client, std::string_view issue_id);

// The "customFields" entries of a new issue: the trimmed type ("Type") before
// the trimmed assignee login ("Assignee"); blank or absent ones are left out.
std::vector<nlohmann::ordered_json> build_create_custom_fields(const CreateIssueRequest& request);

// Checks the summary, then the project name ("summary is required", "project
// short name is required"), resolves the project and creates the issue.
models::Issue create_issue(const client::Client& client, const CreateIssueRequest& request);

// Posts the given members only (an empty object when neither is given).
models::Issue update_issue(const client::Client& client, std::string_view issue_id,
                           const std::optional<std::string>& summary,
                           const std::optional<std::string>& description);

void delete_issue(const client::Client& client, std::string_view issue_id);

}  // namespace velmora_client::api

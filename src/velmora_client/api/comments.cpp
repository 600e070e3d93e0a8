/*
 * Adds comments and work items to an issue, lists and deletes work items, finds the user's issues
 * with no time logged in a window, and runs the daily sync. Two read-only records, AssignedIssue
 * and WorkItemDateOnly, have codec schemas so that the paged reads of check_work_report decode
 * only the fields it needs. daily_sync calls add_work_item, add_comment and update_state
 * (fields.cpp) in that order, recording each finished step so a failure can report how far it got.
 * Client calls run inside client_call, so client failures surface as ApiError::Client.
 */
#include "velmora_client/api/comments.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/codec_record.hpp"
#include "common/json_object.hpp"
#include "common/log.hpp"
#include "velmora_client/api/fields.hpp"
#include "velmora_client/api/paging.hpp"
#include "velmora_client/api/path.hpp"

namespace velmora_client::api::detail {
// One of the user's issues, as `check_work` reads it.
struct AssignedIssue {
  // Marked kRequired in the schema below: a row without idReadable fails to decode. summary
  // carries no such mark.
  std::string id_readable;
  std::string summary;
  bool operator==(const AssignedIssue&) const = default;
};
// The date of one work item (epoch ms; 0 when the key is missing).
struct WorkItemDateOnly {
  // An item with no date reads as 0, so it counts only for a window that starts at or before 0.
  std::int64_t date = 0;
  bool operator==(const WorkItemDateOnly&) const = default;
};
}  // namespace velmora_client::api::detail

VELMORA_CODEC_READ_ONLY(velmora_client::api::detail::AssignedIssue)
VELMORA_CODEC_RECORD(velmora_client::api::detail::WorkItemDateOnly)

template <>
struct velmora::codec::Schema<velmora_client::api::detail::AssignedIssue> {
  using R = velmora_client::api::detail::AssignedIssue;
  static constexpr std::string_view name = "AssignedIssue";
  static constexpr auto fields = std::tuple{
      field("idReadable", &R::id_readable, kRequired),
      field("summary", &R::summary),
  };
};
VELMORA_CODEC_DEFINE_READ_ONLY(velmora_client::api::detail::AssignedIssue)

template <>
struct velmora::codec::Schema<velmora_client::api::detail::WorkItemDateOnly> {
  using R = velmora_client::api::detail::WorkItemDateOnly;
  static constexpr std::string_view name = "WorkItemDateOnly";
  static constexpr auto fields = std::tuple{
      field("date", &R::date),
  };
};
VELMORA_CODEC_DEFINE(velmora_client::api::detail::WorkItemDateOnly)

namespace velmora_client::api {

namespace {
using Body = nlohmann::ordered_json;
// The target of the warning logged when one issue's work items cannot be read.
constexpr const char* kLogTarget = "velmora_client::api";
}  // namespace

// The answer's fields are asked for in the path, but the answer is ignored.
void add_comment(const client::Client& client, std::string_view issue_id, std::string text) {
  const std::string path =
      fmt::format("/api/issues/{}/comments?fields=id,text", encode_path_segment(issue_id));
  Body body = Body::object();
  body["text"] = std::move(text);
  client_call([&] { client.post_ignore(path, body); });
}

void add_work_item(const client::Client& client, std::string_view issue_id, std::uint32_t minutes,
                   std::string_view description) {
  // Both checks run before the path is built, so an invalid call sends nothing.
  if (minutes == 0) throw ApiError::invalid("minutes must be positive");
  if (description.empty()) throw ApiError::invalid("description is required");
  const std::string path =
      fmt::format("/api/issues/{}/timeTracking/workItems?fields=date,duration(minutes),author(login),text",
                  encode_path_segment(issue_id));
  // Built from its members at once: one added past the object's room would
  // copy the others, the client's texts among them.
  const Body body = velmora::codec::object_of({
      {"duration", Body{{"presentation", fmt::format("{}m", minutes)}}},
      {"text", std::string(description)},
  });
  client_call([&] { client.post_ignore(path, body); });
}

std::vector<models::WorkItemFull> list_work_items_full(const client::Client& client,
                                                       std::string_view issue_id) {
  // Unlike check_work_report, this read asks for ids, both forms of the duration, and the author.
  return fetch_all_pages<models::WorkItemFull>(
      client,
      fmt::format("/api/issues/{}/timeTracking/workItems?fields=id,date,duration(minutes,presentation),"
                  "author(login,fullName),text",
                  encode_path_segment(issue_id)));
}

void delete_work_item(const client::Client& client, std::string_view issue_id,
                      std::string_view work_item_id) {
  const std::string path = fmt::format("/api/issues/{}/timeTracking/workItems/{}",
                                       encode_path_segment(issue_id), encode_path_segment(work_item_id));
  client_call([&] { client.delete_ignore(path); });
}

CheckWorkReport check_work_report(const client::Client& client, std::int64_t window_start,
                                  std::int64_t window_end) {
  // A failure of this search is the only one that leaves the function; each issue's own read below
  // is caught.
  const auto issues = fetch_all_pages<detail::AssignedIssue>(
      client, "/api/issues?fields=idReadable,summary,updated&query=for:me");
  CheckWorkReport report;
  // issues counts every issue the search returned, skipped ones included.
  report.issues = issues.size();
  for (const auto& issue : issues) {
    // Each issue's work items are looked at and dropped; the line kept
    // comes from the issue itself.
    const client::DroppedOnceUsed read;
    std::vector<detail::WorkItemDateOnly> dates;
    // Only ApiError is caught here; any other exception ends the whole report.
    try {
      dates = fetch_all_pages<detail::WorkItemDateOnly>(
          client, fmt::format("/api/issues/{}/timeTracking/workItems?fields=date",
                              encode_path_segment(issue.id_readable)));
    } catch (const ApiError& e) {
      velmora::log::warn(kLogTarget, "could not fetch work items for issue; skipping",
                         {{"issue", issue.id_readable}, {"error", e.message()}});
      // The error's message is kept with the skipped id, so a caller can show why it was skipped.
      report.skipped.push_back({issue.id_readable, std::string(e.message())});
      continue;
    }
    // The window is half-open. Example: for window [1000, 2000), items dated 999 and 2000 do not
    // count, and one dated 1000 does.
    const bool logged = std::any_of(dates.begin(), dates.end(), [&](const detail::WorkItemDateOnly& d) {
      return window_start <= d.date && d.date < window_end;
    });
    // One line per issue with no item in the window, as "<id>: <summary>"; an issue with no work
    // items at all lands here too.
    if (!logged) report.missing.push_back(fmt::format("{}: {}", issue.id_readable, issue.summary));
  }
  return report;
}

std::vector<std::string> check_work(const client::Client& client, std::int64_t window_start,
                                    std::int64_t window_end) {
  return check_work_report(client, window_start, window_end).missing;
}

// The exception's message is the failure's alone. The finished steps travel only in completed.
DailySyncFailure::DailySyncFailure(std::vector<std::string> done, ApiError failure)
    : velmora::Error(std::string(failure.message())), completed(std::move(done)), error(std::move(failure)) {}

std::vector<std::string> daily_sync(const client::Client& client, std::string_view issue_id,
                                    const DailySyncRequest& request) {
  // Fails with no steps done and nothing sent. work by itself does not count as something to do,
  // since it only describes the minutes.
  if (request.minutes == 0 && request.comment.empty() && request.state.empty())
    throw DailySyncFailure({}, ApiError::invalid("nothing to do: provide --minutes, --comment, or --state"));
  std::vector<std::string> completed;
  // Wraps each step so that an ApiError becomes DailySyncFailure carrying a copy of the steps
  // finished so far. A step is recorded only after its call returns.
  auto step = [&](auto&& run) {
    try {
      run();
    } catch (const ApiError& e) {
      throw DailySyncFailure(completed, e);
    }
  };
  if (request.minutes != 0) {
    // work wins over comment as the description. Example: with minutes 30, work empty and comment
    // "fixed", the work item's text and the comment are both "fixed".
    const std::string& description = !request.work.empty() ? request.work : request.comment;
    // The work-item step runs first, so this check is reached before any request, and the failure
    // is thrown with no steps done.
    if (description.empty())
      throw DailySyncFailure(
          {}, ApiError::invalid("work log requires --work or --comment when --minutes is set"));
    step([&] { add_work_item(client, issue_id, request.minutes, description); });
    completed.push_back(fmt::format("logged {} minutes", request.minutes));
  }
  if (!request.comment.empty()) {
    step([&] { add_comment(client, issue_id, request.comment); });
    completed.push_back("added comment");
  }
  if (!request.state.empty()) {
    // update_state may post twice when the tracker refuses the first field type (see
    // post_with_type_retry).
    step([&] { update_state(client, issue_id, request.state); });
    completed.push_back(fmt::format("set state to {}", request.state));
  }
  return completed;
}

}  // namespace velmora_client::api

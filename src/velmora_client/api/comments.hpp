#pragma once
// Comments and spent time on an issue: add a comment, log, list and delete
// work items, find the user's issues without time in a window, and the daily
// sync (log time, comment, move the state) as one call.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_client/api/errors.hpp"
#include "velmora_client/api/issues.hpp"
#include "velmora_client/client.hpp"
#include "velmora_client/models/activity.hpp"

namespace velmora_client::api {

// Posts the text unchanged (an empty text too). The text is taken into the
// request's body: a caller that has no more use for it moves it in.
void add_comment(const client::Client& client, std::string_view issue_id, std::string text);

// Logs `minutes` ("<minutes>m") with a description. Invalid, before anything
// is sent: "minutes must be positive", "description is required".
void add_work_item(const client::Client& client, std::string_view issue_id, std::uint32_t minutes,
                   std::string_view description);

// Every work item of the issue, with ids (paged).
std::vector<models::WorkItemFull> list_work_items_full(const client::Client& client,
                                                       std::string_view issue_id);

void delete_work_item(const client::Client& client, std::string_view issue_id, std::string_view work_item_id);

// An issue whose work items could not be read by `check_work_report` is a
// `SkippedIssue` (issues.hpp).
struct CheckWorkReport {
  std::vector<std::string> missing;   // "<id>: <summary>" per issue without time in the window
  std::vector<SkippedIssue> skipped;  // issues that could not be examined
  std::size_t issues = 0;             // issues the search returned
};

// The user's own issues ("for:me") without a work item dated in
// [window_start, window_end) (epoch ms). An issue whose work items cannot be
// read is logged as a warning and skipped; only the issue search is fatal.
CheckWorkReport check_work_report(const client::Client& client, std::int64_t window_start,
                                  std::int64_t window_end);

// The `missing` lines of `check_work_report`.
std::vector<std::string> check_work(const client::Client& client, std::int64_t window_start,
                                    std::int64_t window_end);

// The plan of one daily sync; 0 and empty texts mean "not given".
struct DailySyncRequest {
  std::uint32_t minutes = 0;
  std::string comment;
  std::string state;
  std::string work;
};

// A daily sync that stopped: the steps done before the failure (in order,
// possibly none) and the failure. Its message is the failure's alone.
class DailySyncFailure : public velmora::Error {
 public:
  DailySyncFailure(std::vector<std::string> completed, ApiError error);

  std::vector<std::string> completed;
  ApiError error;
};

// Logs the work, posts the comment, sets the state, in this order, each when
// given; returns "logged <n> minutes", "added comment", "set state to <s>"
// for the steps done. The first failure stops the run (nothing is undone)
// and throws DailySyncFailure.
std::vector<std::string> daily_sync(const client::Client& client, std::string_view issue_id,
                                    const DailySyncRequest& request);

}  // namespace velmora_client::api

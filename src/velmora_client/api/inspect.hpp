#pragma once
// Reads that gather much about one issue: the inspection (issue, comments,
// work items, sprints, links, with warnings for the side parts that failed)
// and the activity stream.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_client/api/errors.hpp"
#include "velmora_client/client.hpp"
#include "velmora_client/models/activity.hpp"
#include "velmora_client/models/inspect.hpp"

namespace velmora_client::api {

// The issue with its comments, work items, sprints and link slots. Only the
// issue itself is essential: a failed side read leaves its list empty and
// adds a warning ("comments: ...", "work items: ...", "sprints: ...",
// "links: ...", "links: skipped entry <n>: ..."), in that order. A slot whose
// link type the tracker sent as null is left out, with the warning
// "links: skipped entry <n>: link type is null" when it linked issues.
models::IssueInspect inspect_issue(const client::Client& client, std::string_view issue_id);

// The activity categories read when the caller names none. The tracker
// refuses an activities request without `categories`.
extern const std::vector<std::string> kDefaultActivityCategories;

// The issue's activities in the tracker's order, filtered by categories and
// an optional [start, end] span (epoch ms), at most `limit` of them. Pages of
// 100 are read while a full page came and fewer than `limit` were gathered;
// the first page is always read.
std::vector<models::Activity> list_issue_activities(const client::Client& client, std::string_view issue_id,
                                                    const std::vector<std::string>& categories,
                                                    std::optional<std::int64_t> start,
                                                    std::optional<std::int64_t> end, std::size_t limit);

}  // namespace velmora_client::api

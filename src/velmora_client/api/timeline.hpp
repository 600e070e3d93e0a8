#pragma once
// The timeline (Gantt chart) of a set of issues, computed from each issue's
// custom fields and links as a `TimelineConfig` names them.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/codec.hpp"
#include "velmora_client/api/errors.hpp"
#include "velmora_client/client.hpp"
#include "velmora_client/models/issue.hpp"
#include "velmora_client/models/link.hpp"
#include "velmora_client/models/timeline.hpp"

namespace velmora_client::api {

// Which issues a timeline covers: explicit ids (used as given, in order) or a
// search query.
struct TimelineIds {
  std::vector<std::string> ids;
};
struct TimelineQuery {
  std::string query;
};
using TimelineSelector = std::variant<TimelineIds, TimelineQuery>;

// The part of an issue a timeline entry is computed from.
struct RawTimelineIssue {
  std::string id;  // "idReadable", required
  std::string summary;
  std::vector<models::CustomField> custom_fields;
  std::vector<models::IssueLink> links;

  bool operator==(const RawTimelineIssue&) const = default;
};

// The ids of the selection: a copy of an explicit list (no request), or the
// `idReadable` of every search row, page after page, duplicates kept.
std::vector<std::string> resolve_timeline_ids(const client::Client& client, const TimelineSelector& selector);

// One entry per selected id, in order, each issue read with its own request.
// The first failing issue fails the whole timeline; a link slot whose type
// the tracker sent as null is left out with a warning line in the log.
// Each issue's answer is dropped once its entry is made: within a
// `client::ClippedAnswers` scope it counts toward the call's totals only
// while it is read, and its entry after (`client::DroppedOnceUsed`).
models::Timeline build_timeline(const client::Client& client, const TimelineSelector& selector,
                                const models::TimelineConfig& config);

// One issue's entry. Values of unexpected shapes leave their quantity absent;
// an end date whose arithmetic would overflow is left absent as well. Link
// slots without a link type count for nothing.
models::TimelineEntry timeline_entry_from_issue(const RawTimelineIssue& issue,
                                                const models::TimelineConfig& config);

}  // namespace velmora_client::api

VELMORA_CODEC_READ_ONLY(velmora_client::api::RawTimelineIssue)

#pragma once
// The computed timeline of a set of issues. Only written.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/codec.hpp"

namespace velmora_client::models {

// One issue on the timeline. Dates are UTC calendar dates, YYYY-MM-DD.
struct TimelineEntry {
  std::string id;  // the readable id
  std::string summary;
  std::optional<std::string> start_date;
  std::optional<std::int64_t> estimation_minutes;  // as read; may be zero or negative
  std::optional<std::string> end_date;
  std::optional<bool> end_date_stored;  // true: from the due-date field; false: computed
  std::optional<std::string> assignee;  // names joined with ", "
  std::vector<std::string> dependencies;
  std::optional<std::string> parent;
  std::vector<std::string> children;

  bool operator==(const TimelineEntry&) const = default;
};

struct Timeline {
  std::vector<TimelineEntry> entries;

  bool operator==(const Timeline&) const = default;
};

// The custom-field names and link verbs the timeline reads. Never sent.
struct TimelineConfig {
  std::string start_date_field = "Start date";
  std::string estimation_field = "Estimation";
  std::string due_date_field = "Due date";
  std::string assignee_field = "Assignee";
  std::string dependency_verb = "depends on";  // compared ASCII-lower-cased
  std::string parent_verb = "parent for";      // compared ASCII-lower-cased
  std::int64_t minutes_per_day = 480;          // below 1 counts as 1

  bool operator==(const TimelineConfig&) const = default;
};

}  // namespace velmora_client::models

VELMORA_CODEC_WRITE_ONLY(velmora_client::models::TimelineEntry)
VELMORA_CODEC_WRITE_ONLY(velmora_client::models::Timeline)

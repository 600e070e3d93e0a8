#pragma once
// An issue's activity stream and its spent time.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/codec.hpp"
#include "velmora_client/models/user.hpp"

namespace velmora_client::models {

using Json = nlohmann::ordered_json;

struct ActivityCategory {
  std::string id;  // such as "CustomFieldCategory" or "CommentsCategory"

  bool operator==(const ActivityCategory&) const = default;
};

struct ActivityCustomFieldRef {
  std::string name;

  bool operator==(const ActivityCustomFieldRef&) const = default;
};

struct ActivityField {
  std::string name;
  std::optional<ActivityCustomFieldRef> custom_field;

  bool operator==(const ActivityField&) const = default;
};

// One entry of an issue's activity stream.
struct Activity {
  std::string id;
  std::int64_t timestamp = 0;  // epoch ms
  Author author;
  ActivityCategory category;
  std::optional<ActivityField> field;
  Json added;    // as the tracker sent it
  Json removed;  // as the tracker sent it

  bool operator==(const Activity&) const = default;
};

// The length of a work item.
struct WorkDuration {
  std::int64_t minutes = 0;
  std::string presentation;

  bool operator==(const WorkDuration&) const = default;
};

// Spent time without its id.
struct WorkItem {
  std::int64_t date = 0;  // epoch ms
  WorkDuration duration;
  std::optional<Author> author = Author{};  // none when the tracker sent null
  std::string text;                         // empty when the tracker sent null

  bool operator==(const WorkItem&) const = default;
};

// Spent time with its id, as needed to delete it.
struct WorkItemFull {
  std::string id;
  std::int64_t date = 0;  // epoch ms
  WorkDuration duration;
  std::optional<Author> author = Author{};  // none when the tracker sent null
  std::string text;                         // empty when the tracker sent null

  bool operator==(const WorkItemFull&) const = default;
};

}  // namespace velmora_client::models

VELMORA_CODEC_RECORD(velmora_client::models::ActivityCategory)
VELMORA_CODEC_RECORD(velmora_client::models::ActivityCustomFieldRef)
VELMORA_CODEC_RECORD(velmora_client::models::ActivityField)
VELMORA_CODEC_RECORD(velmora_client::models::Activity)
VELMORA_CODEC_RECORD(velmora_client::models::WorkDuration)
VELMORA_CODEC_RECORD(velmora_client::models::WorkItem)
VELMORA_CODEC_RECORD(velmora_client::models::WorkItemFull)

/*
 * Binds the activity-stream and spent-time records declared in activity.hpp to their JSON keys.
 * Each Schema specialization gives a type its name and a tuple of field(key, member, options)
 * entries that pair a tracker key with a member. The VELMORA_CODEC_DEFINE macro for the same type
 * follows each schema. A key's options stand in the third argument, and most keys here carry none.
 */
#include "velmora_client/models/activity.hpp"

#include "common/codec_record.hpp"

using namespace velmora_client::models;
using velmora::codec::field, velmora::codec::kRequired, velmora::codec::kNullDefault,
    velmora::codec::kNullAbsent;

// The schemas run from the inner records outward: ActivityCategory, ActivityCustomFieldRef and
// ActivityField come before Activity, which holds them as category and field.
template <>
struct velmora::codec::Schema<ActivityCategory> {
  static constexpr std::string_view name = "ActivityCategory";
  // The single key is marked kNullDefault, as are the name keys of the two records after it.
  static constexpr auto fields = std::tuple{
      field("id", &ActivityCategory::id, kNullDefault),
  };
};
VELMORA_CODEC_DEFINE(ActivityCategory)

template <>
struct velmora::codec::Schema<ActivityCustomFieldRef> {
  static constexpr std::string_view name = "ActivityCustomFieldRef";
  static constexpr auto fields = std::tuple{
      field("name", &ActivityCustomFieldRef::name, kNullDefault),
  };
};
VELMORA_CODEC_DEFINE(ActivityCustomFieldRef)

template <>
struct velmora::codec::Schema<ActivityField> {
  static constexpr std::string_view name = "ActivityField";
  static constexpr auto fields = std::tuple{
      field("name", &ActivityField::name, kNullDefault),
      field("customField", &ActivityField::custom_field),
  };
};
VELMORA_CODEC_DEFINE(ActivityField)

template <>
struct velmora::codec::Schema<Activity> {
  static constexpr std::string_view name = "Activity";
  // id is the only key in this file marked kRequired. added and removed fill Json members, which
  // keep whatever value the tracker sent.
  static constexpr auto fields = std::tuple{
      field("id", &Activity::id, kRequired), field("timestamp", &Activity::timestamp),
      field("author", &Activity::author),    field("category", &Activity::category),
      field("field", &Activity::field),      field("added", &Activity::added),
      field("removed", &Activity::removed),
  };
};
VELMORA_CODEC_DEFINE(Activity)

template <>
struct velmora::codec::Schema<WorkDuration> {
  static constexpr std::string_view name = "WorkDuration";
  static constexpr auto fields = std::tuple{
      field("minutes", &WorkDuration::minutes),
      field("presentation", &WorkDuration::presentation),
  };
};
VELMORA_CODEC_DEFINE(WorkDuration)

template <>
struct velmora::codec::Schema<WorkItem> {
  static constexpr std::string_view name = "WorkItem";
  // WorkItemFull below repeats these four keys with the same options and adds id before them, so
  // both read a work item's date, duration, author and text alike.
  static constexpr auto fields = std::tuple{
      field("date", &WorkItem::date),
      field("duration", &WorkItem::duration),
      field("author", &WorkItem::author, kNullAbsent),
      field("text", &WorkItem::text, kNullAbsent),
  };
};
VELMORA_CODEC_DEFINE(WorkItem)

template <>
struct velmora::codec::Schema<WorkItemFull> {
  static constexpr std::string_view name = "WorkItemFull";
  static constexpr auto fields = std::tuple{
      field("id", &WorkItemFull::id),
      field("date", &WorkItemFull::date),
      field("duration", &WorkItemFull::duration),
      field("author", &WorkItemFull::author, kNullAbsent),
      field("text", &WorkItemFull::text, kNullAbsent),
  };
};
VELMORA_CODEC_DEFINE(WorkItemFull)

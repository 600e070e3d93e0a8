/*
 * Declares write-only schemas for a timeline and its entries. Their keys are snake_case because
 * these records are built by the system and never read back from the tracker.
 */
#include "velmora_client/models/timeline.hpp"

#include "common/codec_record.hpp"

using namespace velmora_client::models;
using velmora::codec::field, velmora::codec::kOmitEmpty;

template <>
struct velmora::codec::Schema<TimelineEntry> {
  static constexpr std::string_view name = "TimelineEntry";
  static constexpr auto fields = std::tuple{
      field("id", &TimelineEntry::id),
      field("summary", &TimelineEntry::summary),
      field("start_date", &TimelineEntry::start_date, kOmitEmpty),
      field("estimation_minutes", &TimelineEntry::estimation_minutes, kOmitEmpty),
      field("end_date", &TimelineEntry::end_date, kOmitEmpty),
      field("end_date_stored", &TimelineEntry::end_date_stored, kOmitEmpty),
      field("assignee", &TimelineEntry::assignee, kOmitEmpty),
      field("dependencies", &TimelineEntry::dependencies),
      field("parent", &TimelineEntry::parent, kOmitEmpty),
      field("children", &TimelineEntry::children),
  };
};
VELMORA_CODEC_DEFINE_WRITE_ONLY(TimelineEntry)

template <>
struct velmora::codec::Schema<Timeline> {
  static constexpr std::string_view name = "Timeline";
  static constexpr auto fields = std::tuple{
      field("entries", &Timeline::entries),
  };
};
VELMORA_CODEC_DEFINE_WRITE_ONLY(Timeline)

/*
 * Gives the codec a schema for each record of issue.hpp: one JSON key per member, with flags for
 * keys that must be present, for how null is read and for omitting empty values. Each schema is
 * followed by VELMORA_CODEC_DEFINE, the full read-and-write form that the header declares with
 * VELMORA_CODEC_RECORD, unlike the write-only records elsewhere.
 */
#include "velmora_client/models/issue.hpp"

#include "common/codec_record.hpp"

using namespace velmora_client::models;
using velmora::codec::field, velmora::codec::kRequired, velmora::codec::kNullDefault,
    velmora::codec::kOmitEmpty;

template <>
struct velmora::codec::Schema<CustomField> {
  static constexpr std::string_view name = "CustomField";
  static constexpr auto fields = std::tuple{
      field("name", &CustomField::name, kRequired),
      field("value", &CustomField::value),
  };
};
VELMORA_CODEC_DEFINE(CustomField)

template <>
struct velmora::codec::Schema<Sprint> {
  static constexpr std::string_view name = "Sprint";
  static constexpr auto fields = std::tuple{
      field("id", &Sprint::id, kRequired),     field("name", &Sprint::name, kRequired),
      field("isCurrent", &Sprint::is_current), field("start", &Sprint::start),
      field("finish", &Sprint::finish),        field("archived", &Sprint::archived),
  };
};
VELMORA_CODEC_DEFINE(Sprint)

template <>
struct velmora::codec::Schema<Issue> {
  static constexpr std::string_view name = "Issue";
  static constexpr auto fields = std::tuple{
      field("idReadable", &Issue::id_readable, kRequired),
      field("summary", &Issue::summary, kNullDefault),
      field("description", &Issue::description, kNullDefault),
      field("resolved", &Issue::resolved, kOmitEmpty),
      field("customFields", &Issue::custom_fields),
      field("sprints", &Issue::sprints, kOmitEmpty),
  };
};
VELMORA_CODEC_DEFINE(Issue)

template <>
struct velmora::codec::Schema<AgileBoard> {
  static constexpr std::string_view name = "AgileBoard";
  static constexpr auto fields = std::tuple{
      field("id", &AgileBoard::id, kRequired),
      field("name", &AgileBoard::name, kRequired),
  };
};
VELMORA_CODEC_DEFINE(AgileBoard)

template <>
struct velmora::codec::Schema<BundleValue> {
  static constexpr std::string_view name = "BundleValue";
  static constexpr auto fields = std::tuple{
      field("name", &BundleValue::name, kNullDefault),
      field("description", &BundleValue::description, kNullDefault),
      field("isResolved", &BundleValue::is_resolved),
  };
};
VELMORA_CODEC_DEFINE(BundleValue)

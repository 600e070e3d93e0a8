/*
 * Chooses the verb of a link slot and gives the codec schemas for link types, slots and slot
 * summaries. slot_verb makes the choice, and IssueLink::resolve_verb only passes it the slot's own
 * direction and type, so the two always agree for the same slot. The verb member is write-only, so
 * a caller fills it from resolve_verb before the slot is written.
 */
#include "velmora_client/models/link.hpp"

#include "common/codec_record.hpp"

namespace velmora_client::models {

std::optional<std::string> slot_verb(const std::optional<std::string>& direction,
                                     const std::optional<IssueLinkType>& link_type) {
  if (!link_type) return std::nullopt;
  // Only an exact, upper-case "INWARD" picks targetToSource. "OUTWARD", "BOTH", any other spelling
  // and a missing direction all read from the source side. Example: a "depends on" type in an
  // INWARD slot yields its targetToSource verb.
  if (direction && *direction == "INWARD") return link_type->target_to_source;
  return link_type->source_to_target;
}

std::optional<std::string> IssueLink::resolve_verb() const {
  return slot_verb(direction, link_type);
}

}  // namespace velmora_client::models

using namespace velmora_client::models;
using velmora::codec::field, velmora::codec::kNullAbsent, velmora::codec::kNullDefault,
    velmora::codec::kOmitEmpty;

template <>
struct velmora::codec::Schema<IssueLinkType> {
  static constexpr std::string_view name = "IssueLinkType";
  static constexpr auto fields = std::tuple{
      field("name", &IssueLinkType::name, kNullDefault),
      field("localizedName", &IssueLinkType::localized_name, kOmitEmpty),
      field("sourceToTarget", &IssueLinkType::source_to_target, kOmitEmpty),
      field("targetToSource", &IssueLinkType::target_to_source, kOmitEmpty),
      field("directed", &IssueLinkType::directed, kNullDefault),
  };
};
VELMORA_CODEC_DEFINE(IssueLinkType)

template <>
struct velmora::codec::Schema<IssueLink> {
  static constexpr std::string_view name = "IssueLink";
  static constexpr auto fields = std::tuple{
      field("id", &IssueLink::id, kOmitEmpty),
      field("direction", &IssueLink::direction, kOmitEmpty),
      field("linkType", &IssueLink::link_type, kNullAbsent),
      // Resolved by the system, never taken from the tracker.
      field("verb", &IssueLink::verb, kOmitEmpty.write_only()),
      field("issues", &IssueLink::issues),
  };
};
VELMORA_CODEC_DEFINE(IssueLink)

template <>
struct velmora::codec::Schema<IssueLinkSummary> {
  static constexpr std::string_view name = "IssueLinkSummary";
  static constexpr auto fields = std::tuple{
      field("link_type", &IssueLinkSummary::link_type),
      field("direction", &IssueLinkSummary::direction),
      field("verb", &IssueLinkSummary::verb, kOmitEmpty),
      field("targets", &IssueLinkSummary::targets),
  };
};
VELMORA_CODEC_DEFINE_WRITE_ONLY(IssueLinkSummary)

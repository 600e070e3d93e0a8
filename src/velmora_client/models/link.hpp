#pragma once
// Issue links: link types, the link slots of an issue and their summaries.

#include <optional>
#include <string>
#include <vector>

#include "common/codec.hpp"
#include "velmora_client/models/issue.hpp"

namespace velmora_client::models {

// A link type of the instance with its two verbs.
struct IssueLinkType {
  std::string name;
  std::optional<std::string> localized_name;
  std::optional<std::string> source_to_target;  // read from the source issue ("depends on")
  std::optional<std::string> target_to_source;  // read from the target issue ("is required for")
  bool directed = false;

  bool operator==(const IssueLinkType&) const = default;
};

// One link slot of an issue: one link type and direction, with the issues
// linked through it (partial issues: id, summary, resolution at most).
struct IssueLink {
  std::string id;
  std::optional<std::string> direction;  // "OUTWARD", "INWARD" or "BOTH"
  // None when the tracker sent null; readers of slot lists leave such a slot
  // out (see api::keep_typed_slots). A missing key reads as an empty type.
  std::optional<IssueLinkType> link_type = IssueLinkType{};
  std::optional<std::string> verb;  // never read; filled with resolve_verb()
  std::vector<Issue> issues;

  // The slot's verb: `targetToSource` of the link type for an INWARD slot,
  // `sourceToTarget` otherwise. The other verb is never used as a fallback;
  // a slot without a link type has none.
  std::optional<std::string> resolve_verb() const;

  bool operator==(const IssueLink&) const = default;
};

// The verb of a slot of `link_type` in `direction` (see
// `IssueLink::resolve_verb`).
std::optional<std::string> slot_verb(const std::optional<std::string>& direction,
                                     const std::optional<IssueLinkType>& link_type);

// A compact form of a link slot, built by the system and only written.
struct IssueLinkSummary {
  std::string link_type;
  std::string direction;  // "OUTWARD" when the slot had none
  std::optional<std::string> verb;
  std::vector<std::string> targets;  // idReadable of each linked issue

  bool operator==(const IssueLinkSummary&) const = default;
};

}  // namespace velmora_client::models

VELMORA_CODEC_RECORD(velmora_client::models::IssueLinkType)
VELMORA_CODEC_RECORD(velmora_client::models::IssueLink)
VELMORA_CODEC_WRITE_ONLY(velmora_client::models::IssueLinkSummary)

#pragma once
// Issues and the agile and field data around them, as the tracker sends them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/codec.hpp"

namespace velmora_client::models {

using Json = nlohmann::ordered_json;

// One custom field of an issue. `value` is kept exactly as the tracker sent it
// (null when the field is empty or the key was missing).
struct CustomField {
  std::string name;
  Json value;

  bool operator==(const CustomField&) const = default;
};

// One sprint of an agile board. Times are epoch milliseconds.
struct Sprint {
  std::string id;
  std::string name;
  bool is_current = false;
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> finish;
  bool archived = false;

  bool operator==(const Sprint&) const = default;
};

// One tracker issue.
struct Issue {
  std::string id_readable;
  std::string summary;
  std::string description;
  std::optional<std::int64_t> resolved;  // epoch ms; none while unresolved
  std::vector<CustomField> custom_fields;
  std::vector<Sprint> sprints;  // filled in by the issue search only

  bool operator==(const Issue&) const = default;
};

// One agile board.
struct AgileBoard {
  std::string id;
  std::string name;

  bool operator==(const AgileBoard&) const = default;
};

// One value of an enumerated field's bundle (for example a State value).
struct BundleValue {
  std::string name;
  std::string description;
  bool is_resolved = false;

  bool operator==(const BundleValue&) const = default;
};

}  // namespace velmora_client::models

VELMORA_CODEC_RECORD(velmora_client::models::CustomField)
VELMORA_CODEC_RECORD(velmora_client::models::Sprint)
VELMORA_CODEC_RECORD(velmora_client::models::Issue)
VELMORA_CODEC_RECORD(velmora_client::models::AgileBoard)
VELMORA_CODEC_RECORD(velmora_client::models::BundleValue)

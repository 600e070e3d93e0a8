#include "velmora_client/models/link.hpp"

namespace velmora_client::models {

std::optional<std::string> IssueLink::resolve_verb() const {
  if (direction && *direction == "INWARD") return link_type.target_to_source;
  return link_type.source_to_target;
}

}  // namespace velmora_client::models

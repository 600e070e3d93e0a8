#pragma once
// Everything an issue inspection gathers about one issue. Only written.

#include <string>
#include <vector>

#include "common/codec.hpp"
#include "velmora_client/models/activity.hpp"
#include "velmora_client/models/issue.hpp"
#include "velmora_client/models/link.hpp"
#include "velmora_client/models/user.hpp"

namespace velmora_client::models {

struct IssueInspect {
  Issue issue;
  std::vector<IssueComment> comments;
  std::vector<WorkItem> work_items;
  std::vector<Sprint> sprints;
  std::vector<IssueLink> links;       // slots read successfully, verb resolved
  std::vector<std::string> warnings;  // one line per part that failed

  bool operator==(const IssueInspect&) const = default;
};

}  // namespace velmora_client::models

VELMORA_CODEC_WRITE_ONLY(velmora_client::models::IssueInspect)

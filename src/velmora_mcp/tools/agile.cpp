#include "velmora_mcp/tools/agile.hpp"

namespace velmora_mcp::tools::agile {

std::string list_boards(const ToolContext&, NoArgs) {
  not_available_yet("list_boards");
}
std::string list_sprints(const ToolContext&, ListSprintsArgs) {
  not_available_yet("list_sprints");
}
std::string set_issue_sprint(const ToolContext&, SetSprintArgs) {
  not_available_yet("set_issue_sprint");
}

std::vector<Tool> tools() {
  return {
      make_tool<NoArgs>("list_boards", "List agile boards (id and name).", &list_boards),
      make_tool<ListSprintsArgs>("list_sprints", "List the sprints on an agile board by board name.",
                                 &list_sprints),
      make_tool<SetSprintArgs>("set_issue_sprint",
                               "Assign an issue to a sprint on an agile board (both identified by name).",
                               &set_issue_sprint),
  };
}

}  // namespace velmora_mcp::tools::agile

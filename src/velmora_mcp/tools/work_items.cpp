#include "velmora_mcp/tools/work_items.hpp"

namespace velmora_mcp::tools::work_items {

std::string list_work_items(const ToolContext&, ListWorkItemsArgs) {
  not_available_yet("list_work_items");
}
std::string add_work_item(const ToolContext&, AddWorkItemArgs) {
  not_available_yet("add_work_item");
}
std::string delete_work_item(const ToolContext&, DeleteWorkItemArgs) {
  not_available_yet("delete_work_item");
}

std::vector<Tool> tools() {
  return {
      make_tool<ListWorkItemsArgs>(
          "list_work_items", "List time-tracking work items logged against an issue.", &list_work_items),
      make_tool<AddWorkItemArgs>(
          "add_work_item",
          "Log a time-tracking work item against an issue. Requires the issue ID, a positive "
          "duration in minutes, and a description.",
          &add_work_item),
      make_tool<DeleteWorkItemArgs>("delete_work_item", "Delete a work item from an issue by its ID.",
                                    &delete_work_item),
  };
}

}  // namespace velmora_mcp::tools::work_items

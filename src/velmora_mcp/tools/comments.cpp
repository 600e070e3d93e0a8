#include "velmora_mcp/tools/comments.hpp"

namespace velmora_mcp::tools::comments {

std::string list_comments(const ToolContext&, ListCommentsArgs) {
  not_available_yet("list_comments");
}
std::string add_comment(const ToolContext&, AddCommentArgs) {
  not_available_yet("add_comment");
}

std::vector<Tool> tools() {
  return {
      make_tool<ListCommentsArgs>(
          "list_comments", "List comments on an issue, including author and timestamps.", &list_comments),
      make_tool<AddCommentArgs>("add_comment", "Add a comment to an issue.", &add_comment),
  };
}

}  // namespace velmora_mcp::tools::comments

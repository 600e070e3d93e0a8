#include "velmora_mcp/tools/users.hpp"

namespace velmora_mcp::tools::users {

std::string get_current_user(const ToolContext&, NoArgs) {
  not_available_yet("get_current_user");
}
std::string list_users(const ToolContext&, ListUsersArgs) {
  not_available_yet("list_users");
}
std::string get_user(const ToolContext&, GetUserArgs) {
  not_available_yet("get_user");
}

std::vector<Tool> tools() {
  return {
      make_tool<NoArgs>("get_current_user", "Get the current authenticated user.", &get_current_user),
      make_tool<ListUsersArgs>(
          "list_users",
          "List users, optionally filtered by a query string matching login, full name, or email.",
          &list_users),
      make_tool<GetUserArgs>("get_user", "Get a single user by login.", &get_user),
  };
}

}  // namespace velmora_mcp::tools::users

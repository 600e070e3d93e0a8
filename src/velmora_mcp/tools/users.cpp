/*
 * Holds the bodies of the three user tools and their catalogue rows. Each body makes one tracker
 * API call through the call's client and renders the answer with util::json. tools() binds each
 * body to its argument record and description with make_tool.
 */
#include "velmora_mcp/tools/users.hpp"

#include "velmora_client/api/projects.hpp"
#include "velmora_mcp/tools/util.hpp"

namespace velmora_mcp::tools::users {

namespace api = velmora_client::api;

namespace {
// The number of users list_users asks the tracker for when the call gives no `top`.
constexpr std::uint32_t kDefaultTop = 100;
}  // namespace

std::string get_current_user(const ToolContext& ctx, NoArgs) {
  return util::json(api::get_user_me(*ctx.client));
}

std::string list_users(const ToolContext& ctx, ListUsersArgs args) {
  // The users list is the result itself (empty member), and the tool does not page (no skip). A
  // cut therefore drops rows from its end, and the tracker's `users` list is the one those rows
  // came from.
  return util::json(api::list_users(*ctx.client, args.query, args.top.value_or(kDefaultTop)),
                    cut::Rows{"", std::nullopt, "users"});
}

std::string get_user(const ToolContext& ctx, GetUserArgs args) {
  return util::json(api::get_user(*ctx.client, args.login));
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

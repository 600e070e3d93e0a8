/*
 * Holds the argument records of the user tools. Each record gives a type name, its fields with
 * their descriptions and optional length bounds (args::field), and the values its log summary
 * shows (args::log_value). make_tool turns these into the tool's input schema, its argument reader
 * and its log line. The bodies and the tools() table are defined in users.cpp.
 */
#pragma once
// The user tools: their argument records, bodies and table rows.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velmora_mcp/tools/args.hpp"
#include "velmora_mcp/tools/bounds.hpp"
#include "velmora_mcp/tools/tool.hpp"

namespace velmora_mcp::tools::users {

// Has no fields and no log parts, because get_current_user takes no arguments.
struct NoArgs {
  static constexpr std::string_view type_name = "velmora_mcp::tools::users::NoArgs";
  static constexpr auto fields() { return std::tuple<>{}; }
  static constexpr auto log_parts() { return std::tuple<>{}; }
};

struct ListUsersArgs {
  std::optional<std::string> query;
  // When this is unset, list_users asks for kDefaultTop (100) users.
  std::optional<std::uint32_t> top;

  static constexpr std::string_view type_name = "velmora_mcp::tools::users::ListUsersArgs";
  static constexpr auto fields() {
    using R = ListUsersArgs;
    return std::tuple{
        args::field("query", &R::query, "Query string to filter users (matches login, full name, or email).",
                    bounds::kQuery),
        args::field("top", &R::top, "Maximum number of users to return (default 100)."),
    };
  }
  static constexpr auto log_parts() {
    using R = ListUsersArgs;
    return std::tuple{args::log_value("query", &R::query), args::log_value("top", &R::top)};
  }
};

struct GetUserArgs {
  std::string login;

  static constexpr std::string_view type_name = "velmora_mcp::tools::users::GetUserArgs";
  static constexpr auto fields() {
    return std::tuple{args::field("login", &GetUserArgs::login, "User login to look up.", bounds::kName)};
  }
  static constexpr auto log_parts() { return std::tuple{args::log_value("login", &GetUserArgs::login)}; }
};

// Each body has the Body<A> signature, because tools() passes them to make_tool by address.
std::string get_current_user(const ToolContext& ctx, NoArgs args);
std::string list_users(const ToolContext& ctx, ListUsersArgs args);
std::string get_user(const ToolContext& ctx, GetUserArgs args);

// The user tools, in catalogue order.
std::vector<Tool> tools();

}  // namespace velmora_mcp::tools::users

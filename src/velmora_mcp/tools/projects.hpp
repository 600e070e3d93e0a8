/*
 * Declares the project tools: two argument records in the same shape as the issue tools' records
 * (type_name, fields(), log_parts()), the four bodies, and tools(), which lists them.
 */
#pragma once
// The project tools: their argument records, bodies and table rows.

#include <string>
#include <vector>

#include "velmora_mcp/tools/args.hpp"
#include "velmora_mcp/tools/bounds.hpp"
#include "velmora_mcp/tools/tool.hpp"

namespace velmora_mcp::tools::projects {

// Empty tuples give a tool that takes no arguments. Its type_name keeps it distinct from the
// issues NoArgs.
struct NoArgs {
  static constexpr std::string_view type_name = "velmora_mcp::tools::projects::NoArgs";
  static constexpr auto fields() { return std::tuple<>{}; }
  static constexpr auto log_parts() { return std::tuple<>{}; }
};

// short_name is required, limited by bounds::kName, and logged by value.
struct ProjectRefArgs {
  std::string short_name;

  static constexpr std::string_view type_name = "velmora_mcp::tools::projects::ProjectRefArgs";
  static constexpr auto fields() {
    return std::tuple{args::field("short_name", &ProjectRefArgs::short_name,
                                  "Project short name (e.g. `PROJ`).", bounds::kName)};
  }
  static constexpr auto log_parts() {
    return std::tuple{args::log_value("short_name", &ProjectRefArgs::short_name)};
  }
};

std::string list_projects(const ToolContext& ctx, NoArgs args);
std::string get_project(const ToolContext& ctx, ProjectRefArgs args);
std::string list_states(const ToolContext& ctx, ProjectRefArgs args);
std::string list_vcs_processors(const ToolContext& ctx, ProjectRefArgs args);

// The project tools, in catalogue order.
std::vector<Tool> tools();

}  // namespace velmora_mcp::tools::projects

/*
 * Argument records of the three agile tools, plus their bodies' declarations. Each record's
 * `fields()` table drives args::read and the published input schema, its `log_parts()` table the
 * one-line log summary, and `type_name` names the record in the reader's refusals.
 */
#pragma once
// The agile board and sprint tools: their argument records, bodies and rows.

#include <string>
#include <vector>

#include "velmora_mcp/tools/args.hpp"
#include "velmora_mcp/tools/bounds.hpp"
#include "velmora_mcp/tools/issues.hpp"
#include "velmora_mcp/tools/tool.hpp"

namespace velmora_mcp::tools::agile {

// With no fields, the schema has no properties and no required list, and the reader takes any
// object, skipping every key in it.
struct NoArgs {
  static constexpr std::string_view type_name = "velmora_mcp::tools::agile::NoArgs";
  static constexpr auto fields() { return std::tuple<>{}; }
  static constexpr auto log_parts() { return std::tuple<>{}; }
};

struct ListSprintsArgs {
  std::string board_name;

  // Only the part after the last `::` shows in a refusal, as "expected struct ListSprintsArgs".
  static constexpr std::string_view type_name = "velmora_mcp::tools::agile::ListSprintsArgs";
  static constexpr auto fields() {
    return std::tuple{args::field("board_name", &ListSprintsArgs::board_name,
                                  "Name of the agile board whose sprints to list.", bounds::kName)};
  }
  static constexpr auto log_parts() {
    return std::tuple{args::log_value("board", &ListSprintsArgs::board_name)};
  }
};

// All three members are plain strings, so all are required; when several are absent, the refusal
// names the first in declaration order, issue_id.
struct SetSprintArgs {
  std::string issue_id;
  std::string board_name;
  std::string sprint_name;

  static constexpr std::string_view type_name = "velmora_mcp::tools::agile::SetSprintArgs";
  static constexpr auto fields() {
    using R = SetSprintArgs;
    return std::tuple{
        args::field("issue_id", &R::issue_id, issues::issue_id_description, bounds::kIdentifier),
        args::field("board_name", &R::board_name, "Name of the agile board the sprint belongs to.",
                    bounds::kName),
        args::field("sprint_name", &R::sprint_name, "Name of the sprint to assign the issue to.",
                    bounds::kName),
    };
  }
  // Each part logs its argument's text as key=value.
  static constexpr auto log_parts() {
    using R = SetSprintArgs;
    return std::tuple{args::log_value("issue_id", &R::issue_id), args::log_value("board", &R::board_name),
                      args::log_value("sprint", &R::sprint_name)};
  }
};

std::string list_boards(const ToolContext& ctx, NoArgs args);
std::string list_sprints(const ToolContext& ctx, ListSprintsArgs args);
std::string set_issue_sprint(const ToolContext& ctx, SetSprintArgs args);

// The agile tools, in catalogue order.
std::vector<Tool> tools();

}  // namespace velmora_mcp::tools::agile

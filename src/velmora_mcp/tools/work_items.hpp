/*
 * Declares the argument records of the work item tools and their three bodies. Each record pairs
 * its members with a `fields()` tuple, giving each JSON field's name, member pointer, description
 * and, for strings, a bounds limit, and a `log_parts()` tuple that picks what of a call is logged.
 * `type_name` carries the record's qualified name as a constant. The issue id's description is
 * shared with the issue tools through `issues::issue_id_description`.
 */
#pragma once
// The work item (time tracking) tools: their argument records, bodies and rows.

#include <cstdint>
#include <string>
#include <vector>

#include "velmora_mcp/tools/args.hpp"
#include "velmora_mcp/tools/bounds.hpp"
#include "velmora_mcp/tools/issues.hpp"
#include "velmora_mcp/tools/tool.hpp"

namespace velmora_mcp::tools::work_items {

struct ListWorkItemsArgs {
  std::string issue_id;

  static constexpr std::string_view type_name = "velmora_mcp::tools::work_items::ListWorkItemsArgs";
  // The tuple's order is the order the fields are declared to the catalogue; the id is held to
  // `bounds::kIdentifier`.
  static constexpr auto fields() {
    return std::tuple{args::field("issue_id", &ListWorkItemsArgs::issue_id, issues::issue_id_description,
                                  bounds::kIdentifier)};
  }
  static constexpr auto log_parts() {
    return std::tuple{args::log_value("issue_id", &ListWorkItemsArgs::issue_id)};
  }
};

struct AddWorkItemArgs {
  std::string issue_id;
  // Unsigned, so no negative count can be held; it stays 0 unless the caller supplies a value, and
  // `fields()` attaches no bound to it.
  std::uint32_t minutes = 0;
  std::string description;

  static constexpr std::string_view type_name = "velmora_mcp::tools::work_items::AddWorkItemArgs";
  static constexpr auto fields() {
    using R = AddWorkItemArgs;
    return std::tuple{
        args::field("issue_id", &R::issue_id, issues::issue_id_description, bounds::kIdentifier),
        args::field("minutes", &R::minutes, "Duration of the work in minutes (must be positive)."),
        args::field("description", &R::description,
                    "Description of the work performed (required by YouTrack).", bounds::kLongText),
    };
  }
  static constexpr auto log_parts() {
    using R = AddWorkItemArgs;
    // The description's text is not logged: it is reduced to a `has_description` entry taken from
    // whether it is empty, while the id and minutes are logged as given.
    return std::tuple{args::log_value("issue_id", &R::issue_id), args::log_value("minutes", &R::minutes),
                      args::log_nonempty("has_description", &R::description)};
  }
};

struct DeleteWorkItemArgs {
  std::string issue_id;
  std::string work_item_id;

  static constexpr std::string_view type_name = "velmora_mcp::tools::work_items::DeleteWorkItemArgs";
  static constexpr auto fields() {
    using R = DeleteWorkItemArgs;
    return std::tuple{
        args::field("issue_id", &R::issue_id, issues::issue_id_description, bounds::kIdentifier),
        args::field("work_item_id", &R::work_item_id, "The work item's ID.", bounds::kIdentifier)};
  }
  static constexpr auto log_parts() {
    using R = DeleteWorkItemArgs;
    // Both ids are logged, so a deletion can be traced to its issue and item.
    return std::tuple{args::log_value("issue_id", &R::issue_id),
                      args::log_value("work_item_id", &R::work_item_id)};
  }
};

// Each body returns the JSON text of its answer; errors of the tracker API leave them as
// exceptions.
std::string list_work_items(const ToolContext& ctx, ListWorkItemsArgs args);
std::string add_work_item(const ToolContext& ctx, AddWorkItemArgs args);
std::string delete_work_item(const ToolContext& ctx, DeleteWorkItemArgs args);

// The work item tools, in catalogue order.
std::vector<Tool> tools();

}  // namespace velmora_mcp::tools::work_items

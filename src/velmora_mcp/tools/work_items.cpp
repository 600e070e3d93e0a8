/*
 * Implements the three work-item tools over the tracker API held in `ctx.client`, each turning its
 * decoded argument record into a JSON text answer through `util::json`. The add and delete tools
 * first pass `ctx.noted` a description of the change, with each id run through
 * `client_text_shown`, and only then call the API. They then answer with a small ordered object
 * that echoes the ids they were given. `tools()` binds each body to its argument record with
 * `make_tool`, under the tool name and the description a client sees.
 */
#include "velmora_mcp/tools/work_items.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "velmora_client/api/comments.hpp"
#include "velmora_mcp/tools/util.hpp"

namespace velmora_mcp::tools::work_items {

namespace api = velmora_client::api;

std::string list_work_items(const ToolContext& ctx, ListWorkItemsArgs args) {
  return util::json(api::list_work_items_full(*ctx.client, args.issue_id),
                    cut::Rows{"", std::nullopt, "workItems"});
}

std::string add_work_item(const ToolContext& ctx, AddWorkItemArgs args) {
  // The note is made before the API call, so it is made even when that call throws and the tool
  // fails.
  ctx.noted(fmt::format("a work item on issue {}", velmora::text::client_text_shown(args.issue_id)));
  api::add_work_item(*ctx.client, args.issue_id, args.minutes, args.description);
  // `ordered_json` keeps insertion order, so an answer reads e.g.
  // {"ok":true,"issue_id":"X-1","minutes":30} with its keys in that order.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ok"] = true;
  out["issue_id"] = args.issue_id;
  out["minutes"] = args.minutes;
  return util::json(out);
}

std::string delete_work_item(const ToolContext& ctx, DeleteWorkItemArgs args) {
  ctx.noted(fmt::format("work item {} on issue {}", velmora::text::client_text_shown(args.work_item_id),
                        velmora::text::client_text_shown(args.issue_id)));
  api::delete_work_item(*ctx.client, args.issue_id, args.work_item_id);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ok"] = true;
  // The answer rests only on the API call returning without throwing; nothing is read back to
  // confirm the deletion.
  out["deleted_work_item_id"] = args.work_item_id;
  return util::json(out);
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

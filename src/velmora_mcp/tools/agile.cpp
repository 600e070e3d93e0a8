/*
 * Bodies of the agile tools: each takes an argument record already read and bounded, calls the
 * tracker client through `ctx.client`, and returns JSON text made by util::json, passing the
 * client's rows straight through for the two list tools.
 */
#include "velmora_mcp/tools/agile.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "velmora_client/api/agile.hpp"
#include "velmora_client/api/fields.hpp"
#include "velmora_mcp/tools/util.hpp"

namespace velmora_mcp::tools::agile {

namespace api = velmora_client::api;

std::string list_boards(const ToolContext& ctx, NoArgs) {
  return util::json(api::list_boards(*ctx.client), cut::Rows{"", std::nullopt, "agiles"});
}

std::string list_sprints(const ToolContext& ctx, ListSprintsArgs args) {
  return util::json(api::list_sprints(*ctx.client, args.board_name), cut::Rows{"", std::nullopt, "sprints"});
}

std::string set_issue_sprint(const ToolContext& ctx, SetSprintArgs args) {
  // Names are not looked up: the tracker interprets the command. Names with
  // braces are refused, since they would change what the command says.
  ctx.noted(fmt::format("issue {}", velmora::text::client_text_shown(args.issue_id)));
  // A one-element list, since the client call takes several issues; if it throws, none of the
  // answer below is built.
  api::set_issues_sprint(*ctx.client, {args.issue_id}, args.board_name, args.sprint_name);
  // Ordered JSON keeps keys in insertion order, so the answer reads ok, issue_id, board, sprint;
  // it echoes the request's own arguments, not anything the tracker returned.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ok"] = true;
  out["issue_id"] = args.issue_id;
  out["board"] = args.board_name;
  out["sprint"] = args.sprint_name;
  return util::json(out);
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

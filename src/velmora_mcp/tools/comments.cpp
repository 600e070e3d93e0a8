#include "velmora_mcp/tools/comments.hpp"

#include <utility>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/text.hpp"
#include "velmora_client/api/comments.hpp"
#include "velmora_client/api/inspect.hpp"
#include "velmora_mcp/tools/util.hpp"

namespace velmora_mcp::tools::comments {

namespace api = velmora_client::api;

std::string list_comments(const ToolContext& ctx, ListCommentsArgs args) {
  auto inspection = api::inspect_issue(*ctx.client, args.issue_id);
  // The inspection keeps going when the comments cannot be read and leaves
  // them empty; an empty list here would tell the caller the issue has no
  // comments, so that warning fails the call instead.
  constexpr std::string_view prefix = "comments: ";
  for (const auto& warning : inspection.warnings) {
    if (warning.starts_with(prefix)) {
      throw velmora::Error(
          fmt::format("could not read the comments of {}: {}", args.issue_id, warning.substr(prefix.size())));
    }
  }
  return util::json(inspection.comments, cut::Rows{"", std::nullopt, "comments"});
}

std::string add_comment(const ToolContext& ctx, AddCommentArgs args) {
  ctx.noted(fmt::format("a comment on issue {}", velmora::text::client_text_shown(args.issue_id)));
  api::add_comment(*ctx.client, args.issue_id, std::move(args.text));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ok"] = true;
  out["issue_id"] = args.issue_id;
  return util::json(out);
}

std::vector<Tool> tools() {
  return {
      make_tool<ListCommentsArgs>(
          "list_comments", "List comments on an issue, including author and timestamps.", &list_comments),
      make_tool<AddCommentArgs>("add_comment", "Add a comment to an issue.", &add_comment),
  };
}

}  // namespace velmora_mcp::tools::comments

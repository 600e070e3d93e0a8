// Bodies of the issue tools that search, change and link issues. Each asks
// the tracker through the API operations; their failures leave as exceptions
// that the call frame turns into MCP errors carrying the tracker's text.

#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/memory_account.hpp"
#include "common/text.hpp"
#include "velmora_client/api/api.hpp"
#include "velmora_client/api/errors.hpp"
#include "velmora_mcp/tools/issues.hpp"
#include "velmora_mcp/tools/util.hpp"

namespace velmora_mcp::tools::issues {

namespace api = velmora_client::api;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view log_target = "velmora_mcp::tools::issues";

Json ok_object() {
  Json out = Json::object();
  out["ok"] = true;
  return out;
}

Json counts_json(const std::map<std::string, std::uint64_t>& counts) {
  Json out = Json::object();
  for (const auto& [key, count] : counts) out[key] = count;
  return out;
}

// The answer of a link change that the tracker accepted. The counts are read
// afresh; when that read fails the change has still been made, so the answer
// reports success with a warning instead of the counts: a caller that took a
// failure for "nothing happened" would repeat the change.
std::string link_change_result(const ToolContext& ctx, const LinkArgs& args, std::string_view done) {
  Json out = ok_object();
  out["issue_id"] = args.issue_id;
  out["link_type"] = args.link_type;
  out["target_issue_id"] = args.target_issue_id;
  try {
    out["linkedIssueCounts"] = counts_json(linked_issue_counts(*ctx.client, args.issue_id));
  } catch (const std::exception& e) {
    velmora::log::warn(log_target, "reading link counts after a link change failed",
                       {{"issue", velmora::text::client_text_shown(args.issue_id)},
                        {"error", velmora_client::api::logged_text(e)}});
    out["warning"] = fmt::format("the link was {}, but reading the issue's links afterwards failed: {}", done,
                                 velmora::message_of(e));
  }
  // The counts stand for the link slots and their issues read.
  return util::json(out, std::nullopt, cut::Reads{.made_from = {"links", "issues"}});
}

// Both issues' links change: the note names the pair.
void note_link(const ToolContext& ctx, const LinkArgs& args) {
  ctx.noted(fmt::format("a link from issue {} to issue {}", velmora::text::client_text_shown(args.issue_id),
                        velmora::text::client_text_shown(args.target_issue_id)));
}

}  // namespace

// The caller pages the search: one request, whether or not `top` is given.
// Reading every match here could take thousands of requests and return
// more than any model can read.
std::string search_issues(const ToolContext& ctx, SearchIssuesArgs args) {
  auto search = api::fetch_issues_page(*ctx.client, args.query.value_or(""), args.top, args.skip);
  // An issue whose sprints could not be read says so itself: without it the
  // model would take the missing `sprints` for "on no sprint".
  std::unordered_map<std::string, std::string> warnings;
  for (const auto& skipped : search.unread_sprints)
    warnings.try_emplace(skipped.issue, api::unread_sprints_warning(skipped));
  // The hits' tree is as large as the page read: built where it may be
  // refused, destroyed where it may not. A warning added to a hit grows its
  // members, which copies them and destroys the originals: never where a
  // refusal may come.
  Json hits;
  {
    const velmora::memory::MayRefuse refusable(velmora::memory::Place::tool_result);
    hits = velmora::codec::encode(search.issues);
  }
  for (auto& hit : hits) {
    auto found = warnings.find(hit.value("idReadable", ""));
    if (found != warnings.end()) hit["warning"] = found->second;
  }
  return util::json(std::move(hits), cut::Rows{"", args.skip.value_or(0), "issues"},
                    cut::Reads{.shown = {"customFields", "value", "sprints"}});
}

std::string list_custom_fields(const ToolContext& ctx, IssueIdArgs args) {
  return util::json(api::list_issue_custom_fields(*ctx.client, args.issue_id),
                    cut::Rows{"", std::nullopt, "customFields"}, cut::Reads{.shown = {"value"}});
}

std::string update_issue(const ToolContext& ctx, UpdateIssueArgs args) {
  ctx.noted(fmt::format("issue {}", velmora::text::client_text_shown(args.issue_id)));
  auto issue = api::update_issue(*ctx.client, args.issue_id, args.summary, args.description);
  return util::json(issue, std::nullopt, cut::Reads{.shown = {"customFields", "value"}});
}

std::string delete_issue(const ToolContext& ctx, DeleteIssueArgs args) {
  ctx.noted(fmt::format("issue {}", velmora::text::client_text_shown(args.issue_id)));
  api::delete_issue(*ctx.client, args.issue_id);
  Json out = ok_object();
  out["deleted_issue_id"] = args.issue_id;
  return util::json(out);
}

std::string apply_command(const ToolContext& ctx, ApplyCommandArgs args) {
  // Named by its issue: the command's text may be as long as a call allows.
  ctx.noted(fmt::format("a command on issue {}", velmora::text::client_text_shown(args.issue_id)));
  api::apply_command_one(*ctx.client, args.command, args.issue_id);
  Json out = ok_object();
  out["issue_id"] = args.issue_id;
  out["command"] = args.command;
  return util::json(out);
}

std::string delete_attachment(const ToolContext& ctx, AttachmentIdArgs args) {
  ctx.noted(fmt::format("attachment {} on issue {}", velmora::text::client_text_shown(args.attachment_id),
                        velmora::text::client_text_shown(args.issue_id)));
  api::delete_attachment(*ctx.client, args.issue_id, args.attachment_id);
  Json out = ok_object();
  out["issue_id"] = args.issue_id;
  out["attachment_id"] = args.attachment_id;
  return util::json(out);
}

std::string list_link_types(const ToolContext& ctx, NoArgs) {
  return util::json(api::list_link_types(*ctx.client), cut::Rows{"", std::nullopt, "issueLinkTypes"});
}

std::string list_issue_links(const ToolContext& ctx, IssueIdArgs args) {
  // One row for each slot that links issues, with their ids.
  return util::json(api::list_issue_links(*ctx.client, args.issue_id), std::nullopt,
                    cut::Reads{.made_from = {"links", "issues"}});
}

std::string link_issues(const ToolContext& ctx, LinkArgs args) {
  note_link(ctx, args);
  api::create_link(*ctx.client, args.issue_id, args.link_type, args.target_issue_id);
  return link_change_result(ctx, args, "created");
}

std::string remove_issue_link(const ToolContext& ctx, LinkArgs args) {
  note_link(ctx, args);
  api::delete_link(*ctx.client, args.issue_id, args.link_type, args.target_issue_id);
  return link_change_result(ctx, args, "removed");
}

}  // namespace velmora_mcp::tools::issues

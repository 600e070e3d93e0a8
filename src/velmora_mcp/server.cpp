#include "velmora_mcp/server.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/memory_account.hpp"
#include "velmora_client/api/errors.hpp"
#include "velmora_client/client.hpp"
#include "velmora_mcp/tools/catalogue.hpp"
#include "velmora_mcp/tools/result_budget.hpp"
#include "velmora_mcp/tools/util.hpp"
#include "velmora_mcp/web/app_state.hpp"
#include "velmora_mcp/web/mcp/auth_mw.hpp"

namespace velmora_mcp::server {
namespace {

constexpr std::string_view log_target = "velmora_mcp::server";

// The tracker's answer of a status other than a success that `e` quotes,
// if it is one.
const velmora_client::client::ClientError* tracker_answer(const std::exception& e) {
  using velmora_client::client::ClientError;
  const ClientError* client = nullptr;
  if (const auto* api = dynamic_cast<const velmora_client::api::ApiError*>(&e); api != nullptr) {
    if (api->client_error) client = &*api->client_error;
  } else {
    client = dynamic_cast<const ClientError*>(&e);
  }
  return client != nullptr && client->kind == ClientError::Kind::Status ? client : nullptr;
}

}  // namespace

const std::string_view instructions =
    "YouTrack MCP server. Tools to search and manage issues (get/create/update/delete, apply commands to "
    "change "
    "state/assignee/priority/tags, activity history, custom fields, attachments "
    "(list/upload/download/delete), "
    "link types), comments, time-tracking work items, projects (states, VCS), knowledge base articles, agile "
    "boards and sprints, and users. Configured via YOUTRACK_BASE_URL and YOUTRACK_TOKEN.";

ClientSource ClientSource::single(tools::ClientHandle client) {
  return ClientSource(
      [client = std::move(client)](const RequestContext&, velmora::log::Span& span) {
        span.record({"user", "single"});
        velmora::log::debug(log_target, "resolved single stdio client");
        return client;
      },
      true);
}

ClientSource ClientSource::per_user(Resolver resolver) {
  return ClientSource(std::move(resolver), false);
}

ClientSource ClientSource::per_user(std::shared_ptr<const web::AppState> state) {
  return per_user(
      [state = std::move(state)](const RequestContext& ctx, velmora::log::Span& span) -> tools::ClientHandle {
        if (!ctx.principal) {
          constexpr std::string_view message = "no authenticated principal on the request";
          velmora::log::warn(log_target, message);
          throw error::ToolError(error::invalid_request(std::string(message)));
        }
        const std::int64_t user_id = ctx.principal->user_id;
        span.record({"user", user_id});
        tools::ClientHandle client;
        try {
          client = state->client_for_user(user_id);
        } catch (const std::exception& e) {
          // Only the outermost text: the causes may quote stored or Hub details
          // the MCP client has no use for.
          const std::string_view why = velmora::message_of(e);
          velmora::log::warn(log_target, "resolving per-user client failed",
                             {{"user_id", user_id}, {"error", why}});
          throw error::ToolError(error::McpError{
              error::internal_error_code, fmt::format("resolving user client: {}", why), std::nullopt});
        }
        velmora::log::debug(log_target, "resolved per-user client", {{"user_id", user_id}});
        return client;
      });
}

tools::ClientHandle ClientSource::resolve(const RequestContext& ctx, velmora::log::Span& span) const {
  return resolver_(ctx, span);
}

Json ToolResult::to_json() const& {
  return ToolResult(*this).to_json();
}

Json ToolResult::to_json() && {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  Json content = Json::array();
  content.push_back(std::move(item));
  if (!cut_note.empty()) content.push_back(Json{{"type", "text"}, {"text", std::move(cut_note)}});
  Json j = Json::object();
  j["content"] = std::move(content);
  j["isError"] = is_error;
  return j;
}

Json descriptor_json(const tools::Tool& tool, bool local_files_allowed) {
  Json j = Json::object();
  j["name"] = tool.name;
  j["description"] = tool.description_for(local_files_allowed);
  j["inputSchema"] = *tool.input_schema;
  return j;
}

VelmoraMcpServer::VelmoraMcpServer(ClientSource source)
    : VelmoraMcpServer(std::move(source), tools::catalogue()) {}

VelmoraMcpServer::VelmoraMcpServer(ClientSource source, std::vector<tools::Tool> tools)
    : source_(std::move(source)), tools_(std::move(tools)) {
  // Byte order of the names; a later row with a name already present replaces
  // the earlier one.
  std::stable_sort(tools_.begin(), tools_.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  std::vector<tools::Tool> unique;
  for (auto& tool : tools_) {
    if (!unique.empty() && unique.back().name == tool.name) {
      unique.back() = std::move(tool);
    } else {
      unique.push_back(std::move(tool));
    }
  }
  tools_ = std::move(unique);
}

std::shared_ptr<VelmoraMcpServer> VelmoraMcpServer::for_stdio(const config::Config& config) {
  auto client = std::make_shared<velmora_client::client::Client>(config.base_url, config.token);
  return std::make_shared<VelmoraMcpServer>(ClientSource::single(std::move(client)));
}

std::shared_ptr<VelmoraMcpServer> VelmoraMcpServer::per_user(std::shared_ptr<const web::AppState> state) {
  return std::make_shared<VelmoraMcpServer>(ClientSource::per_user(std::move(state)));
}

Json VelmoraMcpServer::get_info(std::string_view negotiated_version) const {
  Json j = Json::object();
  j["protocolVersion"] = negotiated_version;
  j["capabilities"] = Json{{"tools", Json::object()}};
  j["serverInfo"] = Json{{"name", server_name}, {"version", server_version}};
  j["instructions"] = instructions;
  return j;
}

Json VelmoraMcpServer::list_tools() const {
  Json list = Json::array();
  for (const auto& tool : tools_) list.push_back(descriptor_json(tool, source_.local_files_allowed()));
  return Json{{"tools", std::move(list)}};
}

const tools::Tool* VelmoraMcpServer::get_tool(std::string_view name) const {
  auto it = std::lower_bound(tools_.begin(), tools_.end(), name,
                             [](const tools::Tool& t, std::string_view n) { return t.name < n; });
  if (it == tools_.end() || it->name != name) return nullptr;
  return &*it;
}

CallOutcome VelmoraMcpServer::call_tool(std::string_view name, const Json* arguments,
                                        const RequestContext& ctx) const {
  const tools::Tool* tool = get_tool(name);
  if (tool == nullptr) return error::invalid_params("tool not found");
  static const Json empty = Json::object();
  const Json& object = (arguments == nullptr || arguments->is_null()) ? empty : *arguments;
  tools::PreparedCall call;
  try {
    // Reading the arguments into the call's record may be refused memory;
    // what was read goes with the refusal.
    const velmora::memory::MayRefuse refusable(velmora::memory::Place::tool_arguments);
    call = tool->prepare(object);
  } catch (const tools::args::ArgumentOutOfBounds& e) {
    // Past what the published schema allows: refused before any work, and
    // the text names the argument and its bound, never the value.
    return error::invalid_params(std::string(velmora::message_of(e)));
  } catch (const tools::args::ArgsError& e) {
    // Unreadable arguments are the caller's to fix: a tool result marked as an
    // error, not a protocol error, so the model sees the reason.
    return ToolResult{fmt::format("failed to deserialize parameters: {}", velmora::message_of(e)), true};
  }
  return run_tool(*tool, std::move(call), ctx);
}

CallOutcome VelmoraMcpServer::run_tool(const tools::Tool& tool, tools::PreparedCall call,
                                       const RequestContext& ctx) const {
  velmora::log::Span span("tool", {{"name", std::string(tool.name)}});
  tools::ToolContext tool_ctx;
  tool_ctx.local_files_allowed = source_.local_files_allowed();
  tool_ctx.changes = ctx.changes;
  try {
    tool_ctx.client = source_.resolve(ctx, span);
  } catch (const error::ToolError& e) {
    return e.error();
  } catch (const std::exception& e) {
    return error::internal_error(e);
  }
  velmora::log::info(log_target, "tool call started", {{"args", call.summary}});
  auto start = std::chrono::steady_clock::now();
  auto elapsed_ms = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count());
  };
  // The log line shows the failure as `logged_text` cuts it: the client's
  // answer quotes more of the tracker's.
  auto failed = [&](error::McpError err, std::string logged) -> CallOutcome {
    velmora::log::warn(log_target, "tool call failed", {{"elapsed_ms", elapsed_ms()}, {"error", logged}});
    return err;
  };
  try {
    // A result never fails for being large: what the tracker answers is
    // cut as it arrives past what a result could hold whole, and the
    // result is cut to what one answer holds (tools/result_budget.hpp).
    const velmora_client::client::ClippedAnswers clipped(
        tools::budget::kUncutAnswerBytes, tools::budget::kReceivedTextBytes, tools::budget::kListBytes,
        tools::budget::kRowsAfterBytes, tools::budget::kAnswerRowBytes, tools::budget::kValueBytes);
    tools::util::CutNotes notes;
    std::string text = call.run(tool_ctx);
    notes.heard_received(clipped.lists_cut());
    std::string note = notes.note();
    velmora::log::info(log_target, "tool call succeeded", {{"elapsed_ms", elapsed_ms()}});
    if (!note.empty()) velmora::log::info(log_target, "tool result cut to fit one answer");
    return ToolResult{std::move(text), false, std::move(note)};
  } catch (const error::ToolError& e) {
    return failed(e.error(), velmora_client::api::logged_text(e));
  } catch (const std::exception& e) {
    // An error that takes the place of this one (no room for its text, the
    // service stopping) still shows what the tracker answered.
    if (tool_ctx.changes) {
      if (const auto* answer = tracker_answer(e); answer != nullptr && !answer->body.empty()) {
        tool_ctx.changes->failed_with(answer->status, std::string(velmora::message_of(e)));
      }
    }
    // Also a broken invariant inside a body: only this call fails.
    return failed(error::internal_error(e), velmora_client::api::logged_text(e));
  } catch (...) {
    return failed(error::McpError{error::internal_error_code, "unknown failure", std::nullopt},
                  "unknown failure");
  }
}

}  // namespace velmora_mcp::server

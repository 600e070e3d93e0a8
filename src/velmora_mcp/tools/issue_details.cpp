// Bodies of the issue tools that read an issue in depth or move files:
// get_issue, create_issue, activities, schedule, timeline, attachments, and
// the linked-issue counts the link tools report.

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/codec.hpp"
#include "common/json_object.hpp"
#include "common/memory_account.hpp"
#include "common/text.hpp"
#include "velmora_client/api/api.hpp"
#include "velmora_client/client.hpp"
#include "velmora_mcp/error.hpp"
#include "velmora_mcp/tools/issues.hpp"
#include "velmora_mcp/tools/util.hpp"

namespace velmora_mcp::tools::issues {

namespace api = velmora_client::api;
namespace models = velmora_client::models;
using Json = nlohmann::ordered_json;

namespace {

[[noreturn]] void refuse(std::string message) {
  throw error::ToolError(error::invalid_params(std::move(message)));
}

// The last component of a name that may carry directories ("/" or "\"),
// ignoring empty and "." components; nothing when there is none or it is "..".
std::optional<std::string> plain_file_name(std::string_view name) {
  std::optional<std::string> last;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part != ".") last = std::string(part);
    start = end + 1;
  }
  if (!last || *last == ".." || last->find('\0') != std::string::npos) return std::nullopt;
  return last;
}

// The tool text of `result` with `bytes` in Base64 as its last member,
// `content_base64`, encoded straight into the text: the file is held at most
// as its bytes and its text at once, never also as a Base64 string and a
// JSON value to be rendered. The bytes are freed once encoded.
std::string with_base64_content(Json result, std::string bytes) {
  result["content_base64"] = "";
  const std::string frame = util::json(result);
  // The empty value is the text's last "": the Base64 goes between its quotes
  // (its symbols need no escaping in JSON).
  const std::size_t at = frame.rfind("\"\"") + 1;
  std::string text;
  {
    // The text is a third larger than the file: taken where it may be
    // refused, and never grown after.
    const velmora::memory::MayRefuse refusable(velmora::memory::Place::tool_text);
    text.reserve(frame.size() + velmora::base64::encoded_size(bytes.size()));
  }
  text.append(frame, 0, at);
  velmora::base64::encode_append(text, bytes);
  std::string().swap(bytes);
  text.append(frame, at);
  return text;
}

std::string too_large(std::string_view what, std::uint64_t size) {
  return fmt::format("{} is {} bytes, which exceeds the {}-byte limit", what, size, kMaxUploadBytes);
}

// A `file_path` may name the server's own state however it is spelled (a
// symlink, "..", /proc/self/root/...): /proc holds the process environment
// with the tracker token, /sys and /dev the machine's. The path is judged by
// where it really leads, and a proc or sysfs file system mounted elsewhere is
// refused as well. The upload then opens the path as given (its file name
// names the attachment); only someone who can already change the server's
// files could swap it in between.
void refuse_system_file(const std::string& path) {
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) refuse(fmt::format("cannot read {}: {}", path, std::generic_category().message(errno)));
  const std::string_view resolved = real.get();
  auto refuse_as = [&](std::string_view where) {
    refuse(
        fmt::format("refusing to upload {}: it resolves to {}{}; files under /proc, /sys and /dev are never "
                    "uploaded (they hold the server's own state, such as its environment)",
                    path, resolved, where));
  };
  for (const std::string_view root : std::array<std::string_view, 3>{"/proc", "/sys", "/dev"}) {
    if (resolved.starts_with(root) && (resolved.size() == root.size() || resolved[root.size()] == '/')) {
      refuse_as("");
    }
  }
  struct statfs fs{};
  if (::statfs(real.get(), &fs) == 0 && (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC)) {
    refuse_as(", on a proc or sysfs file system");
  }
}

}  // namespace

std::string get_issue(const ToolContext& ctx, GetIssueArgs args) {
  models::IssueInspect inspection = api::inspect_issue(*ctx.client, args.issue_id);
  // The sprints travel inside the issue record here, not beside it.
  inspection.issue.sprints = std::move(inspection.sprints);
  // The tree is as large as the issue read: built where it may be refused,
  // destroyed where it may not.
  Json result;
  {
    const velmora::memory::MayRefuse refusable(velmora::memory::Place::tool_result);
    result = velmora::codec::object_of({
        {"issue", velmora::codec::encode(inspection.issue)},
        {"comments", velmora::codec::encode(inspection.comments)},
        {"workItems", velmora::codec::encode(inspection.work_items)},
        {"links", velmora::codec::encode(inspection.links)},
        {"warnings", inspection.warnings},
    });
  }
  return util::json(
      std::move(result), cut::Rows{"comments", std::nullopt, "comments"},
      cut::Reads{.shown = {"customFields", "value", "sprints", "workItems", "links", "issues"}});
}

std::string create_issue(const ToolContext& ctx, CreateIssueArgs args) {
  api::CreateIssueRequest request;
  request.project_short_name = std::move(args.project_short_name);
  request.summary = std::move(args.summary);
  request.description = args.description.value_or("");
  request.issue_type = std::move(args.issue_type);
  request.assignee = std::move(args.assignee);
  ctx.noting(fmt::format("issue \"{}\" in project {}", velmora::text::client_text_shown(request.summary),
                         velmora::text::client_text_shown(request.project_short_name)));
  auto issue = api::create_issue(*ctx.client, request);
  ctx.noted("issue " + issue.id_readable);
  return util::json(issue, std::nullopt, cut::Reads{.shown = {"customFields", "value"}});
}

std::string get_issue_activities(const ToolContext& ctx, ActivitiesArgs args) {
  const std::size_t limit = args.limit.value_or(100);
  return util::json(api::list_issue_activities(*ctx.client, args.issue_id, api::kDefaultActivityCategories,
                                               std::nullopt, std::nullopt, limit),
                    cut::Rows{"", std::nullopt, "activities"}, cut::Reads{.shown = {"added", "removed"}});
}

std::string set_issue_schedule(const ToolContext& ctx, SetScheduleArgs args) {
  if (!args.start_date && !args.due_date && !args.estimation_minutes) {
    refuse("provide at least one of start_date, due_date, or estimation_minutes");
  }
  const std::string start_field = args.start_date_field.value_or("Start date");
  const std::string due_field = args.due_date_field.value_or("Due date");
  ctx.noted(fmt::format("issue {}", velmora::text::client_text_shown(args.issue_id)));
  // Assigning to a present key keeps its first position.
  Json applied = Json::object();
  if (args.start_date) {
    api::set_date_field(*ctx.client, args.issue_id, start_field, *args.start_date);
    applied[start_field] = *args.start_date;
  }
  if (args.due_date) {
    api::set_date_field(*ctx.client, args.issue_id, due_field, *args.due_date);
    applied[due_field] = *args.due_date;
  }
  if (args.estimation_minutes) {
    const std::string duration = fmt::format("{}m", *args.estimation_minutes);
    api::apply_command_one(*ctx.client, fmt::format("Estimation {}", duration), args.issue_id);
    applied["Estimation"] = duration;
  }
  Json result = Json::object();
  result["ok"] = true;
  result["issue_id"] = args.issue_id;
  result["applied"] = std::move(applied);
  return util::json(result);
}

std::string get_issue_timeline(const ToolContext& ctx, TimelineArgs args) {
  constexpr std::string_view kNoSelection = "provide a non-empty query or issue_ids";
  api::TimelineSelector selector;
  if (!args.issue_ids) {
    if (!args.query || velmora::text::trim(*args.query).empty()) refuse(std::string(kNoSelection));
    selector = api::TimelineQuery{std::move(*args.query)};
  } else if (args.query) {
    refuse("provide either query or issue_ids, not both");
  } else {
    if (args.issue_ids->empty()) refuse(std::string(kNoSelection));
    selector = api::TimelineIds{std::move(*args.issue_ids)};
  }
  models::TimelineConfig config;
  if (args.start_date_field) config.start_date_field = std::move(*args.start_date_field);
  if (args.estimation_field) config.estimation_field = std::move(*args.estimation_field);
  if (args.due_date_field) config.due_date_field = std::move(*args.due_date_field);
  if (args.assignee_field) config.assignee_field = std::move(*args.assignee_field);
  if (args.dependency_link) config.dependency_verb = std::move(*args.dependency_link);
  if (args.aggregation_link) config.parent_verb = std::move(*args.aggregation_link);
  if (args.minutes_per_day) config.minutes_per_day = *args.minutes_per_day;
  // Each entry is made from its issue's fields and link slots (and the
  // issues a query found), none of which it shows as they came.
  return util::json(api::build_timeline(*ctx.client, selector, config), std::nullopt,
                    cut::Reads{.made_from = {"issues", "customFields", "value", "links"}});
}

std::map<std::string, std::uint64_t> build_linked_issue_counts(
    const std::vector<models::IssueLinkSummary>& summaries) {
  std::map<std::string, std::uint64_t> counts;
  for (const auto& summary : summaries) {
    if (summary.targets.empty()) continue;
    const std::string& key = summary.verb && !summary.verb->empty() ? *summary.verb : summary.link_type;
    counts[key] += summary.targets.size();
  }
  return counts;
}

std::map<std::string, std::uint64_t> linked_issue_counts(const velmora_client::client::Client& client,
                                                         std::string_view issue_id) {
  // The links are read to be counted: what the call keeps is the counts.
  velmora_client::client::DroppedOnceUsed read;
  auto counts = build_linked_issue_counts(api::list_issue_links(client, issue_id));
  for (const auto& [key, count] : counts) read.keep(key.size() + sizeof count, 2);
  return counts;
}

std::string list_issue_attachments(const ToolContext& ctx, IssueIdArgs args) {
  return util::json(api::list_attachments(*ctx.client, args.issue_id),
                    cut::Rows{"", std::nullopt, "attachments"});
}

UploadSource resolve_upload_source(std::optional<std::string> file_path,
                                   std::optional<args::Base64Text> content,
                                   std::optional<std::string> filename) {
  if (file_path && !content) return UploadPath{std::move(*file_path)};
  if (file_path) refuse("provide either file_path or content, not both");
  if (!content) refuse("provide a file_path or base64 content to upload");
  if (!filename) refuse("filename is required when uploading base64 content");
  auto name = plain_file_name(*filename);
  if (!name) refuse("filename is not a valid file name");
  // A text the reader did not keep comes with the refusal decoding gives.
  if (content->refusal) refuse(fmt::format("content is not valid base64: {}", *content->refusal));
  // Decoded where it lies: the Base64 text's buffer holds the bytes that are
  // sent, and no second buffer of the file's size is taken.
  std::string bytes = std::move(content->text);
  try {
    velmora::base64::decode_in_place(bytes);
  } catch (const velmora::base64::DecodeError& e) {
    refuse(fmt::format("content is not valid base64: {}", e.message()));
  }
  if (bytes.size() > kMaxUploadBytes) refuse(too_large("attachment", bytes.size()));
  return UploadContent{std::move(*name), std::move(bytes)};
}

std::string add_issue_attachment(const ToolContext& ctx, AddAttachmentArgs args) {
  UploadSource source =
      resolve_upload_source(std::move(args.file_path), std::move(args.content), std::move(args.filename));
  const std::string note =
      fmt::format("an attachment on issue {}", velmora::text::client_text_shown(args.issue_id));
  if (auto* content = std::get_if<UploadContent>(&source)) {
    // Built in memory: the bytes never pass through a file of the server.
    ctx.noted(note);
    return util::json(api::upload_attachment_bytes(*ctx.client, args.issue_id, std::move(content->bytes),
                                                   content->file_name),
                      cut::Rows{"", std::nullopt, "attachments"});
  }
  const std::string& path = std::get<UploadPath>(source).path;
  if (!ctx.local_files_allowed) {
    refuse(
        "file_path uploads are not available on this server; send the file as base64 `content` with a `filename`");
  }
  refuse_system_file(path);
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) {
    refuse(fmt::format("cannot read {}: {}", path, std::generic_category().message(errno)));
  }
  if (S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) > kMaxUploadBytes) {
    refuse(too_large(path, static_cast<std::uint64_t>(info.st_size)));
  }
  // The upload opens the file once and reads at most the limit plus one byte,
  // so a file that grows after the check above is still refused.
  ctx.noted(note);
  return util::json(api::upload_attachment(*ctx.client, args.issue_id, path, kMaxUploadBytes),
                    cut::Rows{"", std::nullopt, "attachments"});
}

std::string get_issue_attachment(const ToolContext& ctx, AttachmentIdArgs args) {
  const auto found = api::find_attachment(*ctx.client, args.issue_id, args.attachment_id);
  if (!found) {
    refuse(fmt::format("no attachment with id {} on issue {}", args.attachment_id, args.issue_id));
  }
  if (found->size > static_cast<std::int64_t>(kMaxDownloadBytes)) {
    refuse(
        fmt::format("attachment {} is {} bytes, which exceeds the {}-byte limit of a download; it was not "
                    "fetched",
                    found->id, found->size, kMaxDownloadBytes));
  }
  auto file = api::download_attachment(*ctx.client, found->url, kMaxDownloadBytes);
  Json result = Json::object();
  result["id"] = found->id;
  result["name"] = found->name;
  result["url"] = found->url;
  result["size"] = found->size;
  result["mimeType"] = found->mime_type;
  return with_base64_content(std::move(result), std::move(file.bytes));
}

}  // namespace velmora_mcp::tools::issues

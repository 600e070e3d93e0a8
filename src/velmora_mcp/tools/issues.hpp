/*
 * Declares what the issue tools need: the argument records, the tool bodies, and helpers for link
 * counts and attachment uploads. Each *Args record holds the members a call's arguments fill and a
 * literal type_name. Its fields() tuple gives each member a wire name and a description; text and
 * list members also get a bounds limit, numbers get none. Its log_parts() tuple picks which
 * members are logged, either by value or, through log_present, only by whether they are set. The
 * bodies take a ToolContext and one record and return a string, and tools() gathers them into Tool
 * rows.
 */
#pragma once
// The issue tools: their argument records, bodies and table rows.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmora_client/models/link.hpp"
#include "velmora_mcp/tools/args.hpp"
#include "velmora_mcp/tools/bounds.hpp"
#include "velmora_mcp/tools/tool.hpp"

namespace velmora_mcp::tools::issues {

// Used by every issue_id field in this file except those of DeleteIssueArgs and LinkArgs. Those
// two write their own text, because deletion also accepts a draft ID and a link names its source
// issue.
inline constexpr std::string_view issue_id_description =
    "Issue ID, either the readable ID (e.g. `PROJ-123`) or the database ID.";

// Every member is optional. top and skip are unsigned 32-bit, so a negative count cannot be held,
// and only query gets a bounds limit.
struct SearchIssuesArgs {
  std::optional<std::string> query;
  std::optional<std::uint32_t> top;
  std::optional<std::uint32_t> skip;

  // The record's qualified name, written out as a literal. Renaming the struct or the namespace
  // leaves it stale unless it is edited too; the same holds for every type_name below.
  static constexpr std::string_view type_name = "velmora_mcp::tools::issues::SearchIssuesArgs";
  // Pairs each wire name with its member and description. The numeric top and skip pass no bounds
  // limit, unlike query.
  static constexpr auto fields() {
    using R = SearchIssuesArgs;
    return std::tuple{
        args::field("query", &R::query,
                    "YouTrack search query, e.g. `project: PROJ State: Open #Unresolved`.\n"
                    "Defaults to all visible issues when empty.",
                    bounds::kQuery),
        args::field("top", &R::top, "Maximum number of issues to return."),
        args::field("skip", &R::skip, "Number of issues to skip (for paging)."),
    };
  }
  // All three members are logged by value, including the free-text query.
  static constexpr auto log_parts() {
    using R = SearchIssuesArgs;
    return std::tuple{args::log_value("query", &R::query), args::log_value("top", &R::top),
                      args::log_value("skip", &R::skip)};
  }
};

// The ID is a plain required string, limited by bounds::kIdentifier.
struct GetIssueArgs {
  std::string issue_id;

  static constexpr std::string_view type_name = "velmora_mcp::tools::issues::GetIssueArgs";
  static constexpr auto fields() {
    return std::tuple{
        args::field("issue_id", &GetIssueArgs::issue_id, issue_id_description, bounds::kIdentifier)};
  }
  static constexpr auto log_parts() {
    return std::tuple{args::log_value("issue_id", &GetIssueArgs::issue_id)};
  }
};

// project_short_name and summary are required strings; description, issue_type and assignee may be
// absent. Each string has its own bound, and the description gets the larger kLongText.
struct CreateIssueArgs {
  std::string project_short_name;
  std::string summary;
  std::optional<std::string> description;
  std::optional<std::string> issue_type;
  std::optional<std::string> assignee;

  static constexpr std::string_view type_name = "velmora_mcp::tools::issues::CreateIssueArgs";
  static constexpr auto fields() {
    using R = CreateIssueArgs;
    return std::tuple{
        args::field("project_short_name", &R::project_short_name,
                    "Project short name the issue belongs to (e.g. `PROJ`).", bounds::kName),
        args::field("summary", &R::summary, "Issue summary (title).", bounds::kSummary),
        args::field("description", &R::description, "Issue description (Markdown).", bounds::kLongText),
        args::field("issue_type", &R::issue_type, "Optional issue Type (e.g. `Bug`, `Task`).", bounds::kName),
        args::field("assignee", &R::assignee, "Optional assignee login.", bounds::kName),
    };
  }
  // The project is logged under the key "project", not its wire name. summary is not logged at
  // all, and description only as has_description.
  static constexpr auto log_parts() {
    using R = CreateIssueArgs;
    return std::tuple{
        args::log_value("project", &R::project_short_name), args::log_value("issue_type", &R::issue_type),
        args::log_value("assignee", &R::assignee), args::log_present("has_description", &R::description)};
  }
};

// Only issue_id is required. The record itself does not require summary or description to be set.
struct UpdateIssueArgs {
  std::string issue_id;
  std::optional<std::string> summary;
  std::optional<std::string> description;

  static constexpr std::string_view type_name = "velmora_mcp::tools::issues::UpdateIssueArgs";
  static constexpr auto fields() {
    using R = UpdateIssueArgs;
    return std::tuple{
        args::field("issue_id", &R::issue_id, issue_id_description, bounds::kIdentifier),
        args::field("summary", &R::summary, "New summary (title).", bounds::kSummary),
        args::field("description", &R::description, "New description (Markdown).", bounds::kLongText),
    };
  }
  // Neither new text is logged, only whether each one was given.
  static constexpr auto log_parts() {
    using R = UpdateIssueArgs;
    return std::tuple{args::log_value("issue_id", &R::issue_id),
                      args::log_present("has_summary", &R::summary),
                      args::log_present("has_description", &R::description)};
  }
};

// Shares the issue_id field of the other records but carries its own description, which adds draft
// IDs and the warning that deletion cannot be undone.
struct DeleteIssueArgs {
  std::string issue_id;

  static constexpr std::string_view type_name = "velmora_mcp::tools::issues::DeleteIssueArgs";
  static constexpr auto fields() {
    return std::tuple{args::field("issue_id", &DeleteIssueArgs::issue_id,
                                  "Issue ID to delete: a readable ID (e.g. `PROJ-123`), a database ID, or a\n"
                                  "draft ID (e.g. `3-22`). Deletion is IRREVERSIBLE.",
                                  bounds::kIdentifier)};
  }
  static constexpr auto log_parts() {
    return std::tuple{args::log_value("issue_id", &DeleteIssueArgs::issue_id)};
  }
};

// Both members are required. The command is free text limited by bounds::kCommand, and log_parts
// records it in full.
struct ApplyCommandArgs {
  std::string issue_id;
  std::string command;

  static constexpr std::string_view type_name = "velmora_mcp::tools::issues::ApplyCommandArgs";
  static constexpr auto fields() {
    using R = ApplyCommandArgs;
    return std::tuple{
        args::field("issue_id", &R::issue_id, issue_id_description, bounds::kIdentifier),
        args::field("command", &R::command,
                    "The YouTrack command to apply, e.g. `State Fixed`, `Assignee me`,\n"
                    "`Priority Critical tag regression`, `Estimation 2h`. This is the way to\n"
                    "change state, assignee, priority, type, estimation, tags, and links.",
                    bounds::kCommand),
    };
  }
  static constexpr auto log_parts() {
    using R = ApplyCommandArgs;
    return std::tuple{args::log_value("issue_id", &R::issue_id), args::log_value("command", &R::command)};
  }
};

// limit is an optional unsigned 32-bit count with no bounds limit.
struct ActivitiesArgs {
  std::string issue_id;
  std::optional<std::uint32_t> limit;

  static constexpr std::string_view type_name = "velmora_mcp::tools::issues::ActivitiesArgs";
  static constexpr auto fields() {
    using R = ActivitiesArgs;
    return std::tuple{
        args::field("issue_id", &R::issue_id, issue_id_description, bounds::kIdentifier),
        args::field("limit", &R::limit, "Maximum number of activity entries to return."),
    };
  }
  static constexpr auto log_parts() {
    using R = ActivitiesArgs;
    return std::tuple{args::log_value("issue_id", &R::issue_id), args::log_value("limit", &R::limit)};
  }
};

// The argument record of list_custom_fields, list_issue_attachments and list_issue_links.
struct IssueIdArgs {
  std::string issue_id;

  static constexpr std::string_view type_name = "velmora_mcp::tools::issues::IssueIdArgs";
  static constexpr auto fields() {
    return std::tuple{
        args::field("issue_id", &IssueIdArgs::issue_id, issue_id_description, bounds::kIdentifier)};
  }
  static constexpr auto log_parts() {
    return std::tuple{args::log_value("issue_id", &IssueIdArgs::issue_id)};
  }
};

// All three source members are optional here. The rule that exactly one of file_path and content
// is given, and that content comes with filename, is checked by resolve_upload_source, not by this
// record.
struct AddAttachmentArgs {
  std::string issue_id;
  std::optional<std::string> file_path;
  std::optional<args::Base64Text> content;
  std::optional<std::string> filename;

  static constexpr std::string_view type_name = "velmora_mcp::tools::issues::AddAttachmentArgs";
  static constexpr auto fields() {
    using R = AddAttachmentArgs;
    return std::tuple{
        args::field("issue_id", &R::issue_id, issue_id_description, bounds::kIdentifier),
        args::field("file_path", &R::file_path,
                    "Path to a local file to upload (primary input). Mutually exclusive with\n"
                    "`content`; provide exactly one. The file's name (and thus extension, from\n"
                    "which YouTrack infers the MIME type) is taken from this path.",
                    bounds::kLocalPath),
        args::field("content", &R::content,
                    "Base64-encoded file bytes to upload. Mutually exclusive with `file_path`;\n"
                    "provide exactly one. Requires `filename`.",
                    bounds::kBase64Content),
        args::field("filename", &R::filename,
                    "File name to store the attachment under when uploading via `content`. Its\n"
                    "extension drives the MIME type YouTrack infers. Required with `content`;\n"
                    "ignored for `file_path` (the path's own file name is used).",
                    bounds::kName),
    };
  }
  // filename is logged by value. The path and the content are logged only by presence, so neither
  // the local path nor the file bytes reach the log.
  static constexpr auto log_parts() {
    using R = AddAttachmentArgs;
    return std::tuple{args::log_value("issue_id", &R::issue_id), args::log_value("filename", &R::filename),
                      args::log_present("from_path", &R::file_path),
                      args::log_present("from_content", &R::content)};
  }
};

// Shared by get_issue_attachment and delete_attachment. Both IDs are required and limited by
// bounds::kIdentifier.
struct AttachmentIdArgs {
  std::string issue_id;
  std::string attachment_id;

  static constexpr std::string_view type_name = "velmora_mcp::tools::issues::AttachmentIdArgs";
  static constexpr auto fields() {
    using R = AttachmentIdArgs;
    return std::tuple{
        args::field("issue_id", &R::issue_id, issue_id_description, bounds::kIdentifier),
        args::field("attachment_id", &R::attachment_id,
                    "The attachment's `id`, as returned by `list_issue_attachments`.", bounds::kIdentifier),
    };
  }
  static constexpr auto log_parts() {
    using R = AttachmentIdArgs;
    return std::tuple{args::log_value("issue_id", &R::issue_id),
                      args::log_value("attachment_id", &R::attachment_id)};
  }
};

// Empty tuples, so the tool takes no arguments; used by list_link_types. projects has its own
// NoArgs with a different type_name.
struct NoArgs {
  static constexpr std::string_view type_name = "velmora_mcp::tools::issues::NoArgs";
  static constexpr auto fields() { return std::tuple<>{}; }
  static constexpr auto log_parts() { return std::tuple<>{}; }
};

// query and issue_ids are described as exclusive, but both are optional here, so the record does
// not enforce it. minutes_per_day is a signed 64-bit integer with no bounds limit, unlike the
// unsigned 32-bit counts elsewhere. With the stated default of 480, an estimation of 960 minutes
// is described as two days.
struct TimelineArgs {
  std::optional<std::string> query;
  std::optional<std::vector<std::string>> issue_ids;
  std::optional<std::string> start_date_field;
  std::optional<std::string> estimation_field;
  std::optional<std::string> due_date_field;
  std::optional<std::string> assignee_field;
  std::optional<std::string> dependency_link;
  std::optional<std::string> aggregation_link;
  std::optional<std::int64_t> minutes_per_day;

  static constexpr std::string_view type_name = "velmora_mcp::tools::issues::TimelineArgs";
  static constexpr auto fields() {
    using R = TimelineArgs;
    return std::tuple{
        args::field("query", &R::query,
                    "YouTrack search query selecting the issues to chart, e.g.\n"
                    "`project: PROJ #Unresolved`. Provide exactly one of `query` or\n"
                    "`issue_ids`.",
                    bounds::kQuery),
        args::field("issue_ids", &R::issue_ids,
                    "Explicit set of issue IDs to chart, in the order they should appear.\n"
                    "Provide exactly one of `query` or `issue_ids`.",
                    bounds::kIssueIdList),
        args::field("start_date_field", &R::start_date_field,
                    "Date custom field holding each bar's start (default `Start date`).", bounds::kName),
        args::field("estimation_field", &R::estimation_field,
                    "Period custom field holding each bar's duration (default `Estimation`).", bounds::kName),
        args::field("due_date_field", &R::due_date_field,
                    "Date custom field holding a stored end date, preferred over a computed\n"
                    "one (default `Due date`).",
                    bounds::kName),
        args::field("assignee_field", &R::assignee_field,
                    "People custom field used as each bar's owner (default `Assignee`).", bounds::kName),
        args::field("dependency_link", &R::dependency_link,
                    "Dependency link verb; the issues a bar depends on (default `depends on`).",
                    bounds::kName),
        args::field("aggregation_link", &R::aggregation_link,
                    "Aggregation link verb; the parent/child rollup (default `parent for`).", bounds::kName),
        args::field("minutes_per_day", &R::minutes_per_day,
                    "Working minutes per day, used to turn an estimation into calendar days\n"
                    "when no stored end date exists (default `480`, i.e. 8h)."),
    };
  }
  // Only the issue selection is logged. The field names, link verbs and minutes_per_day are not.
  static constexpr auto log_parts() {
    using R = TimelineArgs;
    return std::tuple{args::log_value("query", &R::query), args::log_value("issue_ids", &R::issue_ids)};
  }
};

// Shared by link_issues and remove_issue_link. All three strings are required.
struct LinkArgs {
  std::string issue_id;
  std::string link_type;
  std::string target_issue_id;

  static constexpr std::string_view type_name = "velmora_mcp::tools::issues::LinkArgs";
  static constexpr auto fields() {
    using R = LinkArgs;
    return std::tuple{
        args::field("issue_id", &R::issue_id,
                    "Source issue ID, either the readable ID (e.g. `PROJ-123`) or the\n"
                    "database ID.",
                    bounds::kIdentifier),
        args::field("link_type", &R::link_type,
                    "Link type, identified by its inward/outward command verb (e.g.\n"
                    "`depends on`, `parent for`, `relates to`) or the link-type display name.\n"
                    "Use `list_link_types` to discover the available verbs.",
                    bounds::kName),
        args::field("target_issue_id", &R::target_issue_id, "Target issue ID the link points to.",
                    bounds::kIdentifier),
    };
  }
  static constexpr auto log_parts() {
    using R = LinkArgs;
    return std::tuple{args::log_value("issue_id", &R::issue_id), args::log_value("link_type", &R::link_type),
                      args::log_value("target_issue_id", &R::target_issue_id)};
  }
};

// Dates are strings bounded by kDate, and estimation_minutes is unsigned 32-bit with no limit. The
// two *_field members rename only the date fields; there is no member for the estimation field's
// name.
struct SetScheduleArgs {
  std::string issue_id;
  std::optional<std::string> start_date;
  std::optional<std::string> due_date;
  std::optional<std::uint32_t> estimation_minutes;
  std::optional<std::string> start_date_field;
  std::optional<std::string> due_date_field;

  static constexpr std::string_view type_name = "velmora_mcp::tools::issues::SetScheduleArgs";
  static constexpr auto fields() {
    using R = SetScheduleArgs;
    return std::tuple{
        args::field("issue_id", &R::issue_id, issue_id_description, bounds::kIdentifier),
        args::field("start_date", &R::start_date,
                    "Start date as `yyyy-MM-dd`, written to the start-date field.", bounds::kDate),
        args::field("due_date", &R::due_date, "Due date as `yyyy-MM-dd`, written to the due-date field.",
                    bounds::kDate),
        args::field("estimation_minutes", &R::estimation_minutes,
                    "Estimation in minutes, written to the `Estimation` period field."),
        args::field("start_date_field", &R::start_date_field,
                    "Date custom field for the start date (default `Start date`).", bounds::kName),
        args::field("due_date_field", &R::due_date_field,
                    "Date custom field for the due date (default `Due date`).", bounds::kName),
    };
  }
  // The dates and the estimation are logged by value. The chosen field names are not.
  static constexpr auto log_parts() {
    using R = SetScheduleArgs;
    return std::tuple{args::log_value("issue_id", &R::issue_id),
                      args::log_value("start_date", &R::start_date),
                      args::log_value("due_date", &R::due_date),
                      args::log_value("estimation_minutes", &R::estimation_minutes)};
  }
};

// Bodies.
std::string search_issues(const ToolContext& ctx, SearchIssuesArgs args);
// Each body takes ctx by const reference and its record by value, and returns the tool's result
// text.
std::string get_issue(const ToolContext& ctx, GetIssueArgs args);
std::string create_issue(const ToolContext& ctx, CreateIssueArgs args);
std::string update_issue(const ToolContext& ctx, UpdateIssueArgs args);
std::string delete_issue(const ToolContext& ctx, DeleteIssueArgs args);
std::string apply_command(const ToolContext& ctx, ApplyCommandArgs args);
std::string get_issue_activities(const ToolContext& ctx, ActivitiesArgs args);
std::string list_custom_fields(const ToolContext& ctx, IssueIdArgs args);
std::string list_issue_attachments(const ToolContext& ctx, IssueIdArgs args);
std::string add_issue_attachment(const ToolContext& ctx, AddAttachmentArgs args);
std::string get_issue_attachment(const ToolContext& ctx, AttachmentIdArgs args);
std::string delete_attachment(const ToolContext& ctx, AttachmentIdArgs args);
// Takes the empty NoArgs, since the link types are read without any issue.
std::string list_link_types(const ToolContext& ctx, NoArgs args);
std::string get_issue_timeline(const ToolContext& ctx, TimelineArgs args);
std::string link_issues(const ToolContext& ctx, LinkArgs args);
std::string remove_issue_link(const ToolContext& ctx, LinkArgs args);
std::string list_issue_links(const ToolContext& ctx, IssueIdArgs args);
std::string set_issue_schedule(const ToolContext& ctx, SetScheduleArgs args);

// How many issues the issue is linked to, per link verb (the slot's verb when
// present and not empty, else its link type's name); keys in byte order.
// Slots without linked issues add nothing; slots sharing a key are summed.
std::map<std::string, std::uint64_t> build_linked_issue_counts(
    const std::vector<velmora_client::models::IssueLinkSummary>& summaries);

// Reads the issue's link slots and folds them with build_linked_issue_counts.
// A failed read is thrown as the operation's error (-32603 in a tool).
std::map<std::string, std::uint64_t> linked_issue_counts(const velmora_client::client::Client& client,
                                                         std::string_view issue_id);

// The largest attachment `add_issue_attachment` uploads: 25 MiB.
inline constexpr std::uint64_t kMaxUploadBytes = bounds::kUploadBytes;

// The largest attachment `get_issue_attachment` downloads: the same 25 MiB,
// whose Base64 answer fits the memory a user's call may hold, as an upload's
// message does. A larger listed size is refused before anything is fetched,
// and a download is stopped at the bound whatever the listing said.
inline constexpr std::uint64_t kMaxDownloadBytes = kMaxUploadBytes;

// Where an upload's bytes come from: a local file, or content sent in the
// call under a plain file name.
struct UploadPath {
  // The local path exactly as the call gave it.
  std::string path;
};
// Content sent in the call, already decoded by resolve_upload_source.
struct UploadContent {
  // Only the last path component of the call's filename, as resolve_upload_source keeps it.
  std::string file_name;
  // The decoded bytes, at most kMaxUploadBytes.
  std::string bytes;
};
using UploadSource = std::variant<UploadPath, UploadContent>;

// Picks and checks the source of `add_issue_attachment`: exactly one of
// `file_path` and `content`; content needs a `filename`, is strict standard
// Base64 and decodes to at most kMaxUploadBytes. The content is decoded in its
// own buffer, which becomes the bytes sent; a refusal the reader already
// holds for it is reported where decoding would have reported it. Only the
// last component of `filename` is kept. Throws error::ToolError with
// invalid_params.
UploadSource resolve_upload_source(std::optional<std::string> file_path,
                                   std::optional<args::Base64Text> content,
                                   std::optional<std::string> filename);

// The 18 issue tools, in catalogue order.
std::vector<Tool> tools();

}  // namespace velmora_mcp::tools::issues

/*
 * Lists the issue tools an assistant is offered. Each make_tool entry joins an argument record,
 * given as the template argument, with a tool name, the description the assistant reads and the
 * body from issue_changes.cpp or issue_details.cpp. Several tools share one record, such as
 * IssueIdArgs, AttachmentIdArgs and LinkArgs, so a change to a shared record reaches all of them.
 * Only the upload tool is wrapped in without_local_files, which takes a second description. The
 * texts state what the bodies accept and return, so a change to a body's arguments or answer needs
 * its text changed as well.
 */
#include "velmora_mcp/tools/issues.hpp"

namespace velmora_mcp::tools::issues {

// A new list is built on each call. Some texts stand for rules the bodies enforce. search_issues
// makes a single page request, so a caller reads further matches with `skip`. set_issue_schedule
// refuses a call with none of its three values and applies the estimation as the command
// `Estimation <n>m`. get_issue_timeline refuses a query together with ids, neither of them, a
// blank query or an empty id list. get_issue_attachment refuses an attachment larger than
// kMaxDownloadBytes before fetching it.
std::vector<Tool> tools() {
  // The link tools' linkedIssueCounts adds up target ids per command verb, or per link-type name
  // when the verb is missing or empty, and skips links with no targets. For example, two `depends
  // on` targets and one `relates to` target give {"depends on": 2, "relates to": 1}. When the
  // counts cannot be read after the change, the answer still says ok and carries `warning` in
  // their place. add_issue_attachment takes base64 content only with a filename, whose last path
  // component is used. It takes a file_path only when local files are allowed and the path does
  // not resolve under /proc, /sys or /dev.
  return {
      make_tool<SearchIssuesArgs>(
          "search_issues",
          "Search issues with a YouTrack query (e.g. `project: PROJ State: Open #Unresolved`). `top` limits "
          "the "
          "count, `skip` offsets for paging. Returns id, summary, custom fields, assignee, and sprints.",
          &search_issues),
      make_tool<GetIssueArgs>(
          "get_issue",
          "Get a single issue by its readable ID (e.g. `PROJ-123`) or database ID, including "
          "description, custom fields, comments, work items, sprints, and links.",
          &get_issue),
      make_tool<CreateIssueArgs>(
          "create_issue",
          "Create a new issue. Requires the project short name and a summary; description, "
          "issue type, and assignee are optional.",
          &create_issue),
      make_tool<UpdateIssueArgs>("update_issue", "Update an existing issue's summary and/or description.",
                                 &update_issue),
      make_tool<DeleteIssueArgs>("delete_issue",
                                 "Delete an issue by its ID (a readable id like `PROJ-123`, a database id, "
                                 "or a draft id like `3-22`). "
                                 "WARNING: deletion is IRREVERSIBLE; the caller is responsible for "
                                 "confirming intent before calling. "
                                 "Inverse of `create_issue` / `create_draft_issue`.",
                                 &delete_issue),
      make_tool<ApplyCommandArgs>(
          "apply_command",
          "Apply a YouTrack command to an issue (e.g. `State Fixed`, `Assignee me`, `tag regression`, "
          "`Priority "
          "Critical`). General-purpose way to change fields, tags, and links via the command language.",
          &apply_command),
      make_tool<ActivitiesArgs>("get_issue_activities",
                                "Get the change history (activity stream) of an issue.",
                                &get_issue_activities),
      make_tool<IssueIdArgs>("list_issue_custom_fields",
                             "List the custom fields and their current values on an issue.",
                             &list_custom_fields),
      make_tool<IssueIdArgs>("list_issue_attachments", "List the file attachments on an issue.",
                             &list_issue_attachments),
      without_local_files(
          make_tool<AddAttachmentArgs>(
              "add_issue_attachment",
              "Upload a file as an attachment on an issue, e.g. a screenshot or log. Provide exactly one of "
              "`file_path` (a local path) or `content` (base64 bytes, with `filename`). YouTrack infers the "
              "MIME type "
              "from the file name's extension. Returns the created attachment(s) with id, name, url, size, "
              "and "
              "mimeType.",
              &add_issue_attachment),
          // Over HTTP the server may not read its own files, so the path is
          // refused: say so before an assistant tries it.
          "Upload a file as an attachment on an issue, e.g. a screenshot or log. Send the file's bytes as "
          "base64 `content` together with a `filename`; this server does not read files by path, so "
          "`file_path` is refused here. YouTrack infers the MIME type from the file name's extension. "
          "Returns the created attachment(s) with id, name, url, size, and mimeType."),
      make_tool<AttachmentIdArgs>(
          "get_issue_attachment",
          "Download an issue attachment by id (use `list_issue_attachments` to find the id). Returns the "
          "attachment's metadata plus its bytes as base64 in `content_base64`.",
          &get_issue_attachment),
      make_tool<AttachmentIdArgs>("delete_issue_attachment", "Delete an attachment from an issue by id.",
                                  &delete_attachment),
      make_tool<NoArgs>("list_link_types",
                        "List the issue link types configured on the instance (e.g. Relates, Depends on), "
                        "including the command-language verbs.",
                        &list_link_types),
      make_tool<TimelineArgs>(
          "get_issue_timeline",
          "Read a computed Gantt-style timeline for a set of issues, selected by a YouTrack `query` or an "
          "explicit "
          "`issue_ids` list (provide exactly one). Each entry carries the resolved start/end dates, "
          "estimation, "
          "assignee, and dependency/parent/child relationships. YouTrack has no Gantt REST resource, so the "
          "timeline is computed from issue primitives; the start-date/estimation/due-date/assignee fields "
          "and the "
          "dependency/aggregation link verbs are overridable.",
          &get_issue_timeline),
      make_tool<LinkArgs>(
          "link_issues",
          "Create a link from one issue to another. Identify `link_type` by its command verb (e.g. `depends "
          "on`, "
          "`parent for`, `relates to`) or the link-type display name; use `list_link_types` to discover the "
          "available verbs. Returns `linkedIssueCounts`, the source issue's per-verb link counts after the "
          "change. "
          "Inverse: `remove_issue_link`.",
          &link_issues),
      make_tool<LinkArgs>("remove_issue_link",
                          "Remove an existing link from one issue to another, identified by the same "
                          "`link_type` verb/name used "
                          "to create it. Returns `linkedIssueCounts`, the source issue's per-verb link "
                          "counts after removal, so "
                          "the caller can confirm the count dropped. Inverse of `link_issues`.",
                          &remove_issue_link),
      make_tool<IssueIdArgs>(
          "list_issue_links",
          "List an issue's links as focused summaries: link-type name, direction, command verb, "
          "and target issue ids.",
          &list_issue_links),
      make_tool<SetScheduleArgs>(
          "set_issue_schedule",
          "Set an issue's scheduling fields: `start_date` and/or `due_date` (each `yyyy-MM-dd`) and/or "
          "`estimation_minutes`. Provide at least one. The start/due date custom-field names are overridable "
          "(default `Start date` / `Due date`).",
          &set_issue_schedule),
  };
}

}  // namespace velmora_mcp::tools::issues

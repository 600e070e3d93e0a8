/*
 * Declares every `vel issue` subcommand on the group app and returns one reader that turns a
 * finished parse into an IssueCommand. All options bind into fields of one shared Parsed object,
 * so the parser fills it and the readers copy out the record of whichever subcommand ran. Each arm
 * pairs a subcommand app with a callable that builds its record. The nested groups sprint, tag and
 * attachment build their own group reader, and that reader becomes their arm's callable. The
 * lambdas capture p by value, and copy_of is handed p too, so Parsed stays shared beyond declare.
 */
#include "vel/commands/issue/grammar.hpp"

#include <memory>

#include "vel/cli/options.hpp"

namespace vel::commands::issue {
namespace {

namespace opt = vel::cli::opt;

// Help text for the --json flag of each changing subcommand whose runner prints an action
// envelope.
constexpr const char* kEnvelope = "Emit a JSON envelope describing the action instead of a status line";
// Help text for the field positional of get-field and set-field.
constexpr const char* kFieldName =
    "Custom field name (case-sensitive, quote when it contains spaces, e.g. \"AI Agent\")";

// Storage the parser fills; the reader copies one record out of it.
struct Parsed {
  IssueCreateArgs create;
  IssueUpdateArgs update;
  IssueDeleteArgs del;
  IssueCommentArgs comment;
  IssueInspectArgs inspect;
  IssueHistoryArgs history;
  IssueSprintShowArgs sprint_show;
  IssueSprintSetArgs sprint_set;
  IssueTagAddArgs tag_add;
  IssueTagRemoveArgs tag_remove;
  // link and unlink both store an IssueLinkArgs; only the unlink reader below turns its copy into
  // IssueUnlinkArgs.
  IssueLinkArgs link;
  IssueLinkArgs unlink;
  IssueAttachmentListArgs attachment_list;
  IssueAttachmentAddArgs attachment_add;
  IssueAttachmentGetArgs attachment_get;
  IssueAttachmentRemoveArgs attachment_remove;
  IssueApplyArgs apply;
  IssueGetFieldArgs get_field;
  IssueSetFieldArgs set_field;
  IssueSetStateArgs set_state;
  // set-estimation's minutes are parsed into this optional instead of into set_estimation.minutes;
  // the set-estimation reader copies the value across.
  std::optional<std::uint32_t> estimation_minutes;
  IssueSetEstimationArgs set_estimation;
  IssueDailySyncArgs daily_sync;
  IssueTimelineArgs timeline;
  IssueScheduleArgs schedule;
};

// --description and --description-file, which exclude each other.
template <class A>
void description_options(CLI::App& app, A& a, const std::string& text_help, const std::string& file_help) {
  // The pointer to --description is kept so that --description-file can declare the exclusion
  // against it.
  auto* description = opt::text(app, "--description", a.description, text_help);
  opt::text(app, "--description-file", a.description_file, file_help)->excludes(description);
}

// Only --project and --summary are required; every other option stays nullopt when absent.
void declare_create(CLI::App& app, IssueCreateArgs& a) {
  opt::required_text(app, "--project", a.project, "Project short name (e.g. \"ABC\" for ABC-123 issues)");
  opt::required_text(app, "--summary", a.summary, "Issue summary (title)");
  description_options(app, a, "Long description (Markdown supported by YouTrack)",
                      "Read the description from a file (\"-\" for stdin); conflicts with --description");
  // type_name changes only the placeholder shown in help.
  opt::text(app, "--type", a.issue_type, "Type custom field value (e.g. Bug, Task, Feature)")
      ->type_name("ISSUE_TYPE");
  opt::text(app, "--assignee", a.assignee, "Assignee login");
  opt::flag(app, "--json", a.json, "Emit JSON instead of a one-line summary");
}

void declare_update(CLI::App& app, IssueUpdateArgs& a) {
  // update has no required option besides the positional issue_id; the runner decides what an
  // update with no changes does.
  opt::required_text(app, "issue_id", a.issue_id, "");
  opt::text(app, "--summary", a.summary, "Replace the summary (title)");
  description_options(app, a, "Replace the description (Markdown supported)",
                      "Read the new description from a file (\"-\" for stdin); conflicts with --description");
  opt::text(app, "--state", a.state,
            "Set the State via the YouTrack command language (e.g. \"In Progress\")");
  opt::text(app, "--priority", a.priority, "Set Priority");
  opt::text(app, "--type", a.issue_type, "Set Type")->type_name("ISSUE_TYPE");
  opt::text(app, "--assignee", a.assignee, "Set Assignee login (or \"me\", \"unassigned\")");
  opt::flag(app, "--json", a.json, "Emit JSON instead of a one-line confirmation");
}

void declare_comment(CLI::App& app, IssueCommentArgs& a) {
  opt::required_text(app, "issue_id", a.issue_id, "");
  // Collects every remaining positional word into a list; the pointer is kept so --comment-file
  // can exclude it.
  auto* text = opt::texts(app, "text", a.text, "");
  opt::text(app, "--comment-file", a.comment_file,
            "Read the comment body from a file (\"-\" for stdin); conflicts with the positional text")
      ->excludes(text);
  opt::flag(app, "--json", a.json, kEnvelope);
}

void declare_history(CLI::App& app, IssueHistoryArgs& a) {
  opt::required_text(app, "issue_id", a.issue_id, "");
  // Repeatable; when no --category is given the list stays empty.
  opt::texts(app, "--category", a.categories,
             "YouTrack activity category id, repeatable. Common values: `CustomFieldCategory`, "
             "`ProjectCategory`, `CommentsCategory`, `TagsCategory`, `LinksCategory`, `SprintCategory`. "
             "Default: a curated set covering creation, field/summary/description/project changes, comments, "
             "links, tags, sprints, attachments, and work items. The YouTrack API rejects an empty "
             "`categories=` filter, so this default is required rather than optional")
      ->type_name("CATEGORIES");
  opt::text(app, "--since", a.since, "Lower bound (inclusive) as `YYYY-MM-DD` UTC");
  opt::text(app, "--until", a.until, "Upper bound (exclusive) as `YYYY-MM-DD` UTC");
  // When --limit is absent, the record keeps its own default.
  opt::u64(app, "--limit", a.limit, "Cap the number of activities returned across pagination");
  opt::flag(app, "--json", a.json, "Emit the deserialized array as JSON instead of a table");
}

// Declares show and set under the sprint group and returns a reader that builds the
// IssueSprintCommands alternative for whichever one ran, typed as an IssueCommand.
std::function<IssueCommand()> declare_sprint(CLI::App& group, const std::shared_ptr<Parsed>& p) {
  auto* show = opt::command(group, "show", "Show sprints an issue belongs to");
  opt::required_text(*show, "issue_id", p->sprint_show.issue_id, "");
  opt::flag(*show, "--json", p->sprint_show.json, "Emit JSON instead of a marker-list");

  auto* set = opt::command(group, "set", "Assign one or more issues to a sprint");
  // The ids land in a list; checking how many there are is left to the runner.
  opt::texts(*set, "issue_ids", p->sprint_set.issue_ids, "");
  opt::text(*set, "--board", p->sprint_set.board, "Board name (defaults to the `board` config value)");
  opt::text(*set, "--sprint", p->sprint_set.sprint,
            "Sprint name (defaults to `default_sprint` config, then the board's current sprint)");
  opt::flag(*set, "--json", p->sprint_set.json, kEnvelope);

  return opt::group_reader<IssueCommand>(
      group,
      opt::Arms<IssueSprintCommands>{{show, opt::copy_of<IssueSprintCommands>(p, &Parsed::sprint_show)},
                                     {set, opt::copy_of<IssueSprintCommands>(p, &Parsed::sprint_set)}});
}

// add and remove take the same two positionals, issue_id then tag, and bind them to separate
// records.
std::function<IssueCommand()> declare_tag(CLI::App& group, const std::shared_ptr<Parsed>& p) {
  auto* add = opt::command(group, "add", "Add a tag (creates the tag if it does not exist)");
  opt::required_text(*add, "issue_id", p->tag_add.issue_id, "");
  opt::required_text(*add, "tag", p->tag_add.tag, "");
  opt::flag(*add, "--json", p->tag_add.json, kEnvelope);

  auto* remove = opt::command(group, "remove", "Remove a tag from the issue");
  opt::required_text(*remove, "issue_id", p->tag_remove.issue_id, "");
  opt::required_text(*remove, "tag", p->tag_remove.tag, "");
  opt::flag(*remove, "--json", p->tag_remove.json, kEnvelope);

  return opt::group_reader<IssueCommand>(
      group, opt::Arms<IssueTagCommands>{{add, opt::copy_of<IssueTagCommands>(p, &Parsed::tag_add)},
                                         {remove, opt::copy_of<IssueTagCommands>(p, &Parsed::tag_remove)}});
}

// Used for both link and unlink. When --type is absent the record keeps its default link type, and
// the positionals are taken in declaration order, issue_id then target_id.
void declare_link(CLI::App& app, IssueLinkArgs& a) {
  opt::required_text(app, "issue_id", a.issue_id, "Source issue");
  opt::text(app, "--type", a.link_type, "Link type (e.g. \"relates\", \"depends on\", \"subtask of\")")
      ->type_name("LINK_TYPE");
  opt::required_text(app, "target_id", a.target_id, "Target issue id");
  opt::flag(app, "--json", a.json, kEnvelope);
}

// Four subcommands under attachment; of the four, only list has --json.
std::function<IssueCommand()> declare_attachment(CLI::App& group, const std::shared_ptr<Parsed>& p) {
  auto* list = opt::command(group, "list", "List attachments on an issue");
  opt::required_text(*list, "issue_id", p->attachment_list.issue_id, "");
  opt::flag(*list, "--json", p->attachment_list.json, "Emit JSON instead of a table");

  auto* add = opt::command(group, "add", "Upload a local file as an attachment");
  opt::required_text(*add, "issue_id", p->attachment_add.issue_id, "");
  opt::required_path(*add, "file", p->attachment_add.file, "Local file path to upload");

  auto* get = opt::command(group, "get", "Download an attachment by name to a local file or directory");
  opt::required_text(*get, "issue_id", p->attachment_get.issue_id, "");
  opt::required_text(*get, "name", p->attachment_get.name,
                     "Attachment filename (as shown by `attachment list`)");
  // Left nullopt when absent, so download_destination falls back to the attachment's own name.
  opt::path(*get, "--output", p->attachment_get.output,
            "Destination path; defaults to `./<name>` in the current directory");

  auto* remove = opt::command(group, "remove", "Delete an attachment by id");
  opt::required_text(*remove, "issue_id", p->attachment_remove.issue_id, "");
  opt::required_text(*remove, "attachment_id", p->attachment_remove.attachment_id,
                     "Attachment id (from `attachment list`)");

  return opt::group_reader<IssueCommand>(
      group, opt::Arms<IssueAttachmentCommands>{
                 {list, opt::copy_of<IssueAttachmentCommands>(p, &Parsed::attachment_list)},
                 {add, opt::copy_of<IssueAttachmentCommands>(p, &Parsed::attachment_add)},
                 {get, opt::copy_of<IssueAttachmentCommands>(p, &Parsed::attachment_get)},
                 {remove, opt::copy_of<IssueAttachmentCommands>(p, &Parsed::attachment_remove)}});
}

void declare_timeline(CLI::App& app, IssueTimelineArgs& a) {
  auto* ids =
      opt::texts(app, "issue_ids", a.issue_ids, "Issue ids to chart. Mutually exclusive with --query");
  opt::text(app, "-q,--query", a.query,
            "YouTrack search query to resolve the issue set instead of explicit ids")
      ->excludes(ids);
  opt::text(app, "--start-field", a.start_field, "Start-date custom field name (YouTrack Gantt default)");
  opt::text(app, "--estimation-field", a.estimation_field, "Estimation/duration custom field name");
  opt::text(app, "--due-field", a.due_field,
            "Stored due-date custom field name (preferred over a computed end)");
  opt::text(app, "--assignee-field", a.assignee_field, "Assignee (people) custom field name");
  opt::text(app, "--dependency-link", a.dependency_link, "Dependency link verb (YouTrack Gantt default)");
  opt::text(app, "--aggregation-link", a.aggregation_link,
            "Aggregation (parent/child) link verb (YouTrack Gantt default)");
  // Stored signed in the record; when the option is absent the record's default applies.
  opt::i64(app, "--minutes-per-day", a.minutes_per_day,
           "Working minutes per day used to turn an estimation into a calendar span");
  opt::flag(app, "--json", a.json, "Emit JSON instead of a table");
}

void declare_schedule(CLI::App& app, IssueScheduleArgs& a) {
  opt::required_text(app, "issue_id", a.issue_id, "");
  // Both dates are optional here; the schedule runner requires at least one of them.
  opt::text(app, "--start-date", a.start_date, "Start date as `YYYY-MM-DD` (UTC)");
  opt::text(app, "--due-date", a.due_date, "Due date as `YYYY-MM-DD` (UTC)");
  opt::text(app, "--start-field", a.start_field, "Override the start-date custom field name");
  opt::text(app, "--due-field", a.due_field, "Override the due-date custom field name");
  opt::flag(app, "--json", a.json, kEnvelope);
}

}  // namespace

// Adds one arm per subcommand in the same order as the alternatives of IssueCommand, which is also
// help order.
std::function<IssueCommand()> declare(CLI::App& group) {
  // Held through shared_ptr so the readers can reach the storage after this call returns.
  auto p = std::make_shared<Parsed>();
  opt::Arms<IssueCommand> arms;

  auto* create = opt::command(group, "create", "Create a new issue");
  declare_create(*create, p->create);
  arms.emplace_back(create, opt::copy_of<IssueCommand>(p, &Parsed::create));

  auto* update = opt::command(group, "update", "Update an issue's top-level fields and custom fields");
  declare_update(*update, p->update);
  arms.emplace_back(update, opt::copy_of<IssueCommand>(p, &Parsed::update));

  auto* del = opt::command(group, "delete", "Delete an issue");
  opt::required_text(*del, "issue_id", p->del.issue_id, "");
  // One flag answers to both -y and --yes.
  opt::flag(*del, "-y,--yes", p->del.yes, "Skip the confirmation prompt");
  arms.emplace_back(del, opt::copy_of<IssueCommand>(p, &Parsed::del));

  auto* comment = opt::command(group, "comment", "Add a comment to an issue");
  declare_comment(*comment, p->comment);
  arms.emplace_back(comment, opt::copy_of<IssueCommand>(p, &Parsed::comment));

  auto* inspect =
      opt::command(group, "inspect", "Inspect an issue (fields, comments, work items, sprints, links)");
  opt::required_text(*inspect, "issue_id", p->inspect.issue_id, "");
  opt::flag(
      *inspect, "--json", p->inspect.json,
      "Emit JSON instead of a formatted summary. Each `links[]` entry carries a `direction` "
      "(`OUTWARD`/`INWARD`/`BOTH`) and the resolved `verb` for that direction (`sourceToTarget` for "
      "`OUTWARD`/`BOTH`, `targetToSource` for `INWARD`), so the two directed slots of a link type (e.g. "
      "`is required for` vs `depends on`) are distinguishable without heuristics. The `linkType` object "
      "and `issues` array are unchanged");
  arms.emplace_back(inspect, opt::copy_of<IssueCommand>(p, &Parsed::inspect));

  auto* history = opt::command(
      group, "history", "Read an issue's activity stream (project moves, field changes, comments, ...)");
  declare_history(*history, p->history);
  arms.emplace_back(history, opt::copy_of<IssueCommand>(p, &Parsed::history));

  auto* sprint = opt::command(group, "sprint", "Show or update sprint membership for an issue");
  // The sprint group's own reader serves as this arm's callable; the same holds for tag and
  // attachment.
  arms.emplace_back(sprint, declare_sprint(*sprint, p));

  auto* tag = opt::command(group, "tag", "Add or remove a tag on an issue");
  arms.emplace_back(tag, declare_tag(*tag, p));

  auto* link = opt::command(group, "link", "Link or unlink an issue to another issue");
  declare_link(*link, p->link);
  arms.emplace_back(link, opt::copy_of<IssueCommand>(p, &Parsed::link));

  auto* unlink = opt::command(group, "unlink", "Remove a link from an issue");
  declare_link(*unlink, p->unlink);
  // Builds IssueUnlinkArgs from the link-shaped record by aggregate initialization of its base, so
  // the result is the unlink alternative rather than link's.
  arms.emplace_back(unlink, [p] { return IssueCommand{IssueUnlinkArgs{p->unlink}}; });

  auto* attachment = opt::command(group, "attachment", "Manage attachments on an issue");
  arms.emplace_back(attachment, declare_attachment(*attachment, p));

  auto* apply =
      opt::command(group, "apply", "Apply a raw YouTrack command-language string to one or more issues");
  opt::texts(*apply, "issue_ids", p->apply.issue_ids, "One or more issue ids");
  // Required at parse time, yet apply::run still rejects a value made only of whitespace.
  opt::required_text(*apply, "-c,--command", p->apply.command,
                     "Raw YouTrack command-language string (e.g. \"state Done\", \"tag wip\", \"for jdoe\")");
  arms.emplace_back(apply, opt::copy_of<IssueCommand>(p, &Parsed::apply));

  auto* get_field = opt::command(group, "get-field", "Read a single custom field's current value");
  opt::required_text(*get_field, "issue_id", p->get_field.issue_id, "");
  opt::required_text(*get_field, "field", p->get_field.field, kFieldName);
  opt::flag(*get_field, "--json", p->get_field.json,
            "Emit JSON `{\"field\",\"value\",\"raw\",\"type\"}` instead of the bare value");
  arms.emplace_back(get_field, opt::copy_of<IssueCommand>(p, &Parsed::get_field));

  auto* set_field =
      opt::command(group, "set-field",
                   "Update an arbitrary enum custom field by name (mirrors set-state for non-State fields)");
  opt::required_text(*set_field, "issue_id", p->set_field.issue_id, "");
  opt::required_text(*set_field, "field", p->set_field.field, kFieldName);
  opt::texts(*set_field, "value", p->set_field.value,
             "New value; joined with spaces if multiple words (e.g. `Needs Review`)");
  opt::flag(*set_field, "--json", p->set_field.json, kEnvelope);
  arms.emplace_back(set_field, opt::copy_of<IssueCommand>(p, &Parsed::set_field));

  auto* set_state = opt::command(group, "set-state", "Update the State custom field");
  opt::required_text(*set_state, "issue_id", p->set_state.issue_id, "");
  opt::texts(*set_state, "state", p->set_state.state, "");
  opt::flag(*set_state, "--json", p->set_state.json, kEnvelope);
  arms.emplace_back(set_state, opt::copy_of<IssueCommand>(p, &Parsed::set_state));

  auto* set_estimation =
      opt::command(group, "set-estimation", "Update the Estimation custom field (minutes)");
  opt::required_text(*set_estimation, "issue_id", p->set_estimation.issue_id, "");
  // The value binds to the optional, and required() makes the parser demand the positional.
  opt::u32(*set_estimation, "minutes", p->estimation_minutes, "")->required();
  opt::flag(*set_estimation, "--json", p->set_estimation.json, kEnvelope);
  // Copies the stored record and fills minutes from the optional through required_value, since
  // set_estimation.minutes is never bound to the parser.
  arms.emplace_back(set_estimation, [p] {
    auto a = p->set_estimation;
    a.minutes = opt::required_value(p->estimation_minutes, "minutes");
    return IssueCommand{a};
  });

  auto* daily_sync = opt::command(group, "daily-sync", "Combined work / comment / state update in one call");
  opt::required_text(*daily_sync, "issue_id", p->daily_sync.issue_id, "");
  // Bound to an optional, so absence can be told apart from a value; the runner turns an absent
  // value into 0.
  opt::u32(*daily_sync, "--minutes", p->daily_sync.minutes, "");
  opt::text(*daily_sync, "--comment", p->daily_sync.comment, "");
  opt::text(*daily_sync, "--state", p->daily_sync.state, "");
  opt::text(*daily_sync, "--work", p->daily_sync.work, "");
  arms.emplace_back(daily_sync, opt::copy_of<IssueCommand>(p, &Parsed::daily_sync));

  auto* timeline =
      opt::command(group, "timeline", "Compute a Gantt/timeline model for a set of issues (or a query)");
  // Lets `gantt` select the same subcommand as `timeline`.
  timeline->alias("gantt");
  declare_timeline(*timeline, p->timeline);
  arms.emplace_back(timeline, opt::copy_of<IssueCommand>(p, &Parsed::timeline));

  auto* schedule =
      opt::command(group, "schedule", "Set an issue's schedule dates (start / due date custom fields)");
  declare_schedule(*schedule, p->schedule);
  arms.emplace_back(schedule, opt::copy_of<IssueCommand>(p, &Parsed::schedule));

  // The top-level reader uses the arm of whichever subcommand was parsed.
  return opt::group_reader<IssueCommand>(group, std::move(arms));
}

}  // namespace vel::commands::issue

// The `vel issue` grammar: records, defaults, lists, conflicts, usage errors.

#include <gtest/gtest.h>

#include "vel/grammar_test_support.hpp"

namespace vel::test {
namespace {

using IssueGrammar = GrammarTest;

using namespace vel::commands::issue;
using Words = std::vector<std::string>;

// Unwraps the parsed command to the issue group's variant; as adds a failure when another group
// was parsed.
const IssueCommand& issue(const cli::Cli& c) {
  return as<IssueCommand>(c.command);
}

TEST_F(IssueGrammar, LinkTypeIsAnOptionDefaultingToRelates) {
  // link takes source and target as positionals; the type is an option and defaults to relates.
  auto link = as<IssueLinkArgs>(issue(parsed({"issue", "link", "ABC-1", "ABC-123"})));
  EXPECT_EQ(link.issue_id, "ABC-1");
  EXPECT_EQ(link.target_id, "ABC-123");
  EXPECT_EQ(link.link_type, "relates");
  EXPECT_FALSE(link.json);

  // A multi-word type such as "depends on" passes as one value.
  auto unlink =
      as<IssueUnlinkArgs>(issue(parsed({"issue", "unlink", "ABC-1", "ABC-123", "--type", "depends on"})));
  EXPECT_EQ(unlink.link_type, "depends on");
  EXPECT_EQ(unlink.target_id, "ABC-123");
}

TEST_F(IssueGrammar, GanttIsTimelineWithItsDefaults) {
  // gantt parses into the same IssueTimelineArgs as timeline. Field names, link names and 480
  // minutes per day are the defaults.
  auto t = as<IssueTimelineArgs>(issue(parsed({"issue", "gantt", "ABC-1", "ABC-123"})));
  EXPECT_EQ(t.issue_ids, (Words{"ABC-1", "ABC-123"}));
  EXPECT_FALSE(t.query);
  EXPECT_EQ(t.start_field, "Start date");
  EXPECT_EQ(t.estimation_field, "Estimation");
  EXPECT_EQ(t.due_field, "Due date");
  EXPECT_EQ(t.assignee_field, "Assignee");
  EXPECT_EQ(t.dependency_link, "depends on");
  EXPECT_EQ(t.aggregation_link, "parent for");
  EXPECT_EQ(t.minutes_per_day, 480);

  // Neither ids nor --query is required, so a bare timeline still parses.
  auto empty = as<IssueTimelineArgs>(issue(parsed({"issue", "timeline"})));
  EXPECT_TRUE(empty.issue_ids.empty());
  EXPECT_FALSE(empty.query);

  // minutes-per-day is signed: -60 is taken as its value rather than as an option, and options may
  // come before the ids.
  auto custom = as<IssueTimelineArgs>(
      issue(parsed({"issue", "timeline", "--minutes-per-day", "-60", "--due-field", "Deadline", "A-1"})));
  EXPECT_EQ(custom.minutes_per_day, -60);
  EXPECT_EQ(custom.due_field, "Deadline");
}

TEST_F(IssueGrammar, QueryShortNameWinsInsideTimelineOnly) {
  // Inside timeline, -q is --query and takes the next word; --quiet after it still sets the global
  // flag.
  auto c = parsed({"issue", "timeline", "-q", "project", "--quiet"});
  auto t = as<IssueTimelineArgs>(issue(c));
  EXPECT_EQ(t.query, "project");
  EXPECT_TRUE(t.issue_ids.empty());
  EXPECT_TRUE(c.quiet);

  // Without --quiet the global flag stays off, since -q was consumed as the query.
  auto plain = parsed({"issue", "timeline", "-q", "project"});
  EXPECT_FALSE(plain.quiet);

  // Before the subcommand, -q is the global quiet flag, so timeline's query stays unset.
  auto before = parsed({"issue", "-q", "timeline"});
  EXPECT_TRUE(before.quiet);
  EXPECT_FALSE(as<IssueTimelineArgs>(issue(before)).query);

  // In a subcommand without its own -q, a trailing -q is still the global quiet flag.
  auto other = parsed({"issue", "inspect", "ABC-1", "-q"});
  EXPECT_TRUE(other.quiet);
  EXPECT_EQ(as<IssueInspectArgs>(issue(other)).issue_id, "ABC-1");
}

TEST_F(IssueGrammar, PositionalListsKeepWordOrder) {
  // The words after the id are collected in order as the comment text. The usage errors reject
  // text together with --comment-file.
  auto comment = as<IssueCommentArgs>(issue(parsed({"issue", "comment", "ABC-1", "looks", "fine"})));
  EXPECT_EQ(comment.text, (Words{"looks", "fine"}));
  EXPECT_FALSE(comment.comment_file);

  // With neither text nor file, both stay empty or unset; the grammar does not require either.
  auto bare = as<IssueCommentArgs>(issue(parsed({"issue", "comment", "ABC-1"})));
  EXPECT_TRUE(bare.text.empty());
  EXPECT_FALSE(bare.comment_file);

  // The grammar stores "-" for --comment-file as given.
  auto from_file = as<IssueCommentArgs>(issue(parsed({"issue", "comment", "ABC-1", "--comment-file", "-"})));
  EXPECT_EQ(from_file.comment_file, "-");

  // A multi-word state is kept as a list of words, not joined.
  auto state = as<IssueSetStateArgs>(issue(parsed({"issue", "set-state", "ABC-1", "In", "Progress"})));
  EXPECT_EQ(state.state, (Words{"In", "Progress"}));

  auto field =
      as<IssueSetFieldArgs>(issue(parsed({"issue", "set-field", "ABC-1", "Priority", "Needs", "Review"})));
  EXPECT_EQ(field.field, "Priority");
  EXPECT_EQ(field.value, (Words{"Needs", "Review"}));

  // set-field needs the field name, but the value list may be empty.
  auto field_only = as<IssueSetFieldArgs>(issue(parsed({"issue", "set-field", "ABC-1", "Priority"})));
  EXPECT_TRUE(field_only.value.empty());

  // -c is the short form of --command, and the ids before it fill the list.
  auto apply = as<IssueApplyArgs>(issue(parsed({"issue", "apply", "ABC-1", "ABC-123", "-c", "x"})));
  EXPECT_EQ(apply.issue_ids, (Words{"ABC-1", "ABC-123"}));
  EXPECT_EQ(apply.command, "x");

  // apply needs --command but no ids; the spaced command text stays one value.
  auto no_ids = as<IssueApplyArgs>(issue(parsed({"issue", "apply", "--command", "tag wip"})));
  EXPECT_TRUE(no_ids.issue_ids.empty());
  EXPECT_EQ(no_ids.command, "tag wip");

  // Sprint set sits in a nested variant. Several ids come before the option, a value with a space
  // stays one word, and board stays unset.
  auto sprint = as<IssueSprintSetArgs>(as<IssueSprintCommands>(
      issue(parsed({"issue", "sprint", "set", "A-1", "A-2", "--sprint", "S 1", "--json"}))));
  EXPECT_EQ(sprint.issue_ids, (Words{"A-1", "A-2"}));
  EXPECT_EQ(sprint.sprint, "S 1");
  EXPECT_FALSE(sprint.board);
  EXPECT_TRUE(sprint.json);
}

TEST_F(IssueGrammar, HistoryDefaultsAndRepeatedCategories) {
  // history defaults to a limit of 100, no categories and no since.
  auto h = as<IssueHistoryArgs>(issue(parsed({"issue", "history", "ABC-1"})));
  EXPECT_EQ(h.limit, 100u);
  EXPECT_TRUE(h.categories.empty());
  EXPECT_FALSE(h.since);

  // Repeated --category values keep the order given, and --limit 0 is accepted.
  auto two = as<IssueHistoryArgs>(
      issue(parsed({"issue", "history", "ABC-1", "--category", "b", "--limit", "0", "--category", "a"})));
  EXPECT_EQ(two.categories, (Words{"b", "a"}));
  EXPECT_EQ(two.limit, 0u);
}

TEST_F(IssueGrammar, NumbersAtTheirBounds) {
  // Estimation minutes reach from 0 to 4294967295; one more is among the usage errors.
  auto zero = as<IssueSetEstimationArgs>(issue(parsed({"issue", "set-estimation", "ABC-1", "0"})));
  EXPECT_EQ(zero.minutes, 0u);
  auto top = as<IssueSetEstimationArgs>(issue(parsed({"issue", "set-estimation", "ABC-1", "4294967295"})));
  EXPECT_EQ(top.minutes, 4294967295u);

  // Each daily-sync option is optional and stays unset when omitted.
  auto sync = as<IssueDailySyncArgs>(issue(parsed({"issue", "daily-sync", "ABC-1"})));
  EXPECT_FALSE(sync.minutes);
  EXPECT_FALSE(sync.comment);
  EXPECT_FALSE(sync.state);
  EXPECT_FALSE(sync.work);
  auto sync_full = as<IssueDailySyncArgs>(
      issue(parsed({"issue", "daily-sync", "ABC-1", "--minutes", "30", "--state", "Done", "--work", "dev"})));
  EXPECT_EQ(sync_full.minutes, 30u);
  EXPECT_EQ(sync_full.state, "Done");
  EXPECT_EQ(sync_full.work, "dev");
}

TEST_F(IssueGrammar, CreateUpdateDeleteRecords) {
  // --type fills issue_type. --description and --description-file exclude each other, so only the
  // file is set here.
  auto create = as<IssueCreateArgs>(issue(parsed({"issue", "create", "--project", "ABC", "--summary", "x",
                                                  "--type", "Bug", "--description-file", "d.md"})));
  EXPECT_EQ(create.project, "ABC");
  EXPECT_EQ(create.summary, "x");
  EXPECT_EQ(create.issue_type, "Bug");
  EXPECT_EQ(create.description_file, "d.md");
  EXPECT_FALSE(create.description);
  EXPECT_FALSE(create.assignee);

  auto update = as<IssueUpdateArgs>(
      issue(parsed({"issue", "update", "ABC-1", "--assignee", "me", "--state", "In Progress", "--json"})));
  EXPECT_EQ(update.issue_id, "ABC-1");
  EXPECT_EQ(update.assignee, "me");
  EXPECT_EQ(update.state, "In Progress");
  EXPECT_FALSE(update.summary);
  EXPECT_TRUE(update.json);

  // yes is set only by -y or --yes and defaults to false.
  EXPECT_TRUE(as<IssueDeleteArgs>(issue(parsed({"issue", "delete", "ABC-1", "-y"}))).yes);
  EXPECT_TRUE(as<IssueDeleteArgs>(issue(parsed({"issue", "delete", "ABC-1", "--yes"}))).yes);
  EXPECT_FALSE(as<IssueDeleteArgs>(issue(parsed({"issue", "delete", "ABC-1"}))).yes);
}

TEST_F(IssueGrammar, ScheduleAndFieldRecords) {
  // Schedule dates are kept as text; the custom field names default to "Start date" and "Due
  // date".
  auto s = as<IssueScheduleArgs>(issue(parsed({"issue", "schedule", "ABC-1", "--start-date", "2026-01-05"})));
  EXPECT_EQ(s.start_date, "2026-01-05");
  EXPECT_FALSE(s.due_date);
  EXPECT_EQ(s.start_field, "Start date");
  EXPECT_EQ(s.due_field, "Due date");

  // A field name containing a space is one positional.
  auto g = as<IssueGetFieldArgs>(issue(parsed({"issue", "get-field", "ABC-1", "AI Agent", "--json"})));
  EXPECT_EQ(g.field, "AI Agent");
  EXPECT_TRUE(g.json);

  auto tag =
      as<IssueTagRemoveArgs>(as<IssueTagCommands>(issue(parsed({"issue", "tag", "remove", "A-1", "wip"}))));
  EXPECT_EQ(tag.tag, "wip");
}

TEST_F(IssueGrammar, AttachmentRecords) {
  // Without --output the path stays unset; when given, it is kept as written, trailing slash
  // included.
  auto get = as<IssueAttachmentGetArgs>(
      as<IssueAttachmentCommands>(issue(parsed({"issue", "attachment", "get", "A-1", "log.txt"}))));
  EXPECT_EQ(get.name, "log.txt");
  EXPECT_FALSE(get.output);

  auto to_dir = as<IssueAttachmentGetArgs>(as<IssueAttachmentCommands>(
      issue(parsed({"issue", "attachment", "get", "A-1", "log.txt", "--output", "out/"}))));
  ASSERT_TRUE(to_dir.output);
  EXPECT_EQ(to_dir.output->string(), "out/");

  auto add = as<IssueAttachmentAddArgs>(
      as<IssueAttachmentCommands>(issue(parsed({"issue", "attachment", "add", "A-1", "./a b.png"}))));
  EXPECT_EQ(add.file.string(), "./a b.png");

  // Paths keep any bytes; only texts must be UTF-8.
  auto raw = as<IssueAttachmentAddArgs>(
      as<IssueAttachmentCommands>(issue(parsed({"issue", "attachment", "add", "A-1", "\xff.png"}))));
  EXPECT_EQ(raw.file.string(), "\xff.png");

  auto list = as<IssueAttachmentListArgs>(
      as<IssueAttachmentCommands>(issue(parsed({"issue", "attachment", "list", "A-1", "--json"}))));
  // list accepts --json, unlike get, which rejects it among the usage errors.
  EXPECT_TRUE(list.json);

  auto remove = as<IssueAttachmentRemoveArgs>(
      as<IssueAttachmentCommands>(issue(parsed({"issue", "attachment", "remove", "A-1", "7-12"}))));
  EXPECT_EQ(remove.attachment_id, "7-12");
}

TEST_F(IssueGrammar, UsageErrors) {
  // The inline comments group the lines. In the numbers group, 0x10 and +5 show that only plain
  // digits are read for unsigned fields. Each field also rejects a value one past its upper bound,
  // and minutes-per-day rejects a fraction.
  expect_usage_errors({
      // missing required arguments
      {"issue", "link", "ABC-1"},
      {"issue", "unlink", "ABC-1"},
      {"issue", "create", "--summary", "x"},
      {"issue", "create", "--project", "ABC"},
      {"issue", "apply", "ABC-1"},
      {"issue", "inspect"},
      {"issue", "tag", "add", "ABC-1"},
      {"issue", "get-field", "ABC-1"},
      {"issue", "set-field", "ABC-1"},
      {"issue", "attachment", "add", "ABC-1"},
      {"issue", "attachment", "get", "ABC-1"},
      {"issue", "attachment", "remove", "ABC-1"},
      {"issue", "set-estimation", "ABC-1"},
      // conflicting pairs, either order
      {"issue", "timeline", "ABC-1", "-q", "project"},
      {"issue", "timeline", "--query", "project", "ABC-1"},
      {"issue", "comment", "ABC-1", "looks", "fine", "--comment-file", "c.txt"},
      {"issue", "create", "--project", "ABC", "--summary", "x", "--description", "a", "--description-file",
       "b"},
      {"issue", "update", "ABC-1", "--description-file", "b", "--description", "a"},
      // single values given twice
      {"issue", "update", "ABC-1", "--summary", "a", "--summary", "b"},
      {"issue", "inspect", "ABC-1", "--json", "--json"},
      {"issue", "link", "A-1", "A-2", "--type", "a", "--type", "b"},
      {"issue", "history", "A-1", "--limit", "1", "--limit", "2"},
      // numbers
      {"issue", "set-estimation", "ABC-1", "4294967296"},
      {"issue", "set-estimation", "ABC-1", "ten"},
      {"issue", "set-estimation", "ABC-1", "0x10"},
      {"issue", "set-estimation", "ABC-1", "-1"},
      {"issue", "daily-sync", "ABC-1", "--minutes", "4294967296"},
      {"issue", "daily-sync", "ABC-1", "--minutes", "+5"},
      {"issue", "history", "ABC-1", "--limit", "-1"},
      {"issue", "history", "ABC-1", "--limit", "18446744073709551616"},
      {"issue", "timeline", "--minutes-per-day", "9223372036854775808"},
      {"issue", "timeline", "--minutes-per-day", "1.5"},
      // undeclared options, flags with values, extra positionals
      {"issue", "delete", "ABC-1", "--json"},
      {"issue", "apply", "ABC-1", "ABC-123", "-c", "x", "--json"},
      {"issue", "daily-sync", "ABC-1", "--json"},
      {"issue", "attachment", "get", "A-1", "n", "--json"},
      {"issue", "inspect", "ABC-1", "--json=true"},
      {"issue", "link", "A-1", "A-2", "A-3"},
      {"issue", "inspect", "ABC-1", "ABC-2"},
      {"issue", "delete", "ABC-1", "-q", "-c", "x"},
      {"issue", "close", "ABC-1"},
      // groups without a subcommand but with options
      {"issue", "--json"},
      {"issue", "tag", "--json"},
  });
}

// Every bare group prints its usage on stderr with status 2 and writes nothing to stdout.
TEST_F(IssueGrammar, GroupsWithoutArgumentsPrintTheirHelpAsUsageError) {
  for (const Words& words :
       {Words{"issue"}, Words{"issue", "sprint"}, Words{"issue", "tag"}, Words{"issue", "attachment"}}) {
    auto r = parse_words(words);
    ASSERT_EQ(exit_status(r), 2) << joined(words);
    const auto& e = std::get<cli::ParseExit>(r);
    EXPECT_TRUE(e.out.empty());
    EXPECT_NE(e.err.find("Usage"), std::string::npos) << e.err;
  }
  // The bare tag help also lists the add subcommand's description.
  auto tag = std::get<cli::ParseExit>(parse_words({"issue", "tag"}));
  EXPECT_NE(tag.err.find("Add a tag (creates the tag if it does not exist)"), std::string::npos) << tag.err;
}

TEST_F(IssueGrammar, HelpShowsSubcommandsAliasAndTexts) {
  // Group help goes to stdout with status 0. It lists the subcommand descriptions and shows gantt
  // as an alias beside timeline.
  auto group = std::get<cli::ParseExit>(parse_words({"issue", "--help"}));
  EXPECT_EQ(group.status, 0);
  for (const char* text : {"Create a new issue", "Remove a link from an issue", "timeline, gantt",
                           "Set an issue's schedule dates (start / due date custom fields)",
                           "Combined work / comment / state update in one call"}) {
    EXPECT_NE(group.out.find(text), std::string::npos) << text << "\n" << group.out;
  }

  // Subcommand help shows the short and long option names, the placeholder, and the defaults 480
  // and "parent for".
  auto timeline = std::get<cli::ParseExit>(parse_words({"issue", "timeline", "--help"}));
  EXPECT_EQ(timeline.status, 0);
  for (const char* text : {"-q,--query", "MINUTES_PER_DAY", "480", "parent for",
                           "Issue ids to chart. Mutually exclusive with --query"}) {
    EXPECT_NE(timeline.out.find(text), std::string::npos) << text << "\n" << timeline.out;
  }

  // help followed by a subcommand name prints that subcommand's help, as --help does.
  auto history = std::get<cli::ParseExit>(parse_words({"issue", "help", "history"}));
  EXPECT_EQ(history.status, 0);
  EXPECT_NE(history.out.find("CATEGORIES"), std::string::npos) << history.out;
  EXPECT_NE(history.out.find("so this default is required rather than optional"), std::string::npos);
}

}  // namespace
}  // namespace vel::test

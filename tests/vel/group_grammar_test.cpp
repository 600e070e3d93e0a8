// The grammars of `vel article`, `vel project vcs`, `vel work` and `vel sprint`.

#include <gtest/gtest.h>

#include "vel/grammar_test_support.hpp"

namespace vel::test {
namespace {

using ArticleGrammar = GrammarTest;
using ProjectVcsGrammar = GrammarTest;
using WorkGrammar = GrammarTest;
using SprintGrammar = GrammarTest;
using GroupGrammar = GrammarTest;

namespace article = vel::commands::article;
namespace vcs = vel::commands::project::vcs;
namespace work = vel::commands::work;
namespace sprint = vel::commands::sprint;
using Words = std::vector<std::string>;

// Each helper unwraps the parsed command to its group's variant; when the line parsed into another
// group, as adds a failure.
const article::ArticleCommand& articles(const cli::Cli& c) {
  return as<article::ArticleCommand>(c.command);
}
// The vcs group sits one level deeper, inside the project command's variant.
const vcs::VcsCommand& processors(const cli::Cli& c) {
  return as<vcs::VcsCommand>(as<vel::commands::project::ProjectCommand>(c.command));
}
const work::WorkCommand& works(const cli::Cli& c) {
  return as<work::WorkCommand>(c.command);
}
const sprint::SprintCommand& sprints(const cli::Cli& c) {
  return as<sprint::SprintCommand>(c.command);
}

TEST_F(ArticleGrammar, Records) {
  // Zero for --top and an empty --project are accepted and stored as given, so empty text counts
  // as a value, not as absence.
  auto c = parsed({"article", "list", "-q", "deploy", "--top", "0", "--project", ""});
  auto list = as<article::ArticleListArgs>(articles(c));
  EXPECT_EQ(list.query, "deploy");
  EXPECT_EQ(list.top, 0u);
  EXPECT_EQ(list.project, "");
  // Here -q follows the list subcommand and is read as the query option, so the global quiet flag
  // stays off.
  EXPECT_FALSE(c.quiet);

  // Before the group name, -q is the global quiet flag and leaves the query unset; --quiet after
  // the subcommand sets it too.
  auto quiet = parsed({"-q", "article", "list"});
  EXPECT_TRUE(quiet.quiet);
  EXPECT_FALSE(as<article::ArticleListArgs>(articles(quiet)).query);
  EXPECT_TRUE(parsed({"article", "list", "--quiet"}).quiet);

  auto pull = as<article::ArticlePullArgs>(articles(parsed({"article", "pull", "KB-A-1"})));
  EXPECT_EQ(pull.article_id, "KB-A-1");
  EXPECT_FALSE(pull.out);
  EXPECT_FALSE(pull.overwrite);

  // --dry-run lands on the Cli record, not in the push arguments, even when it comes after the
  // subcommand.
  auto dry = parsed({"article", "push", "a.md", "--ignore-stale", "--dry-run"});
  EXPECT_TRUE(dry.dry_run);
  auto push = as<article::ArticlePushArgs>(articles(dry));
  EXPECT_EQ(push.file.string(), "a.md");
  EXPECT_TRUE(push.ignore_stale);

  // An empty --summary is stored as empty text, while an omitted --project stays unset.
  auto create = as<article::ArticleCreateArgs>(
      articles(parsed({"article", "create", "n.md", "--parent", "KB-A-1", "--summary", "", "--json"})));
  EXPECT_EQ(create.parent, "KB-A-1");
  EXPECT_EQ(create.summary, "");
  EXPECT_FALSE(create.project);
  EXPECT_TRUE(create.json);

  auto inspect =
      as<article::ArticleInspectArgs>(articles(parsed({"article", "inspect", "KB-A-2", "--full"})));
  EXPECT_TRUE(inspect.full);
  EXPECT_FALSE(inspect.json);
  // -y is the short form of --yes for delete.
  EXPECT_TRUE(as<article::ArticleDeleteArgs>(articles(parsed({"article", "delete", "KB-A-2", "-y"}))).yes);
}

TEST_F(ArticleGrammar, UsageErrors) {
  // The lines cover missing positionals and --top given as a negative, 4294967296 or a word. They
  // also cover options or flags given twice, a flag with an attached value, an empty path for
  // --out or FILE, options only other subcommands declare, and an unknown subcommand.
  expect_usage_errors({
      {"article", "inspect"},
      {"article", "pull"},
      {"article", "delete"},
      {"article", "push"},
      {"article", "create"},
      {"article", "list", "--top", "-1"},
      {"article", "list", "--top", "4294967296"},
      {"article", "list", "--top", "ten"},
      {"article", "list", "--top", "1", "--top", "2"},
      {"article", "list", "--json", "--json"},
      {"article", "list", "--json=yes"},
      {"article", "pull", "KB-A-1", "--out", ""},
      {"article", "push", ""},
      {"article", "push", "a.md", "--force"},
      {"article", "delete", "KB-A-1", "--json"},
      {"article", "pull", "KB-A-1", "--json"},
      {"article", "pull", "KB-A-1", "-o", "x"},
      {"article", "frobnicate"},
  });
}

TEST_F(ProjectVcsGrammar, Records) {
  // Without --branch-spec and --disabled, both stay off.
  auto add = as<vcs::ProjectVcsAddArgs>(processors(
      parsed({"project", "vcs", "add", "ABC", "--server", "https://git", "--path", "o/r", "--dry-run"})));
  EXPECT_EQ(add.short_name, "ABC");
  EXPECT_EQ(add.server, "https://git");
  EXPECT_EQ(add.path, "o/r");
  EXPECT_FALSE(add.branch_spec);
  EXPECT_FALSE(add.disabled);

  // Without --enabled the optional stays unset, which is kept distinct from an explicit false.
  auto none = as<vcs::ProjectVcsUpdateArgs>(processors(parsed({"project", "vcs", "update", "ABC", "7-1"})));
  EXPECT_EQ(none.id, "7-1");
  EXPECT_FALSE(none.enabled);
  EXPECT_FALSE(none.path);

  // --enabled takes a value, separate or attached with =. The usage errors below show that a bare
  // --enabled and the values TRUE, 1 and 0 are rejected.
  auto off = as<vcs::ProjectVcsUpdateArgs>(
      processors(parsed({"project", "vcs", "update", "ABC", "7-1", "--enabled", "false"})));
  EXPECT_EQ(off.enabled, std::optional<bool>(false));
  auto on = as<vcs::ProjectVcsUpdateArgs>(processors(
      parsed({"project", "vcs", "update", "ABC", "7-1", "--enabled=true", "--branch-spec", "+:*"})));
  EXPECT_EQ(on.enabled, std::optional<bool>(true));
  EXPECT_EQ(on.branch_spec, "+:*");

  auto list =
      as<vcs::ProjectVcsListArgs>(processors(parsed({"project", "vcs", "list", "ABC", "--enabled-only"})));
  EXPECT_TRUE(list.enabled_only);
  auto show =
      as<vcs::ProjectVcsShowArgs>(processors(parsed({"project", "vcs", "show", "ABC", "7-1", "--json"})));
  EXPECT_EQ(show.id, "7-1");
  EXPECT_TRUE(show.json);
  auto del = as<vcs::ProjectVcsDeleteArgs>(processors(parsed({"project", "vcs", "delete", "ABC", "7-1"})));
  EXPECT_EQ(del.id, "7-1");
}

TEST_F(ProjectVcsGrammar, UsageErrors) {
  // add needs both --server and --path. --disabled is a plain flag, so --disabled=true fails, and
  // the processor id is positional, so --id is unknown.
  expect_usage_errors({
      {"project", "vcs", "add", "ABC", "--path", "o/r"},
      {"project", "vcs", "add", "ABC", "--server", "s"},
      {"project", "vcs", "update", "ABC", "7-1", "--enabled"},
      {"project", "vcs", "update", "ABC", "7-1", "--enabled", "TRUE"},
      {"project", "vcs", "update", "ABC", "7-1", "--enabled", "1"},
      {"project", "vcs", "update", "ABC", "7-1", "--enabled", "0"},
      {"project", "vcs", "show", "ABC"},
      {"project", "vcs", "show", "ABC", "--id", "7-1"},
      {"project", "vcs", "delete", "ABC", "7-1", "--yes"},
      {"project", "vcs", "add", "ABC", "--server", "s", "--path", "p", "--disabled=true"},
      {"project", "vcs", "list", "ABC", "--json", "--json"},
      {"project", "vcs", "add", "ABC", "--server", "s", "--path", "p", "--path", "q"},
      {"project", "vcs", "list"},
  });
  // A group with no subcommand is a usage error: status 2 with nothing on stdout.
  for (const Words& words : {Words{"project"}, Words{"project", "vcs"}}) {
    auto e = std::get<cli::ParseExit>(parse_words(words));
    EXPECT_EQ(e.status, 2) << joined(words);
    EXPECT_TRUE(e.out.empty());
  }
  // The help printed to stderr for the bare vcs group includes the add subcommand's description.
  auto vcs_help = std::get<cli::ParseExit>(parse_words({"project", "vcs"}));
  EXPECT_NE(vcs_help.err.find("Add a Gitea/Forgejo processor referencing an existing VCS server"),
            std::string::npos)
      << vcs_help.err;
}

TEST_F(WorkGrammar, Records) {
  // The description is a trailing positional list. A --json between its words is still taken as
  // the flag, and the remaining words keep their order.
  auto add = as<work::WorkAddArgs>(works(parsed({"work", "add", "ABC-1", "30", "code", "--json", "review"})));
  EXPECT_EQ(add.issue_id, "ABC-1");
  EXPECT_EQ(add.minutes, 30u);
  EXPECT_EQ(add.description, (Words{"code", "review"}));
  EXPECT_TRUE(add.json);

  // After -- a dashed word is description text rather than an option; zero minutes is accepted.
  auto dashed = as<work::WorkAddArgs>(works(parsed({"work", "add", "ABC-1", "0", "--", "-x"})));
  EXPECT_EQ(dashed.minutes, 0u);
  EXPECT_EQ(dashed.description, (Words{"-x"}));

  auto check = as<work::WorkCheckArgs>(works(parsed({"work", "check"})));
  EXPECT_FALSE(check.date);
  // --date accepts the attached and separate forms and keeps the text unparsed, so "yesterday"
  // passes the grammar.
  EXPECT_EQ(as<work::WorkCheckArgs>(works(parsed({"work", "check", "--date=2026-01-05"}))).date,
            "2026-01-05");
  EXPECT_EQ(as<work::WorkCheckArgs>(works(parsed({"work", "check", "--date", "yesterday"}))).date,
            "yesterday");

  // delete takes the issue id first and the work id second. -y and --yes both set yes, and
  // --dry-run goes to the Cli record.
  auto c = parsed({"work", "delete", "ABC-1", "9-9", "-y", "--dry-run"});
  auto del = as<work::WorkDeleteArgs>(works(c));
  EXPECT_EQ(del.work_id, "9-9");
  EXPECT_TRUE(del.yes);
  EXPECT_TRUE(c.dry_run);
  EXPECT_TRUE(as<work::WorkDeleteArgs>(works(parsed({"work", "delete", "ABC-1", "9-9", "--yes"}))).yes);
  EXPECT_EQ(as<work::WorkListArgs>(works(parsed({"work", "list", "ABC-1"}))).issue_id, "ABC-1");
}

TEST_F(WorkGrammar, UsageErrors) {
  // add needs at least one description word. Minutes reject a negative, 4294967296 and a word;
  // --date needs a value and takes it once; -y is declared only by delete.
  expect_usage_errors({
      {"work", "add", "ABC-1", "30"},
      {"work", "add", "ABC-1"},
      {"work", "add", "ABC-1", "-5", "x"},
      {"work", "add", "ABC-1", "4294967296", "x"},
      {"work", "add", "ABC-1", "half", "x"},
      {"work", "add", "ABC-1", "30", "x", "--json=true"},
      {"work", "add", "ABC-1", "30", "x", "-z"},
      {"work", "check", "--date"},
      {"work", "check", "--date", "a", "--date", "b"},
      {"work", "delete", "ABC-1"},
      {"work", "list", "ABC-1", "-y"},
      {"work", "check", "-y"},
  });
  // The help printed to stderr for the bare work group includes the check subcommand's
  // description.
  auto e = std::get<cli::ParseExit>(parse_words({"work"}));
  EXPECT_EQ(e.status, 2);
  EXPECT_NE(e.err.find("List issues with no work logged today (or `--date`)"), std::string::npos) << e.err;
}

TEST_F(SprintGrammar, Records) {
  // An empty separate --name value is kept as empty text, and --board takes its value attached
  // with =; start stays unset.
  auto create =
      as<sprint::SprintCreateArgs>(sprints(parsed({"sprint", "create", "--name", "", "--board=Team"})));
  EXPECT_EQ(create.name, "");
  EXPECT_EQ(create.board, "Team");
  EXPECT_FALSE(create.start);

  // An empty attached value is an empty text, never the next word.
  auto attached = as<sprint::SprintCreateArgs>(sprints(parsed({"sprint", "create", "--name=", "--json"})));
  EXPECT_EQ(attached.name, "");
  EXPECT_TRUE(attached.json);

  auto update = as<sprint::SprintUpdateArgs>(
      sprints(parsed({"sprint", "update", "--name", "S2", "S1", "--start", "2026/01/05"})));
  EXPECT_EQ(update.sprint, "S1");
  EXPECT_EQ(update.name, "S2");
  EXPECT_EQ(update.start, "2026/01/05");
  EXPECT_FALSE(update.finish);

  // Only the sprint positional is required for update; name stays unset when omitted.
  auto bare = as<sprint::SprintUpdateArgs>(sprints(parsed({"sprint", "update", "S1"})));
  EXPECT_FALSE(bare.name);

  auto list = as<sprint::SprintListArgs>(sprints(parsed({"sprint", "list"})));
  EXPECT_FALSE(list.board);
  auto current =
      as<sprint::SprintCurrentArgs>(sprints(parsed({"sprint", "current", "--board", "B", "--json"})));
  EXPECT_EQ(current.board, "B");
  EXPECT_TRUE(current.json);
}

TEST_F(SprintGrammar, UsageErrors) {
  // create requires --name, and update requires exactly one sprint. The short forms -b, -n and -j
  // are not declared, and --board may not repeat across forms. --json takes no value, not even an
  // empty one. After --name= the word S is an extra positional.
  expect_usage_errors({
      {"sprint", "create"},
      {"sprint", "create", "--board", "B"},
      {"sprint", "update"},
      {"sprint", "update", "S1", "S2"},
      {"sprint", "list", "-b", "B"},
      {"sprint", "create", "-n", "S"},
      {"sprint", "list", "-j"},
      {"sprint", "list", "--board", "A", "--board=B"},
      {"sprint", "list", "--json=false"},
      {"sprint", "list", "--board"},
      {"sprint", "create", "--name=", "S"},
      {"sprint", "list", "--json=", "--board", "B"},
  });
  // The help printed to stderr for the bare sprint group includes the update description.
  auto e = std::get<cli::ParseExit>(parse_words({"sprint"}));
  EXPECT_EQ(e.status, 2);
  EXPECT_NE(e.err.find("Update an existing sprint (rename and / or change dates)"), std::string::npos)
      << e.err;
}

// Help asked for by --help, -h or the group's help subcommand exits with status 0 and prints to
// stdout; each row lists texts that must appear in it.
TEST_F(GroupGrammar, HelpTextsOfSubcommands) {
  struct Row {
    Words words;
    std::vector<std::string> texts;
  };
  const std::vector<Row> rows = {
      {{"article", "push", "--help"},
       {"FILE", "to match the no-force-flag rule",
        "Markdown file produced by `vel article pull` (or `create`)"}},
      {{"article", "list", "-h"},
       {"-q,--query", "Free-text query, joined with --project when both are given"}},
      {{"project", "vcs", "update", "--help"}, {"ENABLED", "Toggle whether the processor is enabled"}},
      {{"work", "help", "add"},
       {"DESCRIPTION", "Emit a JSON envelope describing the action instead of a status line"}},
      {{"sprint", "create", "--help"}, {"--name", "Start date as `YYYY-MM-DD` UTC. Optional"}},
  };
  for (const auto& row : rows) {
    auto e = std::get<cli::ParseExit>(parse_words(row.words));
    EXPECT_EQ(e.status, 0) << joined(row.words);
    for (const auto& text : row.texts) {
      EXPECT_NE(e.out.find(text), std::string::npos) << joined(row.words) << ": " << text << "\n" << e.out;
    }
  }
}

}  // namespace
}  // namespace vel::test

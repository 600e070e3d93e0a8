// The command line: what parses, into which record, and which usage errors
// exit 2. Groups add their rows to the tables below.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "vel/cli.hpp"

namespace vel::cli {
namespace {

using Args = std::vector<std::string>;
using commands::auth::AuthLogoutArgs;
using AuthCommands = commands::auth::AuthCommand;
using commands::completions::CompletionsArgs;
using commands::completions::Shell;
using commands::config::ConfigSetArgs;
using ConfigCommands = commands::config::ConfigCommand;
using commands::list::ListArgs;
using commands::list::ListGroupBy;
using commands::open::OpenArgs;
using commands::project::ProjectStatesArgs;
using ProjectCommands = commands::project::ProjectCommand;
using commands::search::SearchArgs;
using commands::user::UserListArgs;
using UserCommands = commands::user::UserCommand;
using commands::version::Train;
using commands::version::UpdateArgs;
using commands::version::VersionArgs;

// Prepends "vel" as the program name because parse takes a whole argument vector, first word
// included, and usage lines are built from that first word. The vector is taken by value, so the
// insert leaves the caller's list untouched.
ParseResult parse_words(Args words) {
  words.insert(words.begin(), "vel");
  return parse(words);
}

// Fixture for the parse tests; its SetUp runs before each test, and the tests that need an
// environment value set it through env_.
class CliParse : public ::testing::Test {
 protected:
  // Clears both variables because parse falls back to them when --instance or --config is absent,
  // so values from the shell running the tests would otherwise change results such as
  // Cli::instance.
  void SetUp() override { env_.unset("VELMORA_CLI_INSTANCE").unset("VELMORA_CLI_CONFIG"); }
  // Tests set environment values through this member, e.g.
  // InstanceComesFromTheEnvironmentUnlessGiven sets VELMORA_CLI_INSTANCE to "env-one".
  velmora::testing::ScopedEnv env_;
};

// Every row is a usage error: status 2, a message on stderr, nothing on stdout.
const std::vector<Args> kUsageErrors = {
    // root and global options
    {"bogus"},
    {"list", "--version"},
    {"list", "-V"},
    {"auth", "login", "--version", "--base-url", "x"},
    {"auth", "--json"},
    {"--instance"},
    {"--instance", "a", "list", "--instance", "b"},
    {"-q", "list", "--quiet"},
    {"--dry-run", "--dry-run", "list"},
    {"--quiet=true", "list"},
    {"--dry-run=false", "list"},
    {"--verbose=3", "list"},
    {"help", "nothing"},
    // list
    {"list", "--query", "X", "--sprint", "S"},
    {"list", "--sprint", "S", "--query", "X"},
    {"list", "-q", "X", "-a", "me"},
    {"list", "--type", "Bug", "--query", "X"},
    {"list", "--all", "--top", "5"},
    {"list", "--skip", "5", "--all"},
    {"list", "--group-by", "Project"},
    {"list", "--top", "-1"},
    {"list", "--top", "4294967296"},
    {"list", "--top", "0x10"},
    {"list", "--top", "010x"},
    {"list", "--top", " 5"},
    {"list", "--top", "+5"},
    {"list", "--top", ""},
    {"list", "--top", "1", "--top", "2"},
    {"list", "--json", "--json"},
    {"list", "--json=true"},
    {"list", "--json=false"},
    {"list", "stray"},
    // search, completions, open
    {"search"},
    {"search", "--top", "abc", "word"},
    {"completions"},
    {"completions", "tcsh"},
    {"completions", "Bash"},
    {"completions", "bash", "zsh"},
    {"open"},
    {"open", "A-1", "A-2"},
    {"open", "A-1", "--browser=yes"},
    // auth
    {"auth", "login"},
    {"auth", "use"},
    {"auth", "verify", "extra"},
    {"auth", "logout", "a", "b"},
    // config
    {"config", "set", "url"},
    {"config", "set"},
    {"config", "view", "extra"},
    {"config", "--json"},
    // user, board, project
    {"user", "show"},
    {"user", "list", "--top", "-5"},
    {"user", "list", "--query", "a", "--query", "b"},
    {"board", "list", "--top", "5"},
    {"project", "show"},
    {"project", "states", "A", "B"},
    // version
    {"version", "check", "--force"},
    {"version", "update", "--train", "stable"},
    {"version", "update", "--force", "--force"},
    {"version", "show", "check"},
};

// Each row of kUsageErrors must come back as a ParseExit rather than a Cli, with status 2, some
// text on err and nothing on out.
TEST_F(CliParse, UsageErrorsExitTwo) {
  for (const auto& args : kUsageErrors) {
    std::string line;
    // Joins the words with a leading space (e.g. " list --top -1") only so that failure messages
    // show which row broke.
    for (const auto& a : args) line += " " + a;
    auto result = parse_words(args);
    // get_if yields null when the result holds a Cli, that is, when the row parsed where it should
    // have failed.
    auto* exit = std::get_if<ParseExit>(&result);
    // ASSERT inside the loop ends the whole test at the first row that parses, so rows after it go
    // unchecked until that one fails correctly.
    ASSERT_NE(exit, nullptr) << "parsed:" << line;
    EXPECT_EQ(exit->status, 2) << line;
    EXPECT_FALSE(exit->err.empty()) << line;
    EXPECT_TRUE(exit->out.empty()) << line;
  }
}

// A group named with no subcommand, and the bare program with no words at all, counts as a usage
// error: status 2, with the group's usage text on err and out empty.
TEST_F(CliParse, BareGroupsPrintTheirHelpOnStderr) {
  for (const Args& args : std::vector<Args>{{}, {"auth"}, {"board"}, {"config"}, {"user"}, {"project"}}) {
    auto result = parse_words(args);
    auto* exit = std::get_if<ParseExit>(&result);
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->status, 2);
    // Builds the expected usage prefix from the words, e.g. {"auth"} gives "Usage: vel auth " and
    // {} gives "Usage: vel ". The trailing space requires the line to go on past the group's own
    // name.
    std::string usage = "vel";
    for (const auto& a : args) usage += " " + a;
    EXPECT_NE(exit->err.find("Usage: " + usage + " "), std::string::npos) << exit->err;
    EXPECT_TRUE(exit->out.empty());
  }
}

// Help requests in every form (--help, -h, the help word before or inside a group) and --version,
// -V succeed with status 0, print on out and leave err empty.
TEST_F(CliParse, HelpAndVersionGoToStdoutWithStatusZero) {
  struct Row {
    Args args;
    std::string expect;
  };
  // Each row only needs its text somewhere in out. The three login rows reach the same help by
  // different paths, shown by the --base-url option. The version rows expect the whole line "vel
  // <version_text>\n".
  for (const auto& row : std::vector<Row>{
           {{"--help"}, "Usage: vel [OPTIONS] SUBCOMMAND"},
           {{"-h"}, "Usage: vel [OPTIONS] SUBCOMMAND"},
           {{"help"}, "Usage: vel [OPTIONS] SUBCOMMAND"},
           {{"help", "auth"}, "Usage: vel auth"},
           {{"help", "auth", "login"}, "--base-url"},
           {{"auth", "help", "login"}, "--base-url"},
           {{"auth", "login", "--help"}, "--base-url"},
           {{"list", "--help"}, "--include-resolved"},
           {{"--version"}, "vel " + version_text() + "\n"},
           {{"-V"}, "vel " + version_text() + "\n"},
       }) {
    auto result = parse_words(row.args);
    auto* exit = std::get_if<ParseExit>(&result);
    // Reports the first word of the row if parse returned a Cli instead of exiting.
    ASSERT_NE(exit, nullptr) << row.args.front();
    EXPECT_EQ(exit->status, 0);
    EXPECT_NE(exit->out.find(row.expect), std::string::npos) << exit->out;
    EXPECT_TRUE(exit->err.empty());
  }
}

// The texts users read in help: about texts, option help texts, value names
// (positionals too, in usage lines) and the values of fixed lists.
TEST_F(CliParse, HelpShowsTheShellTexts) {
  // One command line and the texts its help must contain.
  struct Row {
    Args args;
    std::vector<std::string> texts;
  };
  // Rows per command level. Texts cover option names with value names (e.g. "--config CONFIG"),
  // defaults after "=" (e.g. "--top TOP=50"), whole usage lines ending in "\n", and the per-value
  // lines of fixed lists such as --group-by and --train.
  const std::vector<Row> rows = {
      {{"--help"},
       {"Command-line interface for YouTrack",
        "--config CONFIG",
        "--instance INSTANCE",
        "Path to a single config file (bypasses the instance store; mostly for tests)",
        "Instance name to use, overriding the default for this command only",
        "Suppress non-error output (mutations still print errors)",
        "Show what a mutation would do without actually sending it",
        "Verbosity: -v = info, -vv = debug, -vvv = trace. `SPDLOG_LEVEL` overrides this",
        "Authenticate against a YouTrack instance",
        "List issues with optional filters",
        "Manage agile boards",
        "Manage sprints",
        "Inspect and modify issues",
        "Manage CLI configuration",
        "Manage work items",
        "Look up YouTrack users",
        "Inspect YouTrack projects",
        "Manage YouTrack Knowledge Base articles (pull / edit / push as Markdown)",
        "Print (or open in a browser) the YouTrack URL for an issue",
        "Free-text issue search (shorthand for `list --query`)",
        "Print shell completions for the given shell",
        "Show version, check for updates, or replace the running binary",
        "Run the YouTrack MCP server (web service or stdio transport)"}},
      {{"auth", "--help"},
       {"Log in to a YouTrack instance and persist the credentials",
        "List configured instances, marking the default", "Switch the default instance (rewrites config.yml)",
        "Remove a configured instance (deletes its config-<name>.yml)",
        "Verify the active token by GET /api/users/me (prints the authenticated user)"}},
      {{"auth", "login", "--help"},
       {"--base-url BASE_URL", "Base URL of the YouTrack instance (e.g. https://youtrack.example.com)"}},
      {{"auth", "list", "--help"}, {"Emit JSON instead of a table"}},
      {{"auth", "use", "--help"}, {"Usage: vel auth use [OPTIONS] NAME\n"}},
      {{"auth", "logout", "--help"},
       {"Usage: vel auth logout [OPTIONS] [NAME]\n", "Instance name to remove (defaults to the active one)",
        "Allow removing the default instance"}},
      {{"auth", "verify", "--help"}, {"Emit JSON instead of a one-line confirmation"}},
      {{"list", "--help"},
       {"Sprint name to filter by", "Assignee filter (\"me\", \"unassigned\", or a username)",
        "-t,--type ISSUE_TYPE", "Issue type filter (e.g. Bug, Task)",
        "Raw YouTrack search query (bypasses --sprint / --assignee / --type)",
        "Return at most this many issues in a single request (disables auto-pagination)",
        "Skip this many issues before returning the page (disables auto-pagination)",
        "Include resolved (closed) issues. Default hides them via the `#Unresolved` filter",
        "--group-by GROUP_BY=project",
        "Group rows by the given key before rendering. Default groups by project",
        "project: Group rows by project (extracted from the issue id prefix). Default",
        "none:    Preserve the server's response order; no grouping",
        "In --json output, also include the raw `customFields` array per issue. Custom fields are always emitted "
        "as flattened top-level keys; this flag adds the original array on top, it does not replace the "
        "flattened keys"}},
      {{"board", "--help"}, {"List agile boards"}},
      {{"config", "--help"},
       {"Set a config value (key: url, token, sprint, board)", "Print raw config (token masked)",
        "Print config with the token masked"}},
      {{"config", "set", "--help"}, {"Usage: vel config set [OPTIONS] KEY VALUE\n"}},
      {{"user", "--help"},
       {"Print the user the active token authenticates as", "List YouTrack users (by query)",
        "Show a single user by login"}},
      {{"user", "me", "--help"}, {"Emit JSON instead of a one-line summary"}},
      {{"user", "list", "--help"},
       {"Optional case-insensitive substring filter on login or full name", "--top TOP=50",
        "Maximum number of users to return"}},
      {{"user", "show", "--help"},
       {"Usage: vel user show [OPTIONS] LOGIN\n", "Emit JSON instead of a key-value listing"}},
      {{"project", "--help"},
       {"List all projects (short name + id)", "Show project metadata by short name",
        "List the valid State values for a project",
        "Manage the VCS integration processors configured on a project"}},
      {{"project", "show", "--help"}, {"Usage: vel project show [OPTIONS] SHORT_NAME\n"}},
      {{"project", "states", "--help"},
       {"Usage: vel project states [OPTIONS] SHORT_NAME\n", "Emit JSON instead of a list"}},
      {{"open", "--help"},
       {"Usage: vel open [OPTIONS] ISSUE_ID\n",
        "Launch the platform's default browser instead of just printing the URL"}},
      {{"search", "--help"},
       {"Usage: vel search [OPTIONS] QUERY...\n", "Free-text search; joined with spaces if multiple words",
        "Maximum number of issues to return"}},
      {{"completions", "--help"},
       {"Usage: vel completions [OPTIONS] SHELL\n",
        "Shell to generate completions for [possible values: bash, elvish, fish, powershell, zsh]"}},
      {{"version", "--help"},
       {"Print the version banner (default when no subcommand is given)",
        "Query the Generic Package registry for whether a newer build is available",
        "Replace the running binary with the latest build on its train"}},
      {{"version", "update", "--help"},
       {"--url URL", "Override the package base URL baked at build time via `VELMORA_CLI_UPDATE_URL`",
        "--train TRAIN",
        "Override which release train to pull from; defaults to the train this binary was built on",
        "release: Tagged `v<semver>` releases; updates to the highest published release",
        "latest:  The moving `latest` build published on every `main` push",
        "Print what would happen without downloading or replacing",
        "Download and replace even when the remote build is not newer than the running binary"}},
  };
  // Only out is searched, so a help printed on err would fail every text of its row. ASSERT_NE
  // stops the test if a row parses into a Cli.
  for (const auto& row : rows) {
    auto result = parse_words(row.args);
    auto* exit = std::get_if<ParseExit>(&result);
    ASSERT_NE(exit, nullptr);
    for (const auto& text : row.texts) {
      // Quotes the missing text and prints the whole help so the mismatch can be seen.
      EXPECT_NE(exit->out.find(text), std::string::npos) << "'" << text << "' missing from\n" << exit->out;
    }
  }
}

// Usage lines and error hints use only the base name of the program path ("/opt/tools/yt" becomes
// "yt"). The --version line still starts with "vel" whatever the program is called.
TEST_F(CliParse, UsageLinesNameTheProgramAsStarted) {
  auto help = std::get<ParseExit>(parse({"/opt/tools/yt", "list", "--help"}));
  EXPECT_NE(help.out.find("Usage: yt list [OPTIONS]"), std::string::npos) << help.out;
  auto error = std::get<ParseExit>(parse({"/opt/tools/yt", "list", "--bogus"}));
  // The error for an unknown option points at the command's help using that base name.
  EXPECT_NE(error.err.find("'yt list --help'"), std::string::npos) << error.err;
  EXPECT_EQ(std::get<ParseExit>(parse({"/opt/tools/yt", "--version"})).out, "vel " + version_text() + "\n");
}

// "list --all" parses (ListDefaultsAndValues) but must not appear in list's help.
TEST_F(CliParse, HiddenAllIsNotInListHelp) {
  auto result = parse_words({"list", "--help"});
  EXPECT_EQ(std::get<ParseExit>(result).out.find("--all"), std::string::npos);
}

// Pins the exact help of one leaf command. Option help starts at column 30: "  -h,--help" is 11
// characters plus 19 spaces. An option with an env note, like --config, is too long for that, so
// its help goes on the next line indented by 30 spaces.
TEST_F(CliParse, SubcommandHelpLayout) {
  const std::string expected =
      "List agile boards\n"
      "Usage: vel board list [OPTIONS]\n"
      "\n"
      "Options:\n"
      "  -h,--help                   Print help\n"
      "  --json                      Emit JSON instead of a table\n"
      "\n"
      "Global Options:\n"
      "  --config CONFIG (Env:VELMORA_CLI_CONFIG)\n"
      "                              Path to a single config file (bypasses the instance store; mostly for "
      "tests)\n"
      "  --instance INSTANCE (Env:VELMORA_CLI_INSTANCE)\n"
      "                              Instance name to use, overriding the default for this command only\n"
      "  -q,--quiet                  Suppress non-error output (mutations still print errors)\n"
      "  --dry-run                   Show what a mutation would do without actually sending it\n"
      "  -v,--verbose                Verbosity: -v = info, -vv = debug, -vvv = trace. `SPDLOG_LEVEL` overrides "
      "this\n"
      "\n";
  // An exact comparison, so any change to spacing, section order or the trailing blank line fails
  // here.
  EXPECT_EQ(std::get<ParseExit>(parse_words({"board", "list", "--help"})).out, expected);
  // Sections are one blank line apart at every level.
  for (const Args& args : std::vector<Args>{{"--help"},
                                            {"board", "--help"},
                                            {"issue", "tag", "--help"},
                                            {"issue", "create", "--help"},
                                            {"help", "mcp", "allowlist", "add"}}) {
    // Covers the root, a group, two nested commands and help reached through the help word.
    auto out = std::get<ParseExit>(parse_words(args)).out;
    // Three newlines in a row would mean two blank lines between sections.
    EXPECT_EQ(out.find("\n\n\n"), std::string::npos) << out;
  }
}

// Options accepted after any command word are listed in every help below
// them; a command's own name wins (`-q` is `--query` in `list`).
TEST_F(CliParse, SubcommandHelpListsInheritedOptions) {
  // The five root options that subcommands inherit, checked by long name.
  const std::vector<std::string> globals = {"--config", "--instance", "--quiet", "--dry-run", "--verbose"};
  // Mixes --help and the help word, and goes down to a third level (mcp allowlist add).
  for (const Args& args : std::vector<Args>{{"auth", "login", "--help"},
                                            {"help", "board", "list"},
                                            {"issue", "comment", "--help"},
                                            {"mcp", "allowlist", "add", "--help"}}) {
    auto out = std::get<ParseExit>(parse_words(args)).out;
    for (const auto& name : globals) EXPECT_NE(out.find(name), std::string::npos) << name << " in\n" << out;
    // --version is root-only: it is absent from inherited help and, per kUsageErrors, a usage
    // error after a subcommand.
    EXPECT_EQ(out.find("--version"), std::string::npos) << out;
  }
  // In list, -q belongs to --query, so the inherited quiet option shows in its long form only. The
  // second find keeps "-q,--quiet" from showing beside "-q,--query".
  auto list = std::get<ParseExit>(parse_words({"list", "--help"})).out;
  EXPECT_NE(list.find("-q,--query"), std::string::npos) << list;
  EXPECT_EQ(list.find("-q,--quiet"), std::string::npos) << list;
  EXPECT_NE(list.find("--quiet"), std::string::npos) << list;
  // --database-url, set on the allowlist group, must show in the help of each of its subcommands,
  // including help reached through the help word.
  for (const Args& args : std::vector<Args>{{"mcp", "allowlist", "add", "--help"},
                                            {"mcp", "allowlist", "list", "--help"},
                                            {"mcp", "allowlist", "help", "remove"}}) {
    auto out = std::get<ParseExit>(parse_words(args)).out;
    EXPECT_NE(out.find("--database-url"), std::string::npos) << out;
  }
}

// version_text must start with VEL_VERSION followed by " (" and have a fixed total length.
TEST_F(CliParse, VersionTextHasRevisionAndBuildTime) {
  auto text = version_text();
  // rfind with start position 0 can match only at the very start, so it returns 0 exactly when the
  // text begins with that prefix.
  EXPECT_EQ(text.rfind(VEL_VERSION " (", 0), 0u) << text;
  // The length is the version plus 2+12+8+20+1 = 43 more characters, e.g. 48 for a five-character
  // version.
  EXPECT_EQ(text.size(), std::string(VEL_VERSION).size() + 2 + 12 + 8 + 20 + 1) << text;
}

// Returns the parsed Cli. On a ParseExit it records a non-fatal failure with the status and err
// text and returns a default Cli, so the calling test keeps running.
Cli parsed(Args args) {
  auto result = parse_words(std::move(args));
  if (auto* exit = std::get_if<ParseExit>(&result)) {
    ADD_FAILURE() << "status " << exit->status << ": " << exit->err;
    return Cli{};
  }
  return std::get<Cli>(result);
}

// Global options are accepted before or after the command words and land in the same Cli fields.
// -vv counts as verbosity 2, and --config keeps the path as given.
TEST_F(CliParse, GlobalOptionsAreAcceptedAfterAnyCommandWord) {
  auto a = parsed({"list", "--json", "--instance", "work"});
  auto b = parsed({"--instance", "work", "list", "--json"});
  EXPECT_EQ(a.instance, "work");
  EXPECT_EQ(b.instance, "work");
  auto c = parsed({"auth", "verify", "--dry-run", "-q", "--config", "/tmp/c.yml", "-vv"});
  EXPECT_TRUE(c.dry_run);
  EXPECT_TRUE(c.quiet);
  EXPECT_EQ(c.config, std::filesystem::path("/tmp/c.yml"));
  EXPECT_EQ(c.verbose, 2);
}

// A subcommand's short name shadows a global one: "list -q X" sets the query and leaves quiet
// false. -q before "list" is still quiet, and the long --quiet works inside list.
TEST_F(CliParse, SubcommandShortNamesWinOverGlobalOnes) {
  auto in_list = parsed({"list", "-q", "X"});
  EXPECT_FALSE(in_list.quiet);
  EXPECT_EQ(std::get<ListArgs>(in_list.command).query, "X");
  // With -q before the command word, list gets no query, so its optional stays empty.
  auto before = parsed({"-q", "list"});
  EXPECT_TRUE(before.quiet);
  EXPECT_FALSE(std::get<ListArgs>(before.command).query);
  auto long_quiet = parsed({"list", "--quiet"});
  EXPECT_TRUE(long_quiet.quiet);

  // version update has its own --dry-run, so the global flag stays false and the value lands in
  // UpdateArgs.
  auto update = parsed({"version", "update", "--dry-run"});
  EXPECT_FALSE(update.dry_run);
  auto& args = std::get<UpdateArgs>(*std::get<VersionArgs>(update.command).command);
  EXPECT_TRUE(args.dry_run);
}

// The environment supplies instance and config only when the command line does not. This depends
// on SetUp having cleared both variables first.
TEST_F(CliParse, InstanceComesFromTheEnvironmentUnlessGiven) {
  env_.set("VELMORA_CLI_INSTANCE", "env-one");
  EXPECT_EQ(parsed({"list"}).instance, "env-one");
  // An explicit --instance wins over the "env-one" set just above.
  EXPECT_EQ(parsed({"list", "--instance", "cli"}).instance, "cli");
  env_.set("VELMORA_CLI_CONFIG", "/etc/vel.yml");
  EXPECT_EQ(parsed({"list"}).config, std::filesystem::path("/etc/vel.yml"));
}

// Each v adds one wherever it appears: -vvv gives 3, and -v before and after the command word adds
// up to 2. With none the count is 0.
TEST_F(CliParse, VerbosityCounts) {
  EXPECT_EQ(parsed({"-vvv", "list"}).verbose, 3);
  EXPECT_EQ(parsed({"list", "-v"}).verbose, 1);
  EXPECT_EQ(parsed({"-v", "list", "-v"}).verbose, 2);
  EXPECT_EQ(parsed({"list"}).verbose, 0);
}

// By default list groups by project and leaves top unset. The full line uses short names -t, -s
// and -a, and the maximum values.
TEST_F(CliParse, ListDefaultsAndValues) {
  auto plain = std::get<ListArgs>(parsed({"list"}).command);
  EXPECT_EQ(plain.group_by, ListGroupBy::project);
  EXPECT_FALSE(plain.top);
  auto full = std::get<ListArgs>(
      parsed({"list", "--group-by", "none", "--top", "0", "--skip", "4294967295", "--include-resolved",
              "--custom-fields", "-t", "Bug", "-s", "S1", "-a", "me", "--json"})
          .command);
  EXPECT_EQ(full.group_by, ListGroupBy::none);
  // --top 0 is accepted and stored as a set value, distinct from the unset default checked above.
  EXPECT_EQ(full.top, 0u);
  // 4294967295 (2^32-1) is accepted for --skip, while 4294967296 for --top is a usage error, so
  // counts must fit in 32 unsigned bits.
  EXPECT_EQ(full.skip, 4294967295u);
  EXPECT_EQ(full.issue_type, "Bug");
  EXPECT_EQ(full.sprint, "S1");
  EXPECT_EQ(full.assignee, "me");
  EXPECT_TRUE(full.include_resolved && full.custom_fields && full.json);
  EXPECT_TRUE(std::get<ListArgs>(parsed({"list", "--all"}).command).all);
  // --query may be combined with --include-resolved and --json, unlike with --sprint, --assignee
  // or --type, which kUsageErrors rejects in either order.
  auto query = std::get<ListArgs>(parsed({"list", "--query", "X", "--include-resolved", "--json"}).command);
  EXPECT_EQ(query.query, "X");
}

// Reads back the records of the smaller commands. Unset optionals stay empty and defaults such as
// user list's top of 50 are filled in.
TEST_F(CliParse, ShellCommandsReadTheirRecords) {
  auto search = std::get<SearchArgs>(parsed({"search", "login", "page", "--top", "5"}).command);
  // Several free words after search are kept as separate entries, in order.
  EXPECT_EQ(search.query, (std::vector<std::string>{"login", "page"}));
  EXPECT_EQ(search.top, 5u);

  auto users = std::get<UserListArgs>(std::get<UserCommands>(parsed({"user", "list"}).command));
  EXPECT_EQ(users.top, 50u);
  EXPECT_FALSE(users.query);

  auto logout = std::get<AuthLogoutArgs>(std::get<AuthCommands>(parsed({"auth", "logout"}).command));
  EXPECT_FALSE(logout.name);
  EXPECT_FALSE(logout.force);

  auto set =
      std::get<ConfigSetArgs>(std::get<ConfigCommands>(parsed({"config", "set", "sprint", ""}).command));
  EXPECT_EQ(set.key, "sprint");
  EXPECT_EQ(set.value, "");

  // --browser may come before the issue id.
  auto open = std::get<OpenArgs>(parsed({"open", "--browser", "ABC-1"}).command);
  EXPECT_EQ(open.issue_id, "ABC-1");
  EXPECT_TRUE(open.browser);

  // Shell names match in lower case only: "zsh" parses while "Bash" and "tcsh" are usage errors.
  EXPECT_EQ(std::get<CompletionsArgs>(parsed({"completions", "zsh"}).command).shell, Shell::zsh);

  auto states =
      std::get<ProjectStatesArgs>(std::get<ProjectCommands>(parsed({"project", "states", "ABC"}).command));
  EXPECT_EQ(states.short_name, "ABC");

  // "version" with no subcommand leaves the nested command empty, which selects the banner.
  EXPECT_FALSE(std::get<VersionArgs>(parsed({"version"}).command).command);
  auto update = std::get<UpdateArgs>(*std::get<VersionArgs>(parsed({"version", "update"}).command).command);
  // With no options, update has no url, train, dry-run or force.
  EXPECT_FALSE(update.url || update.train || update.dry_run || update.force);
  auto train = std::get<UpdateArgs>(
      *std::get<VersionArgs>(parsed({"version", "update", "--train", "latest"}).command).command);
  // "latest" is a valid train, while "stable" is a usage error.
  EXPECT_EQ(train.train, Train::latest);
}

}  // namespace
}  // namespace vel::cli

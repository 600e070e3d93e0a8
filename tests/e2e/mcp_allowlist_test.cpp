// `vel mcp allowlist` as a user runs it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/build_paths.hpp"
#include "support/process_runner.hpp"
#include "support/temp_dir.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using velmora::testing::ProcessResult;
using velmora::testing::TempDir;

// Runs the vel binary with a small environment: HOME set to the temp dir, NO_COLOR and a fixed
// PATH. The working directory is the same home, so a relative database path lands under it.
struct McpAllowlist : ::testing::Test {
  TempDir home;

  ProcessResult vel(std::vector<std::string> args, std::map<std::string, std::string> extra_env = {}) {
    velmora::testing::ProcessOptions options;
    options.argv = {velmora::testing::vel_binary()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = {{"HOME", home.path().string()}, {"NO_COLOR", "1"}, {"PATH", "/usr/bin:/bin"}};
    // Extra variables are applied last, so one can replace HOME or add USER or
    // VELMORA_MCP_DATABASE_URL.
    for (auto& [k, v] : extra_env) options.env[k] = v;
    options.cwd = home.path();
    return velmora::testing::run_process(options);
  }
};

// The store under HOME is rarely the service's: the command that creates
// it says so on stderr; the next ones say nothing more.
TEST_F(McpAllowlist, EditsTheDatabaseUnderHomeByDefault) {
  // USER=ops is what later shows as "by cli:ops" in the listing.
  auto added = vel({"mcp", "allowlist", "add", "alice"}, {{"USER", "ops"}});
  EXPECT_EQ(added.exit_code, 0) << added.err;
  EXPECT_EQ(added.out, "Added alice to the allowlist.\n");
  auto db = home / ".local/share/velmora-cli/velmora-mcp.db";
  EXPECT_EQ(added.err, "Created a new state database at " + db.string() + ".\n");
  struct stat st{};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  // The new store is created readable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto listed = vel({"mcp", "allowlist", "list"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  // The creation notice appears only once; later commands on the same store are silent on stderr.
  EXPECT_EQ(listed.err, "");

  EXPECT_THAT(listed.out, MatchesRegex("alice\tadded [0-9-]{10} [0-9:]{5} UTC by cli:ops\n"));

  // Entries match by exact case, so "Alice" finds nothing; that is still exit 0 with a message.
  auto removed = vel({"mcp", "allowlist", "remove", "Alice"});
  EXPECT_EQ(removed.exit_code, 0);
  EXPECT_EQ(removed.out, "Alice was not on the allowlist; nothing to remove.\n");
  removed = vel({"mcp", "allowlist", "remove", "alice"});
  EXPECT_EQ(removed.out, "Removed alice from the allowlist.\n");
}

// A store made by root (a first run by hand) cannot be opened by the service
// user: the error names the file, the system's reason, who owns it, and the
// chown that gives it to the user.
TEST_F(McpAllowlist, AStoreOfAnotherUserIsRefusedNamingItsPathAndOwner) {
  // Switching to uid 65534 needs root, so elsewhere the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "running vel as another user needs root";
  const auto dir = home / "state";
  std::filesystem::create_directory(dir);
  // The directories are opened to 0755, so the refusal comes from the file's own 0600 mode and not
  // from an unreadable directory.
  for (const auto& d : {home.path(), dir}) std::filesystem::permissions(d, std::filesystem::perms(0755));
  const std::string url = "sqlite://" + (dir / "velmora-mcp.db").string();
  // Run as root, this creates the store that the other user then meets.
  ASSERT_EQ(vel({"mcp", "allowlist", "list", "--database-url", url}).exit_code, 0);

  velmora::testing::ProcessOptions options;
  // setpriv runs vel as uid and gid 65534 with no supplementary groups.
  options.argv = {"/usr/bin/setpriv",
                  "--reuid=65534",
                  "--regid=65534",
                  "--clear-groups",
                  velmora::testing::vel_binary(),
                  "mcp",
                  "allowlist",
                  "list",
                  "--database-url",
                  url};
  options.env = {{"HOME", home.path().string()}, {"NO_COLOR", "1"}, {"PATH", "/usr/bin:/bin"}};
  const auto other = velmora::testing::run_process(options);
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_EQ(other.out, "");
  const std::string store = (dir / "velmora-mcp.db").string();
  EXPECT_EQ(other.err,
            "Error: opening SQLite pool\n\nCaused by:\n    " + store +
                ": unable to open database file: Permission denied; the file is owned by root (uid 0) "
                "with mode 0600, and this process runs as nobody (uid 65534); as root, `chown nobody: " +
                store + "` gives it to this user\n");
}

// The service's user runs vel with root's HOME still set (su, sudo -u): the
// default store's directory cannot be made there, and the error says how to
// reach the service's store instead. A store named explicitly needs no such
// word.
TEST_F(McpAllowlist, TheDefaultStoreOutOfReachNamesTheWayToTheServicesStore) {
  // HOME points at a regular file, so creating .local/share beneath it fails with "Not a
  // directory".
  const auto not_a_home = home / "file";
  velmora::testing::write_file(not_a_home, "");
  const std::string dir = (not_a_home / ".local/share/velmora-cli").string();
  auto r = vel({"mcp", "allowlist", "list"}, {{"HOME", not_a_home.string()}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err,
              HasSubstr("Error: creating parent directory for SQLite database: " + dir +
                        "\n\nCaused by:\n    filesystem error: cannot create directory: Not a directory"));
  EXPECT_THAT(r.err, HasSubstr("for the service's store, pass --database-url"));
  EXPECT_THAT(r.err, HasSubstr("load the service's mcp.env"));

  // Naming the same path explicitly fails the same way, but without the hint about --database-url.
  auto named = vel({"mcp", "allowlist", "list", "--database-url", "sqlite://" + dir + "/velmora-mcp.db"});
  EXPECT_EQ(named.exit_code, 1);
  EXPECT_THAT(named.err, HasSubstr("Error: creating parent directory for SQLite database: " + dir));
  EXPECT_THAT(named.err, Not(HasSubstr("--database-url")));
}

TEST_F(McpAllowlist, TheOptionWinsOverTheVariableBeforeOrAfterTheSubcommand) {
  std::string option_url = "sqlite://" + (home / "opt/state.db").string();
  std::string env_url = "sqlite://" + (home / "env/state.db").string();
  std::map<std::string, std::string> env{{"VELMORA_MCP_DATABASE_URL", env_url}};
  // The option beats the environment variable whether it comes before or after the subcommand, so
  // "a" and "b" go to the option's store and only "c" goes to the variable's store.
  EXPECT_EQ(vel({"mcp", "allowlist", "--database-url", option_url, "add", "a"}, env).exit_code, 0);
  EXPECT_EQ(vel({"mcp", "allowlist", "add", "b", "--database-url", option_url}, env).exit_code, 0);
  EXPECT_EQ(vel({"mcp", "allowlist", "add", "c"}, env).exit_code, 0);
  auto from_option = vel({"mcp", "allowlist", "list", "--database-url", option_url});
  EXPECT_THAT(from_option.out, HasSubstr("a\t"));
  EXPECT_THAT(from_option.out, HasSubstr("b\t"));
  // The variable's store holds just "c", so its listing starts with it.
  EXPECT_EQ(vel({"mcp", "allowlist", "list"}, env).out.substr(0, 2), "c\t");
}

TEST_F(McpAllowlist, FailuresPrintTheChainAndExitOne) {
  // An unknown query parameter is rejected as an invalid URL and exits 1 with nothing on stdout.
  auto bad = vel({"mcp", "allowlist", "list", "--database-url", "sqlite://x.db?journal=wal"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_THAT(bad.err, HasSubstr("Error: invalid SQLite URL: sqlite://x.db?journal=wal"));
  EXPECT_THAT(bad.err, HasSubstr("unknown query parameter `journal` while parsing connection URL"));

  velmora::testing::ProcessOptions no_home;
  no_home.argv = {velmora::testing::vel_binary(), "mcp", "allowlist", "list"};
  // With HOME absent the default store cannot be located, and vel exits 1.
  no_home.env = {{"PATH", "/usr/bin:/bin"}};
  auto homeless = velmora::testing::run_process(no_home);
  EXPECT_EQ(homeless.exit_code, 1);
  EXPECT_THAT(homeless.err, HasSubstr("cannot determine the home directory (HOME not set)"));
}

TEST_F(McpAllowlist, DryRunLeavesTheDatabaseAlone) {
  auto added = vel({"--dry-run", "mcp", "allowlist", "add", "alice"});
  EXPECT_EQ(added.exit_code, 0) << added.err;
  EXPECT_EQ(added.out, "DRY-RUN: would add alice to the allowlist.\n");
  // A dry run does not even create the default store's directory.
  EXPECT_FALSE(std::filesystem::exists(home / ".local/share/velmora-cli"));

  EXPECT_EQ(vel({"mcp", "allowlist", "add", "bob"}).exit_code, 0);
  // --dry-run works after the subcommand too, and bob is still listed afterwards.
  auto removed = vel({"mcp", "allowlist", "remove", "bob", "--dry-run"});
  EXPECT_EQ(removed.out, "DRY-RUN: would remove bob from the allowlist.\n");
  EXPECT_THAT(vel({"mcp", "allowlist", "list"}).out, HasSubstr("bob\t"));

  auto bad =
      vel({"--dry-run", "mcp", "allowlist", "add", "x", "--database-url", "sqlite://x.db?journal=wal"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_THAT(bad.err, HasSubstr("Error: invalid SQLite URL: sqlite://x.db?journal=wal"));
}

TEST_F(McpAllowlist, ABlankEntryIsAUsageErrorAndOpensNothing) {
  // Empty and whitespace-only entries are a usage error (exit 2) with or without --dry-run, and no
  // store is created for any of them.
  for (const std::string entry : {"", " ", "\t\n"}) {
    for (const bool dry_run : {false, true}) {
      std::vector<std::string> args{"mcp", "allowlist", "add", entry};
      if (dry_run) args.insert(args.begin(), "--dry-run");
      auto r = vel(args);
      // The brackets make the blank entry visible in a failure message.
      EXPECT_EQ(r.exit_code, 2) << "[" << entry << "]";
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err,
                "error: the allowlist entry is blank: give a Hub login or email\n\n"
                "For more information, try 'vel mcp allowlist add --help'.\n");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(home / ".local/share/velmora-cli"));
}

TEST_F(McpAllowlist, EveryUrlFormCreatesAPrivateDatabaseInPrivateDirectories) {
  // A permissive umask, so that only the program's own care makes them private.
  const mode_t saved = ::umask(022);
  const std::string root = home.path().string();
  const std::vector<std::pair<std::string, std::string>> cases = {
      // URL, the file it names (relative to home)
      {"sqlite://" + root + "/a/state.db", "a/state.db"},
      {"sqlite://" + root + "/b/state.db?vfs=unix", "b/state.db"},
      {"sqlite://" + root + "/c/state.db?mode=rwc&vfs=unix-excl", "c/state.db"},
      {"sqlite://" + root + "/d/state.db?cache=shared", "d/state.db"},
      {"sqlite:" + root + "/e/state.db?vfs=unix-dotfile", "e/state.db"},
      {root + "/f/state.db?vfs=unix", "f/state.db"},
      {"sqlite://g/state.db?vfs=unix", "g/state.db"},
      {"sqlite://file:" + root + "/h/state.db?vfs=unix", "h/state.db"},
      {"sqlite://" + root + "/i/st%61te.db?vfs=unix&cache=private", "i/state.db"},
  };
  for (const auto& [url, file] : cases) {
    auto r = vel({"mcp", "allowlist", "add", "alice", "--database-url", url});
    EXPECT_EQ(r.exit_code, 0) << url << ": " << r.err;
    struct stat st{};
    ASSERT_EQ(::stat((home / file).c_str(), &st), 0) << url;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << url;
    ASSERT_EQ(::stat((home / file).parent_path().c_str(), &st), 0) << url;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << url;
    // Each form must also reopen the same file and find the entry just added.
    EXPECT_THAT(vel({"mcp", "allowlist", "list", "--database-url", url}).out, HasSubstr("alice\t")) << url;
  }
  ::umask(saved);
}

TEST_F(McpAllowlist, AnExistingDatabaseThatOthersMayReadIsMadePrivate) {
  const auto db = home / "state.db";
  const std::string url = "sqlite://" + db.string();
  ASSERT_EQ(vel({"mcp", "allowlist", "add", "alice", "--database-url", url}).exit_code, 0);
  // Each loose mode is reset to 0600 on open, with a warning on stderr.
  for (const mode_t loose : {0644, 0640, 0604}) {
    ASSERT_EQ(::chmod(db.c_str(), loose), 0);
    auto r = vel({"mcp", "allowlist", "list", "--database-url", url});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("readable by others")) << std::oct << loose;
    struct stat st{};
    ASSERT_EQ(::stat(db.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << std::oct << loose;
  }
  auto quiet = vel({"mcp", "allowlist", "list", "--database-url", url});
  // Once the file is 0600, no warning is printed.
  EXPECT_THAT(quiet.err, Not(HasSubstr("readable by others"))) << "a private file is left alone";
}

}  // namespace

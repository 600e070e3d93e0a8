// `vel mcp service install|uninstall` with a stub systemctl first on PATH.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/build_paths.hpp"
#include "support/peer_skip.hpp"
#include "support/process_runner.hpp"
#include "support/systemd_verify.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using velmora::testing::ProcessResult;
using velmora::testing::read_file;
using velmora::testing::TempDir;
using velmora::testing::write_file;

// Fixture: each test gets its own TempDir as HOME, with a bin directory put first on PATH. That
// directory holds a systemctl shell script, so the CLI finds the script before /usr/bin and the
// tests can read back the exact systemctl calls it made.
class McpService : public ::testing::Test {
 protected:
  // By default the stub succeeds. Tests that need systemctl to fail call stub again, which
  // rewrites the same file.
  McpService() { stub("exit 0"); }

  // systemctl logs its arguments, then runs `tail` (shell text).
  void stub(const std::string& tail) {
    // create_directories does nothing when bin already exists, so a second stub call only replaces
    // the script.
    fs::create_directories(home.path() / "bin");
    const auto path = home.path() / "bin" / "systemctl";
    // "$*" is appended to one log line per invocation, so calls() compares both the order and the
    // arguments of every call. $HOME resolves to the TempDir because vel() sets it there.
    write_file(path, "#!/bin/sh\necho \"$*\" >> \"$HOME/systemctl.log\"\n" + tail + "\n");
    // The script must be executable to run as a command. Without the exec bits the CLI would not
    // run the stub.
    fs::permissions(path, fs::perms::owner_all);
  }
  // The log exists only after the stub's first run, so a test where systemctl never ran sees "".
  // Tests delete the log between phases so that later checks see only the later calls.
  std::string calls() const {
    return fs::exists(home.path() / "systemctl.log") ? read_file(home.path() / "systemctl.log") : "";
  }
  // These are the default XDG locations under HOME. They hold only while XDG_CONFIG_HOME is unset,
  // which is the case unless extra_env sets it.
  fs::path unit() const { return home.path() / ".config/systemd/user/velmora-mcp.service"; }
  fs::path env_file() const { return home.path() / ".config/velmora-cli/mcp.env"; }

  // The child gets only these variables: HOME, NO_COLOR (so output compares as plain text) and
  // PATH with the stub first. Nothing else is inherited from the test runner.
  ProcessResult vel(std::vector<std::string> args, std::map<std::string, std::string> extra_env = {}) {
    velmora::testing::ProcessOptions options;
    options.argv = {velmora::testing::vel_binary()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = {{"HOME", home.path().string()},
                   {"NO_COLOR", "1"},
                   {"PATH", (home.path() / "bin").string() + ":/usr/bin:/bin"}};
    // extra_env is applied after the base, so it can add a variable (YOUTRACK_BASE_URL,
    // XDG_CONFIG_HOME) or replace one outright, as the no-systemctl case does with PATH.
    for (auto& [k, v] : extra_env) options.env[k] = v;
    return velmora::testing::run_process(options);
  }
  // Passes every flag that install requires. `more` is appended after them, so a test adds only
  // what it checks, such as --no-start or --bind-addr.
  ProcessResult install(std::vector<std::string> more = {}) {
    std::vector<std::string> args{"mcp",
                                  "service",
                                  "install",
                                  "--public-base-url",
                                  "https://mcp.example.com",
                                  "--hub-issuer",
                                  "https://hub.example.com",
                                  "--hub-client-id",
                                  "client-1",
                                  "--youtrack-base-url",
                                  "https://yt.example.com"};
    args.insert(args.end(), more.begin(), more.end());
    return vel(args);
  }

  // Every file these tests write or read lives under this directory: the stub, its log, the unit
  // and the env file.
  TempDir home;
};

TEST_F(McpService, InstallWritesTheUnitAndTheSecretsFileThenStartsIt) {
  // The scope holds double quotes and a literal $HOME so that the test checks how values are
  // quoted in the env file (see the last regex below).
  auto r = install({"--hub-scope", "0-0-0-0-0 yt \"x\" $HOME offline_access"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Wrote " + unit().string() + "\nWrote " + env_file().string() +
                       "\nEnabled and started velmora-mcp.service.\n");
  // daemon-reload comes before enable --now, so the service manager knows the freshly written unit
  // when it enables and starts it.
  EXPECT_EQ(calls(), "--user daemon-reload\n--user enable --now velmora-mcp.service\n");

  const std::string unit_text = read_file(unit());
  // The expected ExecStart uses the canonical binary path, not the path the test ran, so relative
  // or symlinked paths are resolved in the unit.
  EXPECT_THAT(unit_text, HasSubstr("\nExecStart=" + fs::canonical(velmora::testing::vel_binary()).string() +
                                   " mcp serve\n"));
  EXPECT_THAT(unit_text, HasSubstr("\nEnvironmentFile=" + env_file().string() + "\n"));
  EXPECT_THAT(unit_text, HasSubstr("\nEnvironment=\"VELMORA_MCP_BIND_ADDR=0.0.0.0:8080\"\n"));
  EXPECT_THAT(unit_text, HasSubstr("\nLimitNOFILE=65536\n"));
  EXPECT_THAT(unit_text, HasSubstr("\nWantedBy=default.target\n"));

  // The env file holds the keys: the file must be 0600 and its directory 0700. Masking with 0777
  // drops the file-type bits of st_mode.
  struct stat st{};
  ASSERT_EQ(::stat(env_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(env_file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // MatchesRegex must match the whole text, so this also pins the line order and rules out extra
  // lines. Inside the quoted scope, each " and the $ must appear backslash-escaped. The two keys
  // are compared by shape only, 43 base64 characters and one '=', because their values are not
  // fixed.
  EXPECT_THAT(read_file(env_file()),
              MatchesRegex("VELMORA_MCP_PUBLIC_BASE_URL=\"https://mcp.example.com\"\n"
                           "YOUTRACK_BASE_URL=\"https://yt.example.com\"\n"
                           "VELMORA_MCP_HUB_ISSUER=\"https://hub.example.com\"\n"
                           "VELMORA_MCP_HUB_CLIENT_ID=\"client-1\"\n"
                           "VELMORA_MCP_HUB_SCOPE=\"0-0-0-0-0 yt \\\\\"x\\\\\" \\\\\\$HOME offline_access\"\n"
                           "VELMORA_MCP_DATABASE_URL=\"sqlite://" +
                           home.path().string() +
                           "/.local/share/velmora-cli/velmora-mcp.db\"\n"
                           "VELMORA_MCP_MASTER_KEY=\"[A-Za-z0-9+/]{43}=\"\n"
                           "VELMORA_MCP_SESSION_KEY=\"[A-Za-z0-9+/]{43}=\"\n"));
}

// The installed service reads its settings: systemd finds the environment
// file at its real path, even when the configuration directory holds
// characters that unit files treat specially.
TEST_F(McpService, SystemdReadsTheInstalledUnit) {
  // The directory name holds a space, a % sequence and $HOME, all text that unit files can treat
  // specially.
  const fs::path config = home.path() / "my config 100%n $HOME";
  // --no-start, so only daemon-reload reaches the stub. XDG_CONFIG_HOME moves both the unit and
  // the env file under `config`.
  auto r = vel({"mcp", "service", "install", "--no-start", "--public-base-url", "https://m", "--hub-issuer",
                "h", "--hub-client-id", "c", "--youtrack-base-url", "https://yt"},
               {{"XDG_CONFIG_HOME", config.string()}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const fs::path unit_file = config / "systemd/user/velmora-mcp.service";
  const fs::path env = config / "velmora-cli/mcp.env";
  // The unit must write the % as %% so that systemd reads back a literal "%n". The space and $HOME
  // appear unchanged.
  EXPECT_THAT(read_file(unit_file), HasSubstr("\nEnvironmentFile=" + home.path().string() +
                                              "/my config 100%%n $HOME/velmora-cli/mcp.env\n"));

  // An empty result means systemd-analyze could not be run, which is the case passed to
  // SKIP_WITHOUT_PEER.
  const auto reading = velmora::testing::systemd_verify(unit_file);
  if (!reading) SKIP_WITHOUT_PEER("systemd-analyze is not installed");
  EXPECT_EQ(reading->exit_code, 0);
  EXPECT_EQ(reading->complaints, "");
  // The dump can be empty. When it is present, the path systemd resolved must equal the real env
  // file, with %% read back as a single %.
  if (!reading->dump.empty()) {
    EXPECT_THAT(reading->dump, HasSubstr("\tEnvironmentFile: " + env.string() + "\n"));
  }
}

TEST_F(McpService, ReinstallKeepsTheKeysAndNoStartOnlyReloads) {
  ASSERT_EQ(install().exit_code, 0);
  // Returns everything from the master key line to the end of the file, so both keys are compared
  // across installs.
  auto keys = [&] {
    std::string text = read_file(env_file());
    return text.substr(text.find("VELMORA_MCP_MASTER_KEY"));
  };
  const std::string first = keys();
  // Clears the log so that calls() shows only what the reinstall ran.
  fs::remove(home.path() / "systemctl.log");

  // This reinstall changes the bind address (written to the unit) and the admin login (written to
  // the env file), but it must not replace the keys. With --no-start it must not enable the
  // service.
  auto again = install({"--no-start", "--bind-addr", "127.0.0.1:9000", "--admin-hub-login", "root"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_THAT(again.out,
              HasSubstr("Not started; start it with `systemctl --user enable --now velmora-mcp.service`."));
  EXPECT_EQ(calls(), "--user daemon-reload\n");
  EXPECT_EQ(keys(), first);
  EXPECT_THAT(read_file(env_file()), HasSubstr("VELMORA_MCP_ADMIN_HUB_LOGIN=\"root\"\n"));
  EXPECT_THAT(read_file(unit()), HasSubstr("Environment=\"VELMORA_MCP_BIND_ADDR=127.0.0.1:9000\"\n"));
}

TEST_F(McpService, UninstallStopsAndRemovesAndPurgeDeletesTheSecrets) {
  ASSERT_EQ(install().exit_code, 0);
  // The log is cleared so that only the uninstall's calls are compared.
  fs::remove(home.path() / "systemctl.log");
  auto r = vel({"mcp", "service", "uninstall"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Stopped, disabled and removed velmora-mcp.service.\n");
  // The service is disabled and stopped first, then the manager reloads once the unit file is
  // gone.
  EXPECT_EQ(calls(), "--user disable --now velmora-mcp.service\n--user daemon-reload\n");
  EXPECT_FALSE(fs::exists(unit()));
  // A plain uninstall keeps the env file. Only --purge deletes it.
  EXPECT_TRUE(fs::exists(env_file()));

  // The store stays, and the operator learns that its Hub tokens went with the key.
  const fs::path store = home.path() / ".local/share/velmora-cli/velmora-mcp.db";
  // An empty file at the default database path is enough to make --purge report that it keeps the
  // store.
  fs::create_directories(store.parent_path());
  velmora::testing::write_file(store, "");
  // The unit was already removed, so this run reports "not installed", yet --purge still deletes
  // the env file.
  auto purge = vel({"mcp", "service", "uninstall", "--purge"});
  EXPECT_EQ(purge.exit_code, 0) << purge.err;
  EXPECT_EQ(purge.out,
            "velmora-mcp.service is not installed.\nDeleted " + env_file().string() +
                ".\nKept the state database " + store.string() +
                ": the Hub tokens stored in it cannot be read without the deleted master key (delete "
                "it too to start afresh; a new install makes a new key, and every user signs in "
                "again).\n");
  EXPECT_FALSE(fs::exists(env_file()));
  EXPECT_TRUE(fs::exists(store));
}

TEST_F(McpService, DryRunWritesAndRunsNothing) {
  // --dry-run comes before the subcommand. The YouTrack URL comes from the environment here
  // instead of a flag.
  auto r = vel({"--dry-run", "mcp", "service", "install", "--public-base-url", "https://m", "--hub-issuer",
                "h", "--hub-client-id", "c"},
               {{"YOUTRACK_BASE_URL", "https://yt"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("DRY-RUN: would write " + unit().string()));
  // A real install, so the dry-run uninstall below has a unit and an env file it must leave alone.
  ASSERT_EQ(install().exit_code, 0);
  auto gone = vel({"mcp", "service", "uninstall", "--purge", "--dry-run"});
  EXPECT_EQ(gone.out, "DRY-RUN: would stop, disable and remove velmora-mcp.service; would delete " +
                          env_file().string() + ".\n");
  EXPECT_TRUE(fs::exists(unit()));
  // The log was never cleared, so it holds only the real install's two calls. Neither dry run
  // invoked systemctl.
  EXPECT_EQ(calls(), "--user daemon-reload\n--user enable --now velmora-mcp.service\n");
}

TEST_F(McpService, FailuresAreReported) {
  // Neither the flag nor YOUTRACK_BASE_URL is given, since vel() passes only HOME, NO_COLOR and
  // PATH.
  auto no_youtrack = vel({"mcp", "service", "install", "--public-base-url", "https://m", "--hub-issuer", "h",
                          "--hub-client-id", "c"});
  EXPECT_EQ(no_youtrack.exit_code, 1);
  EXPECT_EQ(no_youtrack.err,
            "Error: no YouTrack base URL: pass --youtrack-base-url or set YOUTRACK_BASE_URL\n");

  // A newline in the secret would add its own line to the env file. The value is refused before
  // anything is written, so no env file exists afterwards.
  auto injected = install({"--hub-client-secret", "s\nExecStartPre=/bin/false"});
  EXPECT_EQ(injected.exit_code, 1);
  EXPECT_EQ(injected.err, "Error: --hub-client-secret must not contain control characters\n");
  EXPECT_FALSE(fs::exists(env_file()));
}

// Without a user service manager (no user bus: containers, some servers)
// install keeps what it wrote and says so, with the way to run the service
// by hand; uninstall still removes its files, with a warning.
TEST_F(McpService, WithoutAUserManagerInstallSaysWhatItWroteAndUninstallStillRemoves) {
  // The stub now fails the way systemctl does without a user bus. Its stderr line is expected
  // inside the CLI's "Caused by" chain.
  stub("echo 'Failed to connect to bus: No medium found' >&2; exit 1");
  // --bind-addr is passed so that the hand-run command in the error must carry it, single-quoted.
  auto failed = install({"--bind-addr", "127.0.0.1:9000"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.out, "Wrote " + unit().string() + "\nWrote " + env_file().string() + "\n");
  EXPECT_EQ(
      failed.err,
      "Error: the user service manager could not be reached, so velmora-mcp.service is not running; run "
      "the service by hand with `set -a && . '" +
          env_file().string() + "' && set +a && '" + fs::canonical(velmora::testing::vel_binary()).string() +
          "' mcp serve --bind-addr '127.0.0.1:9000'`; docs/deployment.md shows a system service, and a start "
          "script for machines where systemd does not run\n\n"
          "Caused by:\n    0: systemctl --user daemon-reload\n    1: failed with exit status: 1: Failed to "
          "connect to bus: No medium found\n");
  EXPECT_TRUE(fs::exists(unit()));
  EXPECT_TRUE(fs::exists(env_file()));
  // Once daemon-reload fails, install stops: no enable call is made.
  EXPECT_EQ(calls(), "--user daemon-reload\n");

  fs::remove(home.path() / "systemctl.log");
  // Both systemctl calls fail, yet uninstall exits 0. Each failure is reported as a warning while
  // the files are still removed.
  auto removed = vel({"mcp", "service", "uninstall", "--purge"});
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(removed.out, "Removed " + unit().string() + ".\nDeleted " + env_file().string() + ".\n");
  EXPECT_EQ(removed.err,
            "Warning: could not stop and disable velmora-mcp.service: systemctl --user disable --now "
            "velmora-mcp.service: failed with exit status: 1: Failed to connect to bus: No medium found\n"
            "Warning: could not reload the user service manager: systemctl --user daemon-reload: failed with "
            "exit status: 1: Failed to connect to bus: No medium found\n");
  EXPECT_FALSE(fs::exists(unit()));
  EXPECT_FALSE(fs::exists(env_file()));

  // No systemctl at all: the same, with the reason.
  ASSERT_EQ(install().exit_code, 1);
  // PATH now names a directory that does not exist, so no systemctl can be found, not even in
  // /usr/bin.
  auto bare = vel({"mcp", "service", "uninstall"}, {{"PATH", (home.path() / "nowhere").string()}});
  EXPECT_EQ(bare.exit_code, 0) << bare.err;
  EXPECT_EQ(bare.out, "Removed " + unit().string() + ".\n");
  // rfind(..., 0) == 0 checks only that stderr begins with this warning. Lines after it are not
  // compared.
  EXPECT_EQ(
      bare.err.rfind("Warning: could not stop and disable velmora-mcp.service: systemctl --user disable "
                     "--now velmora-mcp.service: systemctl not found on PATH\n",
                     0),
      0u)
      << bare.err;
  EXPECT_FALSE(fs::exists(unit()));
}

}  // namespace

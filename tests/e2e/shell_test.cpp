// The process as users meet it: exit statuses, help and version, the error
// report, logging, and the config commands over real files.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <sstream>

#include "e2e/vel_home.hpp"
#include "support/process_runner.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using velmora::testing::ProcessResult;
using velmora::testing::read_file;
using velmora::testing::TempDir;
using velmora::testing::write_file;

class Shell : public ::testing::Test {
 protected:
  // Runs the built vel with its home under home_. extra_env entries override the defaults from
  // vel_options.
  ProcessResult vel(std::vector<std::string> args, std::map<std::string, std::string> extra_env = {}) {
    auto options = velmora::testing::vel_options(home_.path(), args);
    for (auto& [k, v] : extra_env) options.env[k] = v;
    return velmora::testing::run_process(options);
  }
  fs::path store() const { return velmora::testing::vel_store(home_.path()); }
  // Writes config-<name>.yml into the store, creating the store first; later tests select it with
  // --instance <name>.
  void instance(const std::string& name, const std::string& yaml) {
    fs::create_directories(store());
    write_file(store() / ("config-" + name + ".yml"), yaml);
  }

  TempDir home_;
};

// With no arguments, help goes to stderr only, with status 2, and stdout stays empty.
TEST_F(Shell, NoArgumentsPrintsHelpOnStderrWithStatusTwo) {
  auto r = vel({});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Usage: vel"), std::string::npos);
}

TEST_F(Shell, HelpAndVersionGoToStdout) {
  auto help = vel({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Command-line interface for YouTrack"), std::string::npos);
  EXPECT_EQ(help.err, "");
  auto version = vel({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  // The version line starts with "vel ", VEL_VERSION and " (". --version placed after a subcommand
  // is a usage error with status 2.
  EXPECT_EQ(version.out.rfind("vel " VEL_VERSION " (", 0), 0u) << version.out;
  EXPECT_EQ(vel({"list", "--version"}).exit_code, 2);
}

TEST_F(Shell, UsageErrorExitsTwoWithoutLogOutput) {
  // "0x10" is rejected as a --top value with status 2. Even with trace logging asked for, stderr
  // has no "dispatching" event, so the usage error stops the run before dispatch.
  auto r = vel({"list", "--top", "0x10"}, {{"SPDLOG_LEVEL", "trace"}});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.find("dispatching"), std::string::npos);
}

TEST_F(Shell, ErrorWithoutCauses) {
  auto r = vel({"config", "show"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // A single error with no cause is one "Error:" line, with no "Caused by" section.
  EXPECT_EQ(r.err, "Error: no instance configured. Run `vel auth login --base-url <url>` to create one.\n");
}

TEST_F(Shell, ErrorWithOneCause) {
  auto missing = (home_.path() / "nope.yml").string();
  // --config points to a file that does not exist. config set fails and does not create the file,
  // as the final check shows.
  auto r = vel({"--config", missing, "config", "set", "url", "x"});
  EXPECT_EQ(r.exit_code, 1);
  // With exactly one cause, it is printed under "Caused by:" indented four spaces and unnumbered.
  EXPECT_EQ(r.err,
            "Error: config file not found at " + missing +
                ", please run 'vel auth login --base-url <url>'\n\nCaused by:\n    No such file or directory "
                "(os error 2)\n");
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(Shell, ErrorWithSeveralCauses) {
  fs::create_directories(store());
  // config.yml names the default instance "gone", but config-gone.yml is never written.
  write_file(store() / "config.yml", "default: gone\n");
  auto r = vel({"config", "show"});
  EXPECT_EQ(r.exit_code, 1);
  auto path = (store() / "config-gone.yml").string();
  // With two or more causes, each one is numbered from 0 in the order it wraps the one below.
  EXPECT_EQ(r.err, "Error: load instance 'gone' from " + path +
                       "\n\nCaused by:\n    0: config file not found at " + path +
                       ", please run 'vel auth login --base-url <url>'\n    1: No such file or directory (os "
                       "error 2)\n");
}

TEST_F(Shell, JsonLogFormatWritesOneObjectPerLine) {
  instance("work", "url: u\ntoken: t\n");
  // In the JSON log format every stderr line must parse as an object. Exactly one debug event
  // appears here, with its text under fields.message and no target key.
  auto r = vel({"--instance", "work", "config", "show"}, {{"LOG_FORMAT", "json"}, {"SPDLOG_LEVEL", "debug"}});
  EXPECT_EQ(r.exit_code, 0);
  std::istringstream lines(r.err);
  std::string line;
  int events = 0;
  while (std::getline(lines, line)) {
    auto event = nlohmann::json::parse(line);
    EXPECT_TRUE(event.contains("timestamp"));
    EXPECT_TRUE(event.contains("level"));
    EXPECT_FALSE(event.contains("target"));
    EXPECT_EQ(event["fields"]["message"], "dispatching command");
    ++events;
  }
  EXPECT_EQ(events, 1);
}

TEST_F(Shell, InvalidFilterFallsBackToVerbosity) {
  instance("work", "url: u\ntoken: t\n");
  // The unparsable filter "vel=loud" is ignored, so verbosity decides: silent by default, and the
  // dispatch event appears with -vv. The valid filter "vel=warn" hides that event even with -vv.
  auto quiet = vel({"--instance", "work", "config", "show"}, {{"SPDLOG_LEVEL", "vel=loud"}});
  EXPECT_EQ(quiet.err, "");
  auto verbose = vel({"-vv", "--instance", "work", "config", "show"}, {{"SPDLOG_LEVEL", "vel=loud"}});
  EXPECT_NE(verbose.err.find("dispatching command"), std::string::npos);
  auto filtered = vel({"-vv", "--instance", "work", "config", "show"}, {{"SPDLOG_LEVEL", "vel=warn"}});
  EXPECT_EQ(filtered.err, "");
}

TEST_F(Shell, ConfigSetSavesAndNamesTheSource) {
  // Saving drops the unknown key extra. The board key is stored under the name board_name.
  instance("work", "url: https://w.example.com\ntoken: perm:abcdefgh1234\nextra: x\n");
  auto r = vel({"--instance", "work", "config", "set", "board", "Team Board"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Set board in instance 'work'\n");
  EXPECT_EQ(read_file(store() / "config-work.yml"),
            "url: https://w.example.com\ntoken: perm:abcdefgh1234\nboard_name: Team Board\n");

  auto bad = vel({"--instance", "work", "config", "set", "Url", "x"});
  EXPECT_EQ(bad.exit_code, 1);
  // Config keys are case-sensitive, so "Url" is refused and the valid keys are listed.
  EXPECT_EQ(bad.err, "Error: unknown config key: Url (valid: url, token, sprint, board)\n");
}

TEST_F(Shell, ConfigSetUnderDryRunChangesNothing) {
  instance("work", "url: u\ntoken: perm:old-token-value\n");
  // Under --dry-run, set prints a DRY-RUN line and the file's bytes stay unchanged.
  auto r = vel({"--dry-run", "--instance", "work", "config", "set", "token", "perm:new"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "DRY-RUN: would set token in instance 'work'\n");
  EXPECT_EQ(read_file(store() / "config-work.yml"), "url: u\ntoken: perm:old-token-value\n");
}

TEST_F(Shell, ConfigViewAndShowMaskTheToken) {
  instance("work", "url: https://w.example.com\ntoken: perm:abcdefgh1234\ndefault_sprint: S1\nextra: x\n");
  auto view = vel({"--instance", "work", "config", "view"});
  EXPECT_EQ(view.exit_code, 0) << view.err;
  // The token is masked to its first four and last four characters around "...":
  // "perm:abcdefgh1234" becomes "perm...1234". view omits the unset board, while show prints it
  // empty.
  EXPECT_EQ(view.out, "url: https://w.example.com\ntoken: perm...1234\ndefault_sprint: S1\n");
  auto show = vel({"--instance", "work", "config", "show"});
  EXPECT_EQ(
      show.out,
      "YouTrack URL: https://w.example.com\nAPI Token: perm...1234\nDefault Board: \nDefault Sprint: S1\n");
}

}  // namespace

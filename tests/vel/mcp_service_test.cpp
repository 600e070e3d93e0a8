// The texts `vel mcp service install` writes: quoting for systemd.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "common/error.hpp"
#include "support/peer_skip.hpp"
#include "support/systemd_verify.hpp"
#include "support/temp_dir.hpp"
#include "vel/commands/mcp/service.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vel::commands::mcp::service;
using ::testing::HasSubstr;

// systemd reads each setting its own way: EnvironmentFile= takes the rest of
// the line as the path, ExecStart= splits words at blanks and expands
// variables, Environment= unquotes C-style; all three expand %-specifiers.
TEST(ServiceUnit, WritesEachValueAsSystemdReadsIt) {
  // Each case gives the three inputs and the exact lines expected in the unit text.
  struct Case {
    std::string executable, env_file, bind_addr;
    std::string exec_start, environment_file, environment;
  };
  // The first case needs no escaping. In the second, % doubles to %% everywhere and the executable
  // is double-quoted because of its blank. Its env file path is written raw, and the Environment=
  // value escapes quote and backslash C-style. In the third, a $ in the executable adds ":" after
  // ExecStart= to stop variable expansion, while the env file path keeps $ unchanged.
  const std::vector<Case> cases = {
      {"/usr/local/bin/vel", "/home/ann/.config/velmora-cli/mcp.env", "0.0.0.0:8080",
       "ExecStart=/usr/local/bin/vel mcp serve", "EnvironmentFile=/home/ann/.config/velmora-cli/mcp.env",
       "Environment=\"VELMORA_MCP_BIND_ADDR=0.0.0.0:8080\""},
      {"/opt/my tools/100%/vel", "/home/a b/100%/c\"d\\e/mcp.env", "[::]:80%\"\\",
       "ExecStart=\"/opt/my tools/100%%/vel\" mcp serve", "EnvironmentFile=/home/a b/100%%/c\"d\\e/mcp.env",
       "Environment=\"VELMORA_MCP_BIND_ADDR=[::]:80%%\\\"\\\\\""},
      {"/opt/$HOME x/vel", "/home/$USER/mcp.env", "127.0.0.1:1", "ExecStart=:\"/opt/$HOME x/vel\" mcp serve",
       "EnvironmentFile=/home/$USER/mcp.env", "Environment=\"VELMORA_MCP_BIND_ADDR=127.0.0.1:1\""},
  };
  for (const auto& c : cases) {
    const std::string text = unit_text(c.executable, c.env_file, c.bind_addr);
    EXPECT_THAT(text, HasSubstr("\n" + c.exec_start + "\n")) << c.executable;
    EXPECT_THAT(text, HasSubstr("\n" + c.environment_file + "\n")) << c.env_file;
    EXPECT_THAT(text, HasSubstr("\n" + c.environment + "\n")) << c.bind_addr;
  }
}

TEST(ServiceUnit, RefusesWhatSystemdWouldReadOtherwise) {
  struct Case {
    std::string executable, env_file, bind_addr, error;
  };
  const std::string vel = "/usr/bin/vel";
  const std::string env = "/home/ann/mcp.env";
  // The rules covered are these. The env file path must be absolute, and neither path may hold a
  // `..` component. The env file may not end in a blank or backslash and must be valid UTF-8, with
  // the message showing the bad byte replaced. The executable may not hold control characters,
  // quotes or backslashes. The bind address may not hold control characters, since a newline would
  // start a new unit line.
  const std::vector<Case> cases = {
      {vel, "conf/mcp.env", "a", "the environment file path must be absolute: conf/mcp.env"},
      {"/opt/../vel", env, "a", "the path of vel must not contain a `..` component: /opt/../vel"},
      {vel, "/home/ann/..", "a", "the environment file path must not contain a `..` component: /home/ann/.."},
      {vel, "/home/ann/mcp.env\\", "a",
       "the environment file path must not end in a blank or a backslash: /home/ann/mcp.env\\"},
      {vel, "/home/ann/mcp.env ", "a",
       "the environment file path must not end in a blank or a backslash: /home/ann/mcp.env "},
      {vel, "/home/\xff/mcp.env", "a",
       "the environment file path must be valid UTF-8: /home/\xEF\xBF\xBD/mcp.env"},
      {"/usr/bin/v\tel", env, "a", "the path of vel must not contain control characters"},
      {"/opt/it's/vel", env, "a", "the path of vel must not contain quotes or backslashes: /opt/it's/vel"},
      {"/opt/a\\b/vel", env, "a", "the path of vel must not contain quotes or backslashes: /opt/a\\b/vel"},
      {vel, env, "a\nExecStartPre=/bin/false", "--bind-addr must not contain control characters"},
  };
  // A case passes only if unit_text throws velmora::Error with exactly that message; any other
  // exception type escapes and fails the test.
  for (const auto& c : cases) {
    try {
      unit_text(c.executable, c.env_file, c.bind_addr);
      ADD_FAILURE() << "accepted " << c.executable << " " << c.env_file << " " << c.bind_addr;
    } catch (const velmora::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

// systemd itself reads a unit whose paths hold everything that needs
// escaping: no complaint, and the settings it loaded are the real paths.
TEST(ServiceUnit, SystemdReadsTheUnitAsWritten) {
  velmora::testing::TempDir dir;
  // The executable path holds blanks, a percent sign and a literal $HOME, and the env file path
  // holds a blank and the %n specifier.
  const fs::path tools = dir.path() / "my tools 100%" / "$HOME x";
  const fs::path executable = tools / "vel";
  const fs::path env_file = dir.path() / "a b %n" / "mcp.env";
  fs::create_directories(tools);
  fs::create_directories(env_file.parent_path());
  velmora::testing::write_file(executable, "#!/bin/sh\n");
  // The executable must exist and be runnable for ExecStart= to point at a real program.
  fs::permissions(executable, fs::perms::owner_all);
  velmora::testing::write_file(env_file, "");
  const fs::path unit = dir.path() / kUnitName;
  // The bind address adds a blank, %i, a quote and a backslash to the Environment= value.
  velmora::testing::write_file(unit, unit_text(executable, env_file, "[::]:80 %i\"\\"));

  // systemd_verify gives nothing when systemd-analyze is missing, and the test is then skipped.
  // Otherwise the tool must exit 0 with no complaints.
  const auto reading = velmora::testing::systemd_verify(unit);
  if (!reading) SKIP_WITHOUT_PEER("systemd-analyze is not installed");
  EXPECT_EQ(reading->exit_code, 0);
  EXPECT_EQ(reading->complaints, "");
  // When the tool also printed its loaded settings, the env file path must come back unchanged,
  // and the bind address with its specifier, quote and backslash intact.
  if (!reading->dump.empty()) {
    EXPECT_THAT(reading->dump, HasSubstr("\tEnvironmentFile: " + env_file.string() + "\n"));
    EXPECT_THAT(reading->dump, HasSubstr("\tEnvironment: VELMORA_MCP_BIND_ADDR=[::]:80 %i\"\\\n"));
  }
}

// The settings cover an empty value, a plain one, one full of shell-special characters, and one
// containing "=".
TEST(ServiceEnvFile, RoundTripsEveryValue) {
  const Settings settings{{"A", ""}, {"B", "plain"}, {"C", "a \"quoted\" $HOME `x` \\ end\\"}, {"D", "=x="}};
  const std::string text = env_file_text(settings);
  // C is written double-quoted, with a backslash before each quote, $, backtick and backslash, so
  // parse_env_file can read every setting back unchanged.
  EXPECT_THAT(text, HasSubstr("C=\"a \\\"quoted\\\" \\$HOME \\`x\\` \\\\ end\\\\\"\n"));
  EXPECT_EQ(parse_env_file(text), settings);
  // Comments, blank lines and lines without "=" are skipped, and an unquoted value is the rest of
  // the line, inner blanks included.
  EXPECT_EQ(parse_env_file("# comment\n\nK=unquoted value\nnot a setting\n"),
            (Settings{{"K", "unquoted value"}}));
}

}  // namespace

// The texts `vel mcp service install` writes: quoting for systemd.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vel/commands/mcp/service.hpp"

namespace {

using namespace vel::commands::mcp::service;
using ::testing::HasSubstr;

TEST(ServiceUnit, QuotesPathsForTheUnitFile) {
  const std::string text =
      unit_text("/opt/my tools/100%/$vel\"", "/home/a b/.config/velmora-cli/mcp.env", "[::]:80");
  EXPECT_THAT(text, HasSubstr("\nExecStart=\"/opt/my tools/100%%/$$vel\\\"\" mcp serve\n"));
  EXPECT_THAT(text, HasSubstr("\nEnvironmentFile=\"/home/a b/.config/velmora-cli/mcp.env\"\n"));
  EXPECT_THAT(text, HasSubstr("\nEnvironment=\"VELMORA_MCP_BIND_ADDR=[::]:80\"\n"));
}

TEST(ServiceEnvFile, RoundTripsEveryValue) {
  const Settings settings{{"A", ""}, {"B", "plain"}, {"C", "a \"quoted\" $HOME `x` \\ end\\"}, {"D", "=x="}};
  const std::string text = env_file_text(settings);
  EXPECT_THAT(text, HasSubstr("C=\"a \\\"quoted\\\" \\$HOME \\`x\\` \\\\ end\\\\\"\n"));
  EXPECT_EQ(parse_env_file(text), settings);
  EXPECT_EQ(parse_env_file("# comment\n\nK=unquoted value\nnot a setting\n"),
            (Settings{{"K", "unquoted value"}}));
}

}  // namespace

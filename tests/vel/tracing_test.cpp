// Which log levels each target gets from -v, the MCP server mode and the
// environment.

#include "vel/tracing.hpp"

#include <gtest/gtest.h>

namespace vel {
namespace {

using velmora::log::Level;

// With no filter text, verbosity maps 0 to warn up to 3 to trace and stays at trace above; server
// mode only lifts the velmora_mcp and HTTP request targets to info at verbosity 0, and client and
// config targets stay off in every row.
TEST(Tracing, VerbosityAndServerModePickLevels) {
  const auto http = std::string(velmora::log::http_request_target);
  struct Row {
    std::uint8_t verbosity;
    bool server;
    Level vel, mcp;
  };
  for (const auto& row : std::vector<Row>{
           {0, false, Level::warn, Level::warn},
           {1, false, Level::info, Level::info},
           {2, false, Level::debug, Level::debug},
           {3, false, Level::trace, Level::trace},
           {9, false, Level::trace, Level::trace},
           {0, true, Level::warn, Level::info},
           {1, true, Level::info, Level::info},
           {2, true, Level::debug, Level::debug},
       }) {
    // The three nullopts are the filter text, the format and the NO_COLOR value, and the final
    // flag says whether output is a terminal.
    auto c = tracing_config(row.verbosity, row.server, std::nullopt, std::nullopt, std::nullopt, false);
    EXPECT_EQ(c.filter.level_for("vel"), row.vel);
    EXPECT_EQ(c.filter.level_for("velmora_mcp"), row.mcp);
    EXPECT_EQ(c.filter.level_for(http), row.mcp);
    EXPECT_EQ(c.filter.level_for("velmora_client::client"), Level::off);
    EXPECT_EQ(c.filter.level_for("velmora_config"), Level::off);
  }
}

TEST(Tracing, AValidFilterWinsAndAnInvalidOneIsIgnored) {
  // A parsed filter replaces the verbosity mapping entirely, so a target it does not name is off
  // even at verbosity 3.
  auto valid = tracing_config(3, false, "velmora_client=info", std::nullopt, std::nullopt, false);
  EXPECT_EQ(valid.filter.level_for("velmora_client::client"), Level::info);
  EXPECT_EQ(valid.filter.level_for("vel"), Level::off);
  // An unknown level makes the whole filter text unusable, and the verbosity mapping is used
  // instead.
  auto invalid = tracing_config(2, false, "vel=loud", std::nullopt, std::nullopt, false);
  EXPECT_EQ(invalid.filter.level_for("vel"), Level::debug);
}

TEST(Tracing, JsonOnlyForExactlyJsonAndColourOnlyOnATerminalWithoutNoColor) {
  using velmora::log::Format;
  EXPECT_EQ(tracing_config(0, false, std::nullopt, "json", std::nullopt, true).format, Format::json);
  // The format match is case-sensitive: only lower-case json selects JSON.
  EXPECT_EQ(tracing_config(0, false, std::nullopt, "JSON", std::nullopt, true).format, Format::text);
  EXPECT_TRUE(tracing_config(0, false, std::nullopt, std::nullopt, std::nullopt, true).color);
  EXPECT_TRUE(tracing_config(0, false, std::nullopt, std::nullopt, "", true).color);
  // A non-empty NO_COLOR turns colour off even on a terminal.
  EXPECT_FALSE(tracing_config(0, false, std::nullopt, std::nullopt, "1", true).color);
  EXPECT_FALSE(tracing_config(0, false, std::nullopt, std::nullopt, std::nullopt, false).color);
  // JSON output never carries colour, even on a terminal without NO_COLOR.
  EXPECT_FALSE(tracing_config(0, false, std::nullopt, "json", std::nullopt, true).color);
}

}  // namespace
}  // namespace vel

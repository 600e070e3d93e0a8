#include "velmora_mcp/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/error.hpp"

namespace {

using velmora_mcp::config::Config;
using velmora_mcp::config::HttpConfig;
using velmora_mcp::config::HttpOverrides;

TEST(StdioConfig, KeepsTheBaseUrlAsGivenAndRefusesOneWithoutScheme) {
  auto config = Config::create("https://yt.example.com/", "tok");
  EXPECT_EQ(config.base_url, "https://yt.example.com/");
  EXPECT_EQ(Config::create("foo:bar", "").base_url, "foo:bar");  // any scheme passes
  for (const char* bad : {"", "yt.example.com", "http://exa mple.com"}) {
    try {
      Config::create(bad, "tok");
      ADD_FAILURE() << bad;
    } catch (const std::exception& e) {
      auto chain = velmora::error_chain(e);
      ASSERT_EQ(chain.size(), 2u);
      EXPECT_EQ(chain[0], std::string("YouTrack base URL is not a valid URL: ") + bad);
    }
  }
}

struct HttpConfigTest : ::testing::Test {
  void SetUp() override {
    for (const char* name : {"YOUTRACK_BASE_URL", "VELMORA_MCP_PUBLIC_BASE_URL", "VELMORA_MCP_BIND_ADDR",
                             "VELMORA_MCP_DATABASE_URL"}) {
      ::unsetenv(name);
    }
  }
  void TearDown() override { SetUp(); }
};

TEST_F(HttpConfigTest, OptionsWinOverEnvironmentAndDefaultsFillTheRest) {
  ::setenv("YOUTRACK_BASE_URL", "https://yt.example.com/", 1);
  ::setenv("VELMORA_MCP_BIND_ADDR", "127.0.0.1:9000", 1);
  HttpOverrides overrides;
  overrides.public_base_url = "https://mcp.example.com//";
  overrides.bind_addr = "";
  auto config = HttpConfig::load(overrides);
  EXPECT_EQ(config.bind_addr, "");
  EXPECT_EQ(config.database_url, "sqlite://velmora-mcp.db");
  EXPECT_EQ(config.youtrack_base_url, "https://yt.example.com/");
  EXPECT_EQ(config.public_base_url, "https://mcp.example.com");
  EXPECT_EQ(config.public_url("/register"), "https://mcp.example.com/register");
  EXPECT_EQ(config.public_url(""), "https://mcp.example.com/");
}

TEST_F(HttpConfigTest, TheTrackerUrlIsCheckedFirst) {
  try {
    HttpConfig::load({});
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "YOUTRACK_BASE_URL environment variable is required");
  }
  ::setenv("YOUTRACK_BASE_URL", "https://yt.example.com", 1);
  try {
    HttpConfig::load({});
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(),
                 "public base URL is required (pass --public-base-url or set VELMORA_MCP_PUBLIC_BASE_URL)");
  }
}

// A URL with no host or a port past 65535 parses as a URI but can never be
// reached: each setting refuses it at start-up with its own message.
TEST_F(HttpConfigTest, UrlsWithoutAHostOrWithAnImpossiblePortAreRefused) {
  auto first_link = [](const auto& load) -> std::string {
    try {
      load();
    } catch (const std::exception& e) {
      auto chain = velmora::error_chain(e);
      EXPECT_EQ(chain.size(), 2u) << chain[0];
      return chain[0];
    }
    return "accepted";
  };
  for (const std::string bad : {"http://", "https:///path", "http://:8080", "https://yt.example.com:65536",
                                "http://yt.example.com:99999999999999999999/"}) {
    EXPECT_EQ(first_link([&] { Config::create(bad, "tok"); }), "YouTrack base URL is not a valid URL: " + bad);
    ::setenv("YOUTRACK_BASE_URL", bad.c_str(), 1);
    EXPECT_EQ(first_link([] { HttpConfig::load({}); }), "YOUTRACK_BASE_URL is not a valid URL: " + bad);
    ::setenv("YOUTRACK_BASE_URL", "https://yt.example.com", 1);
    HttpOverrides overrides;
    overrides.public_base_url = bad;
    EXPECT_EQ(first_link([&] { HttpConfig::load(overrides); }), "public base URL is not a valid URL: " + bad);
  }
  for (const std::string good : {"https://yt.example.com:65535/youtrack", "http://[::1]:8080", "http://yt:",
                                 "foo:bar"}) {
    EXPECT_EQ(Config::create(good, "tok").base_url, good);
  }
}

}  // namespace

/*
 * Checks how the two configurations read and vet their settings. The stdio Config takes a tracker
 * URL and a token and accepts any absolute URL. HttpConfig::load lays explicit overrides over
 * environment variables over defaults, and it refuses a malformed URL or bind address while
 * loading, before any request. The fixture clears the four environment variables the tests set,
 * both before and after each test, so no test sees another's setenv. Errors are compared through
 * velmora::error_chain, whose first entry is the outermost message and whose next is its cause.
 */
#include "velmora_mcp/config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/error.hpp"

namespace {

using velmora_mcp::config::Config;
using velmora_mcp::config::HttpConfig;
using velmora_mcp::config::HttpOverrides;

// Only a missing scheme or a malformed URL is refused: an empty string, a bare host and a host
// with a space each give a chain of exactly two entries, whose first quotes the input as given.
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

// Each test starts and ends with these variables unset, so a value one test sets cannot decide
// what load reads in the next.
struct HttpConfigTest : ::testing::Test {
  void SetUp() override {
    for (const char* name : {"YOUTRACK_BASE_URL", "VELMORA_MCP_PUBLIC_BASE_URL", "VELMORA_MCP_BIND_ADDR",
                             "VELMORA_MCP_DATABASE_URL"}) {
      ::unsetenv(name);
    }
  }
  // Running SetUp again removes whatever the test body set.
  void TearDown() override { SetUp(); }
};

// The override's port 9001 beats the environment's 9000. The database URL comes from the default,
// and both trailing slashes of the public base URL are dropped. public_url then joins with exactly
// one slash, and an empty path still yields the root "/".
TEST_F(HttpConfigTest, OptionsWinOverEnvironmentAndDefaultsFillTheRest) {
  ::setenv("YOUTRACK_BASE_URL", "https://yt.example.com/", 1);
  ::setenv("VELMORA_MCP_BIND_ADDR", "127.0.0.1:9000", 1);
  HttpOverrides overrides;
  overrides.public_base_url = "https://mcp.example.com//";
  overrides.bind_addr = "127.0.0.1:9001";
  auto config = HttpConfig::load(overrides);
  EXPECT_EQ(config.bind_addr, "127.0.0.1:9001");
  EXPECT_EQ(config.database_url, "sqlite://velmora-mcp.db");
  EXPECT_EQ(config.youtrack_base_url, "https://yt.example.com/");
  EXPECT_EQ(config.public_base_url, "https://mcp.example.com");
  EXPECT_EQ(config.public_url("/register"), "https://mcp.example.com/register");
  EXPECT_EQ(config.public_url(""), "https://mcp.example.com/");
}

// The two required URLs are reported one at a time, tracker first: the public base URL's error
// appears only once the tracker URL is set, and it names both the flag and the variable that can
// supply the URL.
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

// Every URL setting of the service is an http or https URL with a host: a
// start with another fails at once, not at the first request that uses it.
// The tracker's and the public base URL's refusals keep their own text first
// and give the setting's name and the form it needs after it; the Hub
// issuer's has only the form.
TEST_F(HttpConfigTest, EachUrlSettingIsRefusedAtStartUpWithItsName) {
  // Returns at most the first two chain entries, or {"accepted"} when load succeeds, so an
  // unexpected success shows up as a mismatch in the comparison instead of going unnoticed.
  auto head_of_chain = [](const auto& load) -> std::vector<std::string> {
    try {
      load();
    } catch (const std::exception& e) {
      auto chain = velmora::error_chain(e);
      chain.resize(std::min<std::size_t>(chain.size(), 2));
      return chain;
    }
    return {"accepted"};
  };
  const auto form = [](std::string_view setting) {
    return fmt::format("{} must be an http:// or https:// URL with a host", setting);
  };
  // Each bad value fails on a different rule: no scheme, a misspelled scheme, a scheme other than
  // http or https, no host, an empty host before a path, a port with no host, a port one past
  // 65535, and a space inside the host.
  for (const std::string bad :
       {"mcp.example.com", "htps://mcp.example.com", "ftp://mcp.example.com", "https://", "https:///path",
        "http://:8080", "https://yt.example.com:65536", "http://exa mple.com"}) {
    using Chain = std::vector<std::string>;
    ::setenv("YOUTRACK_BASE_URL", bad.c_str(), 1);
    EXPECT_EQ(head_of_chain([] { HttpConfig::load({}); }),
              (Chain{"YOUTRACK_BASE_URL is not a valid URL: " + bad, form("YOUTRACK_BASE_URL")}));
    ::setenv("YOUTRACK_BASE_URL", "https://yt.example.com", 1);
    // The same value is named by where it came from: --public-base-url when it is an override,
    // VELMORA_MCP_PUBLIC_BASE_URL when it comes from the environment.
    HttpOverrides overrides;
    overrides.public_base_url = bad;
    EXPECT_EQ(head_of_chain([&] { HttpConfig::load(overrides); }),
              (Chain{"public base URL is not a valid URL: " + bad, form("--public-base-url")}));
    ::setenv("VELMORA_MCP_PUBLIC_BASE_URL", bad.c_str(), 1);
    EXPECT_EQ(head_of_chain([] { HttpConfig::load({}); }),
              (Chain{"public base URL is not a valid URL: " + bad, form("VELMORA_MCP_PUBLIC_BASE_URL")}));
    ::unsetenv("VELMORA_MCP_PUBLIC_BASE_URL");
    // check_web_url has no preceding "is not a valid URL" entry; its single message is the form,
    // followed by the value in backticks.
    EXPECT_EQ(head_of_chain([&] { velmora_mcp::config::check_web_url("VELMORA_MCP_HUB_ISSUER", bad); }).at(0),
              form("VELMORA_MCP_HUB_ISSUER") + ", not `" + bad + "`");
  }
  HttpOverrides overrides;
  // These are accepted: port 65535, the top of the range; an upper-case scheme with a bracketed
  // IPv6 host; and an empty port after the colon. The tracker URL is kept exactly as given, with
  // no normalising.
  for (const std::string good :
       {"https://yt.example.com:65535/youtrack", "HTTP://[::1]:8080", "http://yt:"}) {
    ::setenv("YOUTRACK_BASE_URL", good.c_str(), 1);
    overrides.public_base_url = good;
    EXPECT_EQ(HttpConfig::load(overrides).youtrack_base_url, good);
  }
  // The stdio server keeps its own check: any absolute URL.
  EXPECT_EQ(head_of_chain([] { Config::create("https://", "tok"); }).at(0),
            "YouTrack base URL is not a valid URL: https://");
}

TEST_F(HttpConfigTest, ABindAddressIsHostColonPort) {
  ::setenv("YOUTRACK_BASE_URL", "https://yt.example.com", 1);
  HttpOverrides overrides;
  overrides.public_base_url = "https://mcp.example.com";
  const auto form = [](const std::string& bad) {
    return "--bind-addr must be HOST:PORT, for example 127.0.0.1:8080, 0.0.0.0:8080 or [::1]:8080, not `" +
           bad + "`";
  };
  // A port that is a number past the TCP range is named as such, in the
  // words of the URL settings.
  const auto range = [](const std::string& bad, const std::string& port) {
    return "--bind-addr `" + bad + "`: port " + port + " is out of range (at most 65535)";
  };
  // A missing or empty port, a missing host, an unbracketed IPv6 address, a named port and a
  // negative port all get the HOST:PORT form. Numeric ports past 65535 get the range message with
  // the port exactly as written, even the twenty-digit one, which no 64-bit integer can hold.
  const std::pair<std::string, std::string> cases[] = {
      {"", form("")},
      {"127.0.0.1", form("127.0.0.1")},
      {"127.0.0.1:", form("127.0.0.1:")},
      {"8080", form("8080")},
      {":8080", form(":8080")},
      {"::1", form("::1")},
      {"127.0.0.1:http", form("127.0.0.1:http")},
      {"127.0.0.1:-1", form("127.0.0.1:-1")},
      {"127.0.0.1:65536", range("127.0.0.1:65536", "65536")},
      {"127.0.0.1:80800", range("127.0.0.1:80800", "80800")},
      {"[::1]:99999999999999999999", range("[::1]:99999999999999999999", "99999999999999999999")},
  };
  for (const auto& [bad, message] : cases) {
    overrides.bind_addr = bad;
    try {
      HttpConfig::load(overrides);
      ADD_FAILURE() << bad;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  // With the override cleared, load falls back to the environment, and the message then names
  // VELMORA_MCP_BIND_ADDR instead of the flag.
  overrides.bind_addr.reset();
  ::setenv("VELMORA_MCP_BIND_ADDR", "localhost", 1);
  // The inner catch checks the message and then rethrows, so EXPECT_THROW still sees that an
  // exception was thrown. rfind with position 0 tests only for a prefix.
  EXPECT_THROW(
      {
        try {
          HttpConfig::load(overrides);
        } catch (const std::exception& e) {
          EXPECT_EQ(std::string(e.what()).rfind("VELMORA_MCP_BIND_ADDR must be HOST:PORT", 0), 0u)
              << e.what();
          throw;
        }
      },
      std::exception);
  // Port 0, a bracketed IPv6 host and a host name with the top port are all accepted, and
  // bind_addr keeps each one exactly as given.
  for (const std::string good : {"127.0.0.1:0", "[::1]:8080", "localhost:65535"}) {
    overrides.bind_addr = good;
    EXPECT_EQ(HttpConfig::load(overrides).bind_addr, good);
  }
}

}  // namespace

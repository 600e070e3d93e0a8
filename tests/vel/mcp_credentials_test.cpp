/*
 * Tests resolve_credentials, which builds a base URL and token from the option, the environment
 * variables and, only for a still-missing value, an instance loader. The fixture's loader counts
 * its calls, showing when the instance is consulted. Both variables are cleared around every test
 * so the host environment cannot leak in.
 */
#include "vel/commands/mcp/credentials.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using vel::commands::mcp::Credentials;
using vel::commands::mcp::resolve_credentials;

struct CredentialsTest : ::testing::Test {
  void SetUp() override {
    ::unsetenv("YOUTRACK_BASE_URL");
    ::unsetenv("YOUTRACK_TOKEN");
  }
  // TearDown reuses SetUp to clear whatever the test set.
  void TearDown() override { SetUp(); }

  int loads = 0;
  Credentials active{"https://instance.example", "instance-token"};
  // The loader counts each call and returns active as it is at call time, so a test may change
  // active before resolving.
  vel::commands::mcp::InstanceCredentials instance() {
    return [this] {
      ++loads;
      return active;
    };
  }
  // Returns the exception message, or "(resolved)" when nothing is thrown.
  static std::string failure(std::optional<std::string> option,
                             const vel::commands::mcp::InstanceCredentials& i) {
    try {
      resolve_credentials(std::move(option), i);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(resolved)";
  }
};

// With the option and YOUTRACK_TOKEN both present, the loader is never called. The option beats
// the environment URL.
TEST_F(CredentialsTest, OptionAndEnvironmentNeedNoInstance) {
  ::setenv("YOUTRACK_TOKEN", "env-token", 1);
  ::setenv("YOUTRACK_BASE_URL", "https://env.example", 1);
  auto c = resolve_credentials(std::string("https://option.example"), instance());
  EXPECT_EQ(c.base_url, "https://option.example");
  EXPECT_EQ(c.token, "env-token");
  EXPECT_EQ(loads, 0);
  EXPECT_EQ(resolve_credentials(std::string(""), instance()).base_url, "");  // an empty option still counts
  EXPECT_EQ(loads, 0);
}

// Each missing value is filled from the instance separately. First the environment URL pairs with
// the instance token. Then, with the URL variable empty, the instance URL pairs with the
// environment token, kept untrimmed.
TEST_F(CredentialsTest, MissingValuesComeFromTheInstanceOnly) {
  ::setenv("YOUTRACK_BASE_URL", "https://env.example", 1);
  auto c = resolve_credentials(std::nullopt, instance());
  EXPECT_EQ(c.base_url, "https://env.example");
  EXPECT_EQ(c.token, "instance-token");
  ::setenv("YOUTRACK_BASE_URL", "", 1);  // empty counts as unset
  ::setenv("YOUTRACK_TOKEN", " tok ", 1);
  c = resolve_credentials(std::nullopt, instance());
  EXPECT_EQ(c.base_url, "https://instance.example");
  EXPECT_EQ(c.token, " tok ");
}

// With both values empty, the base URL error is reported first. With a URL option given, the token
// error follows. A loader that throws passes its own message through unchanged.
TEST_F(CredentialsTest, TheBaseUrlIsReportedBeforeTheToken) {
  active = Credentials{"", ""};
  EXPECT_EQ(failure(std::nullopt, instance()),
            "no YouTrack base URL: pass --base-url, set YOUTRACK_BASE_URL, or run `vel auth login`");
  EXPECT_EQ(failure(std::string("https://x.example"), instance()),
            "no YouTrack token: set YOUTRACK_TOKEN, or run `vel auth login`");
  EXPECT_EQ(
      failure(std::nullopt, []() -> Credentials { throw std::runtime_error("no instance configured"); }),
      "no instance configured");
}

}  // namespace

// `auth login` checks the token through the tracker client the Context
// builds, so it gets the client's time limits.

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "common/error.hpp"
#include "support/fake_tracker.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "vel/commands/auth/auth.hpp"
#include "velmora_client/client.hpp"

namespace vel::commands::auth {
namespace {

using namespace std::chrono_literals;
using velmora::testing::FakeTracker;
using velmora::testing::HttpResponse;

// Standard input from /dev/null for the test's lifetime, so the token is read
// from the test's stream even when the tests run at a terminal.
class StdinFromNull {
 public:
  StdinFromNull() : saved_(::dup(0)) {
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::close(null);
  }
  ~StdinFromNull() {
    ::dup2(saved_, 0);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST(AuthLogin, AStalledTrackerFailsWithinTheClientLimit) {
  FakeTracker tracker;
  tracker.with_state([](velmora::testing::TrackerState& s) { s.add_user("alice", "Alice Liddell"); });
  // Much later than the limit below, and long before the test would give up.
  tracker.script("GET", "/api/users/me", {HttpResponse::json(200, {{"login", "alice"}}).after(5s)});
  velmora::testing::TempDir home;
  velmora::testing::ScopedEnv env;
  env.set("HOME", home.path().string()).set("XDG_CONFIG_HOME", (home.path() / "xdg").string());
  StdinFromNull stdin_from_null;

  std::ostringstream out, err;
  std::istringstream in("test-token\n");
  Context ctx(out, err, in);
  ctx.instance = "work";
  velmora_client::client::Timeouts quick;
  quick.request = 300ms;
  ctx.client_factory = [&](const velmora_config::Config& config) {
    return std::make_shared<velmora_client::client::Client>(config.url, std::string(config.token.view()),
                                                            quick);
  };

  const auto start = std::chrono::steady_clock::now();
  try {
    login::run(vel::commands::auth::AuthLoginArgs{tracker.base_url()}, ctx);
    ADD_FAILURE() << "login succeeded: " << out.str();
  } catch (const std::exception& e) {
    const auto chain = velmora::error_chain(e);
    ASSERT_GE(chain.size(), 2u);
    EXPECT_EQ(chain[0], "GET " + tracker.base_url() + "/api/users/me?fields=login,fullName");
    EXPECT_THAT(chain[1],
                ::testing::StartsWith("transport error to " + tracker.base_url() + "/api/users/me"));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(out.str(), "");
  EXPECT_FALSE(std::filesystem::exists(home.path() / "xdg"));
  EXPECT_EQ(tracker.requests("GET", "/api/users/me").size(), 1u);
}

}  // namespace
}  // namespace vel::commands::auth

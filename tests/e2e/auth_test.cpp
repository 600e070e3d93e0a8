// `vel auth` over real files and the fake tracker: login with a piped token,
// list, use, logout and verify.

#include <sys/stat.h>
#include <termios.h>

#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/tracker_cli.hpp"
#include "support/terminal_session.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;

// Masks with 07777 so only the permission bits are compared (0600, 0700). A failed stat is a test
// failure, and the zeroed struct then yields 0.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Adds user alice, the one /api/users/me answers with in these tests.
class AuthE2E : public TrackerCli {
 protected:
  void SetUp() override {
    tracker.with_state([](TrackerState& s) { s.add_user("alice", "Alice Liddell", "alice@example.com"); });
  }
  // The fake answers on 127.0.0.1, which names no instance: logins name one.
  ProcessResult login(std::vector<std::string> extra = {}, std::string token = "test-token\n") {
    // The base URL is padded with a leading space and trailing "// ". The saved url has neither,
    // so login must trim both.
    std::vector<std::string> args{"--instance", "work",       "auth",
                                  "login",      "--base-url", " " + tracker.base_url() + "// "};
    args.insert(args.end(), extra.begin(), extra.end());
    // The token comes on standard input; its trailing newline is not saved.
    return vel(args, token);
  }
};

TEST_F(AuthE2E, LoginWithPipedTokenCreatesInstanceAndPointer) {
  auto r = login();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Authenticated as alice (Alice Liddell) on " + tracker.base_url() +
                       "\nSaved credentials to instance 'work'\nSet default instance to 'work'\n");
  // Credentials go in one file per instance, named config-<instance>.yml, inside the store.
  auto file = store() / "config-work.yml";
  EXPECT_EQ(read_file(file), "url: " + tracker.base_url() + "\ntoken: test-token\n");
  // The credentials file is readable by the owner only, and the store directory is private to the
  // owner.
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(store()), 0700u);
  EXPECT_EQ(read_file(store() / "config.yml"), "default: work\n");
  // The token is checked by one GET of /api/users/me that asks only for login and fullName and
  // sends the token as a bearer token.
  auto sent = gets("/api/users/me");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, "fields=login,fullName");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer test-token");

  // A second instance leaves the default alone.
  auto second =
      vel({"--instance", "other", "auth", "login", "--base-url", tracker.base_url()}, "test-token\n");
  ASSERT_EQ(second.exit_code, 0) << second.err;
  // Only the first login sets the default pointer; a later one leaves config.yml unchanged.
  EXPECT_THAT(second.out, ::testing::Not(HasSubstr("Set default")));
  EXPECT_EQ(read_file(store() / "config.yml"), "default: work\n");
}

// A rejected, empty or failed check writes nothing, not even the store directory.
TEST_F(AuthE2E, RejectedOrEmptyTokenWritesNothing) {
  tracker.script("GET", "/api/users/me", {HttpResponse::text(403, "no")});
  auto rejected = login();
  EXPECT_EQ(rejected.exit_code, 1);
  EXPECT_EQ(rejected.err,
            "Error: token rejected by " + tracker.base_url() + " (HTTP 403 Forbidden); not saved\n");
  EXPECT_FALSE(fs::exists(store()));

  // A whitespace-only token is treated as empty.
  auto blank = login({}, "   \n");
  EXPECT_EQ(blank.exit_code, 1);
  EXPECT_EQ(blank.err, "Error: token is empty\n");
  EXPECT_FALSE(fs::exists(store()));

  tracker.script("GET", "/api/users/me", {HttpResponse::text(500, "it broke")});
  auto failed = login();
  EXPECT_EQ(failed.err, "Error: unexpected response from " + tracker.base_url() +
                            " (HTTP 500 Internal Server Error): it broke\n");
  EXPECT_FALSE(fs::exists(store()));

  // A long answer is quoted by its start, with every byte the tracker sent past it.
  const std::string page(3000, 'p');
  tracker.script("GET", "/api/users/me", {HttpResponse::text(500, page)});
  EXPECT_EQ(login().err, "Error: unexpected response from " + tracker.base_url() +
                             " (HTTP 500 Internal Server Error): " + page.substr(0, 2048) +
                             "\u2026 (952 more bytes)\n");
}

TEST_F(AuthE2E, LoginDoesNotFollowARedirect) {
  // Followed, the check would go without the token and blame it.
  HttpServer elsewhere;
  tracker.script("GET", "/api/users/me", {HttpResponse::redirect(302, elsewhere.origin() + "/me")});
  auto r = login();
  EXPECT_EQ(r.exit_code, 1);
  // The 302 is reported as an unexpected answer with its empty body, and no request reaches the
  // other origin.
  EXPECT_EQ(r.err, "Error: unexpected response from " + tracker.base_url() + " (HTTP 302 Found): \n");
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_FALSE(fs::exists(store()));
}

// An instance name with a path in it is refused before the token check, so no request is made and
// no store is created.
TEST_F(AuthE2E, LoginRefusesABadInstanceNameBeforeAsking) {
  auto r = vel({"--instance", "../evil", "auth", "login", "--base-url", tracker.base_url()}, "test-token\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(gets("/api/users/me").empty());
  EXPECT_FALSE(fs::exists(store()));
}

TEST_F(AuthE2E, LoginRefusesAUrlThatNamesNoInstanceBeforeAsking) {
  // No token on standard input: asking for one would fail with another error.
  auto r = vel({"auth", "login", "--base-url", tracker.base_url()}, "");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err,
              HasSubstr("could not derive instance name from --base-url; pass --instance <name> explicitly"));
  EXPECT_TRUE(gets("/api/users/me").empty());
  EXPECT_FALSE(fs::exists(store()));
}

// Dry-run reports the save but creates neither the instance file nor the default pointer.
TEST_F(AuthE2E, LoginDryRunChangesNothing) {
  auto r = login({"--dry-run"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("DRY-RUN: would save credentials to instance 'work'\n"));
  EXPECT_FALSE(fs::exists(store() / "config-work.yml"));
  EXPECT_FALSE(fs::exists(store() / "config.yml"));
}

// Two instances exist; list sorts them by name and marks the default.
TEST_F(AuthE2E, ListUseAndLogout) {
  ASSERT_EQ(login().exit_code, 0);
  ASSERT_EQ(vel({"--instance", "other", "auth", "login", "--base-url", tracker.base_url()}, "test-token\n")
                .exit_code,
            0);
  EXPECT_EQ(vel({"auth", "list"}).out,
            "+---------+-------+\n"
            "| DEFAULT | NAME  |\n"
            "+=================+\n"
            "|         | other |\n"
            "|---------+-------|\n"
            "| *       | work  |\n"
            "+---------+-------+\n");
  EXPECT_EQ(vel({"auth", "list", "--json"}).out,
            "[\n  {\n    \"name\": \"other\",\n    \"default\": false\n  },\n  {\n    \"name\": \"work\",\n"
            "    \"default\": true\n  }\n]\n");

  auto missing = vel({"auth", "use", "nope"});
  EXPECT_EQ(missing.exit_code, 1);
  // use refuses an unknown instance and points to login.
  EXPECT_THAT(missing.err, HasSubstr("instance 'nope' does not exist; run `vel auth login"));

  // Logout with no name targets the current instance 'work'. As the default it needs --force.
  auto refused = vel({"auth", "logout"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(
      refused.err,
      "Error: 'work' is the default instance; switch the default with `vel auth use <other>` first or pass "
      "`--force`\n");

  // Dry-run names the file path it would delete and leaves the file on disk.
  auto dry = vel({"--dry-run", "auth", "logout", "--force"});
  EXPECT_EQ(dry.out, "DRY-RUN: would delete " + (store() / "config-work.yml").string() +
                         " and clear the default pointer\n");
  EXPECT_TRUE(fs::exists(store() / "config-work.yml"));

  // Forced logout deletes both the instance file and config.yml, so no default remains.
  auto forced = vel({"auth", "logout", "--force"});
  ASSERT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(forced.out, "Removed instance 'work'.\n(Was the default; no instance is currently default.)\n");
  EXPECT_FALSE(fs::exists(store() / "config-work.yml"));
  EXPECT_FALSE(fs::exists(store() / "config.yml"));

  // use writes the pointer file again.
  auto used = vel({"auth", "use", "other"});
  EXPECT_EQ(used.out, "Default instance is now 'other'.\n");
  EXPECT_EQ(read_file(store() / "config.yml"), "default: other\n");

  // Naming an instance already removed is an error.
  auto none = vel({"auth", "logout", "work"});
  EXPECT_EQ(none.err, "Error: instance 'work' does not exist\n");
}

// configure() sets up instance 'work' as the default, pointing at the tracker.
TEST_F(AuthE2E, VerifyPrintsTheUser) {
  configure();
  auto line = vel({"auth", "verify"});
  ASSERT_EQ(line.exit_code, 0) << line.err;
  EXPECT_EQ(line.out,
            "OK: authenticated as alice (Alice Liddell) on " + tracker.base_url() + " (instance 'work').\n");
  // -q silences verify's success line.
  EXPECT_EQ(vel({"-q", "auth", "verify"}).out, "");

  // --quiet does not suppress --json output.
  auto json = vel({"auth", "verify", "--json", "--quiet"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  auto doc = Json::parse(json.out);
  EXPECT_EQ(doc["ok"], true);
  // The instance field holds the descriptive label, not the bare name.
  EXPECT_EQ(doc["instance"], "instance 'work'");
  EXPECT_EQ(doc["user"]["login"], "alice");
  std::vector<std::string> keys;
  // ordered_json keeps the tracker's key order, so this pins both the user fields and their order.
  for (auto it = doc["user"].begin(); it != doc["user"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "login", "fullName", "email", "banned"}));

  tracker.script("GET", "/api/users/me", {HttpResponse::text(401, "no")});
  auto failed = vel({"auth", "verify"});
  EXPECT_EQ(failed.exit_code, 1);
  // A 401 on verify fails under a context line that names the endpoint.
  EXPECT_EQ(failed.err.rfind("Error: verify token against /api/users/me\n", 0), 0u) << failed.err;
}

// A password in the base URL is masked as *** wherever the URL is printed, but it is stored as
// given.
TEST_F(AuthE2E, PasswordInTheBaseUrlIsNeverShown) {
  // Inserts user:password after the scheme; in shown the whole user part is replaced by ***.
  const std::string base = "http://alice:s3cret@" + tracker.base_url().substr(std::string("http://").size());
  const std::string shown = "http://***@" + tracker.base_url().substr(std::string("http://").size());
  auto login = vel({"--instance", "work", "auth", "login", "--base-url", base}, "test-token\n");
  ASSERT_EQ(login.exit_code, 0) << login.err;
  EXPECT_EQ(login.out, "Authenticated as alice (Alice Liddell) on " + shown +
                           "\nSaved credentials to instance 'work'\nSet default instance to 'work'\n");
  // The file keeps what the user gave: requests need it.
  EXPECT_EQ(read_file(store() / "config-work.yml"), "url: " + base + "\ntoken: test-token\n");

  EXPECT_EQ(vel({"auth", "verify"}).out,
            "OK: authenticated as alice (Alice Liddell) on " + shown + " (instance 'work').\n");
  EXPECT_EQ(vel({"open", "ABC-1"}).out, shown + "/issue/ABC-1\n");
  // Only the label prefix of 14 characters plus the URL is compared, because more lines follow.
  EXPECT_EQ(vel({"config", "show"}).out.substr(0, 14 + shown.size()), "YouTrack URL: " + shown);
  EXPECT_THAT(vel({"config", "view"}).out, HasSubstr("url: '" + shown + "'\n"));

  tracker.script("GET", "/api/users/me", {HttpResponse::text(401, "no")});
  auto rejected = vel({"--instance", "work", "auth", "login", "--base-url", base}, "test-token\n");
  // The rejection message masks the password too.
  EXPECT_EQ(rejected.err, "Error: token rejected by " + shown + " (HTTP 401 Unauthorized); not saved\n");
}

// The hidden prompt on a real terminal: nothing typed is shown, and the
// terminal gets its echo back however the program ends.
TEST_F(AuthE2E, TokenTypedAtTheTerminalIsNotShown) {
  // Runs login on a terminal instead of a pipe, so the hidden prompt path is taken.
  auto options =
      vel_options(home.path(), {"--instance", "work", "auth", "login", "--base-url", tracker.base_url()});
  TerminalSession terminal(options);
  ASSERT_TRUE(terminal.wait_for("API token: "));
  // Echo is off while the prompt waits for the token.
  EXPECT_EQ(terminal.settings().c_lflag & ECHO, 0u);
  terminal.type("test-token\n");
  auto r = terminal.wait();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Authenticated as alice (Alice Liddell) on "));
  // The typed token never appears in the output.
  EXPECT_THAT(r.out, Not(HasSubstr("test-token")));
  // Echo is back on after the program ends.
  EXPECT_NE(terminal.settings().c_lflag & ECHO, 0u);
}

// For each signal the process must end by that signal, and the terminal must get echo back first.
TEST_F(AuthE2E, HiddenPromptGivesTheTerminalBackOnEveryWayOut) {
  struct Case {
    const char* how;
    int signal;
  } cases[] = {{"Ctrl+C", SIGINT}, {"kill", SIGTERM}, {"hang-up", SIGHUP}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    auto options =
        vel_options(home.path(), {"--instance", "work", "auth", "login", "--base-url", tracker.base_url()});
    TerminalSession terminal(options);
    ASSERT_TRUE(terminal.wait_for("API token: "));
    ASSERT_EQ(terminal.settings().c_lflag & ECHO, 0u);
    if (c.signal == SIGINT) {
      terminal.type("\x03");  // the terminal turns it into SIGINT
    } else {
      terminal.signal(c.signal);
    }
    auto r = terminal.wait();
    // The process ends by the signal itself rather than by exiting with a code.
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_NE(terminal.settings().c_lflag & ECHO, 0u);
  }
  // No token was ever sent and no store was created.
  EXPECT_TRUE(gets("/api/users/me").empty());
  EXPECT_FALSE(fs::exists(store()));
}

}  // namespace
}  // namespace velmora::testing

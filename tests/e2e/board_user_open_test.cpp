// `vel board list`, `vel user` and `vel open` against the fake tracker.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "e2e/tracker_cli.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;

// Adds nothing to TrackerCli; each test calls configure() itself.
class SmallCommandsE2E : public TrackerCli {};

TEST_F(SmallCommandsE2E, BoardTableAndJson) {
  configure();
  // An empty list still prints the header and borders, and [] as JSON.
  auto empty = vel({"board", "list"});
  ASSERT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(empty.out,
            "+------------+----+\n| BOARD NAME | ID |\n+=================+\n+------------+----+\n");
  EXPECT_EQ(vel({"board", "list", "--json"}).out, "[]\n");

  // The tracker state gives boards ids 4-1 and 4-2 in the order they are added.
  tracker.with_state([](TrackerState& s) {
    s.add_board("Team Board");
    s.add_board("Ops");
  });
  auto table = vel({"board", "list"});
  EXPECT_THAT(table.out, HasSubstr("| Team Board | 4-1 |"));
  EXPECT_THAT(table.out, HasSubstr("| Ops        | 4-2 |"));
  auto requests = gets("/api/agiles");
  // The request names its fields and asks for $top=100 and $skip=0 explicitly.
  EXPECT_EQ(requests.back().query, "fields=id,name&$top=100&$skip=0");
  EXPECT_EQ(Json::parse(vel({"board", "list", "--json"}).out),
            Json::parse(R"([{"id":"4-1","name":"Team Board"},{"id":"4-2","name":"Ops"}])"));
}

// The tracker answers 42 boards when `$top` is absent: the list is read page
// by page.
TEST_F(SmallCommandsE2E, BoardListShowsBoardsPastTheTrackersDefaultPage) {
  // 45 boards is more than the 42 the tracker returns with no $top, so list must send $top itself
  // for the last board to appear.
  configure();
  tracker.with_state([](TrackerState& s) {
    for (int i = 0; i < 45; ++i) s.add_board(fmt::format("Board {}", i));
  });
  const auto listed = Json::parse(vel({"board", "list", "--json"}).out);
  ASSERT_EQ(listed.size(), 45u);
  EXPECT_EQ(listed.back()["name"], "Board 44");
  // A single page of 100 is enough, so the last request is still the one at $skip=0.
  EXPECT_EQ(gets("/api/agiles").back().query, "fields=id,name&$top=100&$skip=0");
}

TEST_F(SmallCommandsE2E, UserCommands) {
  configure();
  tracker.with_state([](TrackerState& s) {
    s.add_user("alice", "Alice Liddell", "alice@example.com");
    // bob has an empty full name and email; the table shows blank cells.
    s.add_user("bob", "", "");
  });
  EXPECT_EQ(vel({"user", "me"}).out, "alice (Alice Liddell)\n");

  auto table = vel({"user", "list"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  EXPECT_EQ(table.out,
            "+-------+---------------+-------------------+\n"
            "| LOGIN | FULL NAME     | EMAIL             |\n"
            "+===========================================+\n"
            "| alice | Alice Liddell | alice@example.com |\n"
            "|-------+---------------+-------------------|\n"
            "| bob   |               |                   |\n"
            "+-------+---------------+-------------------+\n");
  // user list asks for 50 users with no $skip.
  EXPECT_EQ(gets("/api/users").back().query, "fields=id,login,fullName,email,banned&$top=50");

  // The query is percent-encoded, space and slash included. --top 0 returns nothing and prints the
  // no-match message.
  EXPECT_EQ(vel({"user", "list", "--query", "no one/here", "--top", "0"}).out, "No users matched.\n");
  EXPECT_EQ(gets("/api/users").back().query,
            "fields=id,login,fullName,email,banned&$top=0&query=no%20one%2Fhere");

  EXPECT_EQ(vel({"user", "show", "bob"}).out,
            "login:     bob\nfull name: \nemail:     \nbanned:    false\nid:        " +
                tracker.with_state([](TrackerState& s) { return s.users[1].id; }) + "\n");
  auto missing = vel({"user", "show", "a/b"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err.rfind("Error: get user a/b\n", 0), 0u) << missing.err;
  // A slash in the login is encoded as %2F in the path.
  EXPECT_EQ(tracker.requests().back().path, "/api/users/a%2Fb");
}

TEST_F(SmallCommandsE2E, OpenPrintsTheIssueUrl) {
  configure();
  // Trailing slashes on the url are trimmed, and the issue key is printed as given, lower case
  // kept.
  write_file(store() / "config-work.yml", "url: https://yt.example.com//\ntoken: ''\n");
  auto r = vel({"open", "abc-1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "https://yt.example.com/issue/abc-1\n");

  write_file(store() / "config-work.yml", "url: ''\ntoken: t\n");
  auto unset = vel({"open", "ABC-1"});
  EXPECT_EQ(unset.exit_code, 1);
  // An empty url fails with a hint to log in.
  EXPECT_EQ(unset.err, "Error: url not set; run 'vel auth login --base-url <url>'\n");
}

TEST_F(SmallCommandsE2E, OpenBrowserRunsXdgOpenWithTheUrlAlone) {
  configure();
  write_file(store() / "config-work.yml", "url: https://yt.example.com\ntoken: t\n");
  auto bin = home.path() / "bin";
  fs::create_directories(bin);
  auto seen = home.path() / "seen";
  // The stub xdg-open records its argument count and arguments into a temp file, then renames it,
  // so the poll below never reads a half-written file.
  write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" + seen.string() +
                                   ".tmp\"\nmv \"" + seen.string() + ".tmp\" \"" + seen.string() + "\"\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  auto path = bin.string() + ":/usr/bin:/bin";

  // The issue key with shell characters is percent-encoded and reaches xdg-open as exactly one
  // argument.
  auto r = vel({"open", "ABC-1; rm -rf x", "--browser"}, std::nullopt, {{"PATH", path}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "https://yt.example.com/issue/ABC-1%3B%20rm%20-rf%20x\n");
  // Polls up to 100 × 20 ms for the file, since the stub may finish after vel exits.
  for (int i = 0; i < 100 && !fs::exists(seen); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(read_file(seen), "1\nhttps://yt.example.com/issue/ABC-1%3B%20rm%20-rf%20x\n");

  // With no xdg-open on PATH the spawn fails with exit code 1 and prints nothing on stdout.
  auto no_browser =
      vel({"open", "ABC-1", "--browser"}, std::nullopt, {{"PATH", (home.path() / "none").string()}});
  EXPECT_EQ(no_browser.exit_code, 1);
  EXPECT_EQ(no_browser.out, "");
  EXPECT_EQ(no_browser.err.rfind("Error: spawn start https://yt.example.com/issue/ABC-1\n", 0), 0u)
      << no_browser.err;
}

}  // namespace
}  // namespace velmora::testing

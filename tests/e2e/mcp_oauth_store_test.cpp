// What a signed-in browser's crowd of sign-ins and consents leaves in the
// store of `vel mcp serve` stays bounded: its user holds grants in at most
// 64 clients, and spent sign-in states live in the store, where they turn no
// fresh sign-in away and outlast a restart. A refresh whose answer never
// arrived costs its grant nothing, a restart in between included: the store
// keeps what the retry needs.

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/sha256.hpp"
#include "common/text.hpp"
#include "mcp_oauth_fixture.hpp"
#include "support/http_client.hpp"
#include "support/mcp_oauth_client.hpp"
#include "support/raw_connection.hpp"
#include "support/store_seed.hpp"

namespace {

using velmora::testing::http_send;
using velmora::testing::McpOAuth;
using velmora::testing::McpOAuthClient;
using velmora::testing::RawConnection;

// Seventy clients registered and consented by one browser: Alice holds
// grants in the 64 she used last; the six before lost theirs, and they are
// gone (no one else held grants in them).
TEST_F(McpOAuth, ABrowserConsentingSeventyClientsLeavesItsUserTheSixtyFourUsedLast) {
  McpOAuthClient browser(origin());
  std::vector<std::string> clients;
  std::vector<McpOAuthClient::Tokens> tokens;
  for (int i = 0; i < 70; ++i) {
    ASSERT_FALSE(browser.register_client().empty());
    clients.push_back(browser.client_id());
    tokens.push_back(browser.sign_in());
    ASSERT_FALSE(tokens.back().refresh_token.empty()) << "client " << i;
  }
  // The seventh is used last now: the next one evicts the eighth.
  auto refreshed = browser.refresh(tokens[6].refresh_token, clients[6]);
  EXPECT_EQ(refreshed.status, 200) << refreshed.body;

  SQLite::Database store((home_ / "state.db").string());
  const char* alices_clients =
      "WITH alice AS (SELECT id FROM users WHERE hub_user_id = 'hub-alice') SELECT COUNT(*) FROM ("
      "SELECT client_id FROM authorization_codes JOIN alice ON user_id = alice.id "
      "UNION SELECT client_id FROM access_tokens JOIN alice ON user_id = alice.id "
      "UNION SELECT client_id FROM refresh_tokens JOIN alice ON user_id = alice.id)";
  EXPECT_EQ(store.execAndGet(alices_clients).getInt64(), 64);
  EXPECT_EQ(store.execAndGet("SELECT COUNT(*) FROM oauth_clients").getInt64(), 64);
  for (int i : {0, 5}) {
    auto refused = browser.refresh(tokens[i].refresh_token, clients[i]);
    EXPECT_EQ(refused.status, 400) << i;
    EXPECT_NE(refused.body.find("\"invalid_grant\""), std::string::npos) << refused.body;
    EXPECT_EQ(browser.call_tool(tokens[i].access_token, "get_issue", {{"issue_id", "DEMO-1"}}).status, 401);
  }

  ASSERT_FALSE(browser.register_client().empty());
  EXPECT_FALSE(browser.sign_in().refresh_token.empty());
  EXPECT_EQ(browser.refresh(tokens[7].refresh_token, clients[7]).status, 400);
  EXPECT_EQ(browser.refresh(McpOAuthClient::tokens_of(refreshed).refresh_token, clients[6]).status, 200);
}

// Two thousand live spent states and five hundred expired ones: a fresh
// sign-in goes through, its replay is refused before Hub, and so it is after
// a restart, whose housekeeping forgets the expired states alone.
TEST_F(McpOAuth, ManySpentSignInStatesTurnNoSignInAwayAndARestartForgetsNoLiveOne) {
  const auto store = home_ / "state.db";
  const std::int64_t now = velmora_mcp::db::now_unix();
  velmora::testing::seed_spent_sign_in_states(store, 2000, now + 600);

  auto to_hub = http_send({"GET", origin() + "/login/start?return_to=/admin"});
  ASSERT_EQ(to_hub.status, 302) << to_hub.body;
  const std::string cookie = to_hub.header("Set-Cookie").value_or("");
  const std::string flow_cookie = "Cookie: " + cookie.substr(0, cookie.find(';'));
  auto at_hub = http_send({"GET", to_hub.header("Location").value_or("")});
  ASSERT_EQ(at_hub.status, 302) << at_hub.body;
  const std::string callback = at_hub.header("Location").value_or("");
  auto signed_in = http_send({"GET", callback, {flow_cookie}});
  EXPECT_EQ(signed_in.status, 302) << signed_in.body;
  EXPECT_EQ(signed_in.header("Location"), "/admin");

  const std::string used_already = "Bad Request: this Hub sign-in was used already; start the sign-in again";
  auto replayed = http_send({"GET", callback, {flow_cookie}});
  EXPECT_EQ(replayed.status, 400);
  EXPECT_EQ(replayed.body, used_already);

  velmora::testing::seed_spent_sign_in_states(store, 500, now - 1);
  restart();
  ASSERT_TRUE(
      service_->wait_for_stderr("db: deleted expired sign-in states count=500", std::chrono::seconds(20)))
      << service_->err();
  auto after_restart = http_send({"GET", callback, {flow_cookie}});
  EXPECT_EQ(after_restart.status, 400);
  EXPECT_EQ(after_restart.body, used_already);
  EXPECT_EQ(hub_token_requests("authorization_code"), 1u);
  SQLite::Database db(store.string());
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM spent_sign_in_states").getInt64(), 2001);
}

// A refresh that the service carries out but whose answer never reaches the
// client: the client drops the connection once the rotation is committed, or
// the service is killed then and started again on the same store. The old
// refresh token presented again gets a working pair: the successor the
// rotation stored, whose access token calls tools and which refreshes
// further. Once that successor is used, the old token can only be a copy
// come back: it is refused at once, inside the retry window, and the grant
// ends with it (the newest pair is refused at /token and at /mcp).
TEST_F(McpOAuth, ARefreshWhoseAnswerNeverArrivedIsAnsweredAgainEvenAfterACrash) {
  struct Case {
    const char* what;
    std::function<void()> after_commit;
  };
  const Case cases[] = {
      {"the connection dropped, the token again 2 s later",
       [] { std::this_thread::sleep_for(std::chrono::seconds(2)); }},
      {"SIGKILL and a restart on the same store", [&] { restart(SIGKILL); }},
  };
  const auto hash = [](const std::string& token) { return velmora::hash::sha256_hex(token); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    McpOAuthClient client(origin());
    const auto tokens = client.sign_in();
    ASSERT_FALSE(tokens.refresh_token.empty());
    {
      RawConnection unread(port_);
      const std::string form =
          "grant_type=refresh_token&refresh_token=" + velmora::text::percent_encode(tokens.refresh_token) +
          "&client_id=" + velmora::text::percent_encode(client.client_id());
      std::string request =
          "POST /token HTTP/1.1\r\nHost: 127.0.0.1\r\n"
          "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: ";
      request += std::to_string(form.size());
      request += "\r\n\r\n";
      request += form;
      ASSERT_TRUE(unread.send(request));
      SQLite::Database store((home_ / "state.db").string());
      SQLite::Statement rotated(store, "SELECT revoked FROM refresh_tokens WHERE token_hash = ?");
      rotated.bind(1, hash(tokens.refresh_token));
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      bool committed = false;
      while (!committed && std::chrono::steady_clock::now() < deadline) {
        committed = rotated.executeStep() && rotated.getColumn(0).getInt() == 1;
        rotated.reset();
        if (!committed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_TRUE(committed) << service_->err();
      c.after_commit();
    }  // the answer is never read

    const auto again = client.refresh(tokens.refresh_token);
    EXPECT_EQ(again.status, 200) << again.body;
    if (again.status != 200) continue;
    const auto pair = McpOAuthClient::tokens_of(again);
    SQLite::Database store((home_ / "state.db").string());
    SQLite::Statement from(store, "SELECT rotated_from FROM refresh_tokens WHERE token_hash = ?");
    from.bind(1, hash(pair.refresh_token));
    ASSERT_TRUE(from.executeStep());
    EXPECT_EQ(from.getColumn(0).getString(), hash(tokens.refresh_token)) << "not the stored successor";
    EXPECT_EQ(outcome(client.call_tool(pair.access_token, "get_issue", {{"issue_id", "DEMO-1"}})), "ok");

    const auto onward = McpOAuthClient::tokens_of(client.refresh(pair.refresh_token));
    ASSERT_FALSE(onward.refresh_token.empty());
    EXPECT_EQ(outcome(client.call_tool(onward.access_token, "get_issue", {{"issue_id", "DEMO-1"}})), "ok");
    const auto spent = client.refresh(tokens.refresh_token);
    EXPECT_EQ(spent.status, 400);
    EXPECT_NE(spent.body.find("\"invalid_grant\""), std::string::npos) << spent.body;
    EXPECT_EQ(client.call_tool(onward.access_token, "get_issue", {{"issue_id", "DEMO-1"}}).status, 401);
    const auto ended = client.refresh(onward.refresh_token);
    EXPECT_EQ(ended.status, 400);
    EXPECT_NE(ended.body.find("\"invalid_grant\""), std::string::npos) << ended.body;
  }
}

}  // namespace

// What a signed-in browser's crowd of sign-ins and consents leaves in the
// store of `vel mcp serve` stays bounded: its user holds grants in at most
// 64 clients, and spent sign-in states live in the store, where they turn no
// fresh sign-in away and outlast a restart. A refresh whose answer never
// arrived costs its grant nothing, a restart in between included: the store
// keeps what the retry needs, and grants refreshing through repeated kills of
// the service all live on.

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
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

using velmora::testing::ClientResponse;
using velmora::testing::http_send;
using velmora::testing::McpOAuth;
using velmora::testing::McpOAuthClient;
using velmora::testing::RawConnection;

std::string hash_of(const std::string& token) {
  return velmora::hash::sha256_hex(token);
}

// A refresh as bytes on a connection of the test's own, whose answer the
// test may leave unread.
std::string refresh_request(const std::string& refresh_token, const std::string& client_id) {
  const std::string form =
      "grant_type=refresh_token&refresh_token=" + velmora::text::percent_encode(refresh_token) +
      "&client_id=" + velmora::text::percent_encode(client_id);
  std::string request =
      "POST /token HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: ";
  request += std::to_string(form.size());
  request += "\r\n\r\n";
  request += form;
  return request;
}

// Whether the store shows `refresh_token` rotated within 10 s.
bool rotation_committed(const std::filesystem::path& store_file, const std::string& refresh_token) {
  SQLite::Database store(store_file.string());
  SQLite::Statement rotated(store, "SELECT revoked FROM refresh_tokens WHERE token_hash = ?");
  rotated.bind(1, hash_of(refresh_token));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (rotated.executeStep() && rotated.getColumn(0).getInt() == 1) return true;
    rotated.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    McpOAuthClient client(origin());
    const auto tokens = client.sign_in();
    ASSERT_FALSE(tokens.refresh_token.empty());
    {
      RawConnection unread(port_);
      ASSERT_TRUE(unread.send(refresh_request(tokens.refresh_token, client.client_id())));
      ASSERT_TRUE(rotation_committed(home_ / "state.db", tokens.refresh_token)) << service_->err();
      c.after_commit();
    }  // the answer is never read

    const auto again = client.refresh(tokens.refresh_token);
    EXPECT_EQ(again.status, 200) << again.body;
    if (again.status != 200) continue;
    const auto pair = McpOAuthClient::tokens_of(again);
    SQLite::Database store((home_ / "state.db").string());
    SQLite::Statement from(store, "SELECT rotated_from FROM refresh_tokens WHERE token_hash = ?");
    from.bind(1, hash_of(pair.refresh_token));
    ASSERT_TRUE(from.executeStep());
    EXPECT_EQ(from.getColumn(0).getString(), hash_of(tokens.refresh_token)) << "not the stored successor";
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

// Six grants refresh in turn, from one thread, and the service is killed
// eight times along the way and started again on the same store: between two
// refreshes, right after a refresh was sent, or once its rotation was
// committed; the answer of the refresh in flight is lost. Its client presents
// the same token again, as a real client retries, and gets a working pair.
// At the end every grant still refreshes and calls tools, each is one
// unbroken chain of the tokens its client held, and nothing was revoked but
// by rotation.
TEST_F(McpOAuth, SixGrantsRefreshingThroughEightKillsAreAllKeptAndNoneIsRevoked) {
  enum class Kill { between_refreshes, request_sent, rotation_committed };
  struct Moment {
    int refresh;  // the index of the refresh the kill comes with
    Kill kill;
  };
  // Spread over the loop and over the grants (refresh i is grant i % 6).
  const Moment moments[] = {
      {1, Kill::request_sent},        {6, Kill::rotation_committed}, {11, Kill::between_refreshes},
      {15, Kill::rotation_committed}, {20, Kill::request_sent},      {28, Kill::rotation_committed},
      {33, Kill::between_refreshes},  {41, Kill::request_sent},
  };
  constexpr int kGrants = 6;
  constexpr int kRefreshes = 48;
  const auto store_file = home_ / "state.db";

  struct Grant {
    std::string client_id;
    std::vector<std::string> refresh_tokens;  // every one its client held, oldest first
    std::string access_token;
  };
  McpOAuthClient browser(origin());
  std::vector<Grant> grants(kGrants);
  for (auto& grant : grants) {
    ASSERT_FALSE(browser.register_client().empty());
    grant.client_id = browser.client_id();
    const auto tokens = browser.sign_in();
    ASSERT_FALSE(tokens.refresh_token.empty());
    grant.refresh_tokens.push_back(tokens.refresh_token);
    grant.access_token = tokens.access_token;
  }
  const auto take = [](Grant& grant, const ClientResponse& answer) {
    const auto pair = McpOAuthClient::tokens_of(answer);
    if (pair.refresh_token != grant.refresh_tokens.back()) grant.refresh_tokens.push_back(pair.refresh_token);
    grant.access_token = pair.access_token;
  };

  std::size_t next_moment = 0;
  int answers_lost = 0;
  for (int i = 0; i < kRefreshes; ++i) {
    Grant& grant = grants[i % kGrants];
    SCOPED_TRACE("refresh " + std::to_string(i) + " of grant " + std::to_string(i % kGrants));
    const Moment* moment = next_moment < std::size(moments) && moments[next_moment].refresh == i
                               ? &moments[next_moment++]
                               : nullptr;
    if (moment == nullptr || moment->kill == Kill::between_refreshes) {
      const auto answer = browser.refresh(grant.refresh_tokens.back(), grant.client_id);
      ASSERT_EQ(answer.status, 200) << answer.body;
      take(grant, answer);
      if (moment != nullptr) {
        ASSERT_NO_FATAL_FAILURE(restart(SIGKILL));
      }
      continue;
    }
    const std::string presented = grant.refresh_tokens.back();
    {
      RawConnection unread(port_);
      ASSERT_TRUE(unread.send(refresh_request(presented, grant.client_id)));
      if (moment->kill == Kill::rotation_committed) {
        ASSERT_TRUE(rotation_committed(store_file, presented)) << service_->err();
      }
      ASSERT_NO_FATAL_FAILURE(restart(SIGKILL));
    }  // the answer is never read
    ++answers_lost;
    const auto again = browser.refresh(presented, grant.client_id);
    ASSERT_EQ(again.status, 200) << again.body;
    take(grant, again);
    ASSERT_NE(grant.refresh_tokens.back(), presented);
    EXPECT_EQ(outcome(browser.call_tool(grant.access_token, "get_issue", {{"issue_id", "DEMO-1"}})), "ok");
  }
  EXPECT_EQ(next_moment, std::size(moments));
  EXPECT_EQ(answers_lost, 6);

  SQLite::Database store(store_file.string());
  EXPECT_EQ(store.execAndGet("SELECT COUNT(*) FROM access_tokens WHERE revoked = 1").getInt64(), 0);
  for (int g = 0; g < kGrants; ++g) {
    SCOPED_TRACE("grant " + std::to_string(g));
    const Grant& grant = grants[g];
    // Each refresh took the grant one token further, a lost answer included.
    EXPECT_EQ(grant.refresh_tokens.size(), 1u + kRefreshes / kGrants);
    SQLite::Statement rows(store, "SELECT COUNT(*) FROM refresh_tokens WHERE client_id = ?");
    rows.bind(1, grant.client_id);
    ASSERT_TRUE(rows.executeStep());
    EXPECT_EQ(rows.getColumn(0).getInt64(), static_cast<std::int64_t>(grant.refresh_tokens.size()))
        << "a refresh token no client ever held";
    for (std::size_t k = 0; k < grant.refresh_tokens.size(); ++k) {
      SQLite::Statement row(store,
                            "SELECT rotated_from, revoked, rotated_at IS NOT NULL FROM refresh_tokens "
                            "WHERE token_hash = ?");
      row.bind(1, hash_of(grant.refresh_tokens[k]));
      ASSERT_TRUE(row.executeStep()) << "token " << k;
      const bool last = k + 1 == grant.refresh_tokens.size();
      EXPECT_EQ(row.getColumn(0).isNull() ? "" : row.getColumn(0).getString(),
                k == 0 ? "" : hash_of(grant.refresh_tokens[k - 1]))
          << "token " << k;
      EXPECT_EQ(row.getColumn(1).getInt(), last ? 0 : 1) << "token " << k;
      EXPECT_EQ(row.getColumn(2).getInt(), last ? 0 : 1) << "token " << k << " revoked but not rotated";
    }
  }

  for (auto& grant : grants) {
    const auto answer = browser.refresh(grant.refresh_tokens.back(), grant.client_id);
    EXPECT_EQ(answer.status, 200) << answer.body;
    take(grant, answer);
    EXPECT_EQ(outcome(browser.call_tool(grant.access_token, "get_issue", {{"issue_id", "DEMO-1"}})), "ok");
  }
}

}  // namespace

// `vel mcp serve`'s answers when memory is short: a call that has reached
// the tracker is never answered with an error that says to try again (its
// answer waits for room, or says that the call was carried out and names
// what it created, or, when it had sent no change, that nothing was
// created or changed); each user keeps a floor that others' calls cannot
// take; and a cancel is taken whatever its user holds.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/mcp_front_door_fixture.hpp"
#include "support/gate.hpp"
#include "support/http_client.hpp"
#include "support/raw_connection.hpp"

namespace {

using Json = nlohmann::ordered_json;
using velmora::testing::HttpRequest;
using velmora::testing::HttpResponse;
using velmora::testing::RawConnection;
using velmora::testing::scaled;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::string_view kBusy = "the server is short of memory for this call; try again later";
constexpr std::string_view kStreamEnd = "0\r\n\r\n";

struct McpFairBoundsAnswers : velmora::testing::McpFrontDoorGatedUser {
  void SetUp() override {
    McpFrontDoorGatedUser::SetUp();
    tracker.with_state([](auto& state) { return state.add_project("DEMO", "Demo"); });
  }
  void TearDown() override { gate->set(true); }

  static std::string call(int id, std::string_view tool, Json arguments) {
    return tool_call(id, tool, std::move(arguments)).dump();
  }
  // A get_current_user call, held at the tracker while the gate is closed,
  // whose text is about `bytes` long (an argument the tool ignores).
  static std::string held_call(int id, std::size_t bytes) {
    const std::string frame = call(id, "get_current_user", Json{{"pad", ""}});
    return call(id, "get_current_user", Json{{"pad", std::string(bytes - frame.size(), 'p')}});
  }

  // A get_current_user call, held at the tracker while the gate is closed,
  // whose ignored argument is a list of `objects` empty objects.
  static std::string call_of_objects(int id, std::size_t objects) {
    std::string list = "[";
    list.reserve(3 * objects + 1);
    for (std::size_t i = 0; i < objects; ++i) list += i == 0 ? "{}" : ",{}";
    list += ']';
    std::string text = call(id, "get_current_user", Json{{"pad", "@"}});
    text.replace(text.find("\"@\""), 3, list);
    return text;
  }

  // Sends `body` to /mcp on `conn`; the stream's head.
  std::string send(RawConnection& conn, const std::string& bearer, const std::string& session,
                   const std::string& body) {
    EXPECT_TRUE(
        conn.send(mcp_head(bearer, session, "Content-Length: " + std::to_string(body.size())) + body));
    return conn.read_until("\r\n\r\n", scaled(30s));
  }

  // The rest of a stream whose head `so_far` holds, until it ends.
  static std::string finish(RawConnection& conn, std::string so_far, std::chrono::milliseconds timeout) {
    if (so_far.find(kStreamEnd) == std::string::npos) so_far += conn.read_until(kStreamEnd, timeout);
    return so_far;
  }

  // Whether a stream that has sent its head is still open without its
  // answer, after a moment.
  // Whether a call is still held: its answer has not ended within half a
  // second, time enough to read and refuse a 30 MB call on a busy machine.
  static bool still_waiting(RawConnection& conn, std::string& so_far) {
    so_far += conn.read_until(kStreamEnd, 500ms);
    return so_far.find(kStreamEnd) == std::string::npos;
  }

  static std::string hub_token_of(int n) { return "hub-token-of-user-" + std::to_string(n); }
  std::string open_user(int n) {
    const std::string token = hub_token_of(n);
    tracker.add_token(token);
    return seed("user" + std::to_string(n), token);
  }
};

// An article whose content is quotes comes back from the tracker, and in
// the call's answer, with every quote escaped: the call's work grows with
// it. Whatever the size, the client is never told to try again, and each
// call ends one of three ways: its article created and sent back; its
// article created, with the error that says the call was carried out and
// names that article (its work no longer fitted once the article was
// sent); or no article, with the error that says nothing was created or
// changed (its work no longer fitted before, its project looked up or
// not). Up to the content's bound a call alone always fits: each is
// answered with its article.
TEST_F(McpFairBoundsAnswers, ACallThatReachedTheTrackerIsNeverToldToTryAgain) {
  const std::string ann = seed("ann", std::string(velmora::testing::kFrontDoorHubToken));
  auto vel = start(serve_options());
  const std::string session = initialize(ann);

  int carried_out = 0;
  int refused = 0;
  int id = 10;
  // Up to the content's bound, 2 Mi characters.
  for (const double mib : {0.5, 1.0, 1.5, 2.0}) {
    SCOPED_TRACE(mib);
    const std::size_t posted = tracker.requests("POST", "/api/articles").size();
    RawConnection conn(port);
    std::string answer =
        send(conn, ann, session,
             call(++id, "create_article",
                  Json{{"project_short_name", "DEMO"},
                       {"summary", "Quotes"},
                       {"content", std::string(static_cast<std::size_t>(mib * kMiB), '"')}}));
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer.substr(0, 300);
    answer = finish(conn, std::move(answer), scaled(120s));
    const std::size_t created = tracker.requests("POST", "/api/articles").size() - posted;
    EXPECT_EQ(answer.find("try again"), std::string::npos) << answer.substr(0, 600);
    EXPECT_NE(answer.find(R"("id":)" + std::to_string(id)), std::string::npos) << answer.substr(0, 600);
    const std::string newest = tracker.with_state([](auto& state) {
      return state.articles.empty() ? std::string() : state.articles.back().value("idReadable", "");
    });
    std::cerr << mib << " MiB: " << created << " article(s) created, answered "
              << answer.substr(answer.find("\"id\":" + std::to_string(id)), 160) << "\n";
    if (answer.find("the call was carried out") != std::string::npos) {
      ++carried_out;
      EXPECT_EQ(created, 1u);
      // By its id, or by its summary when the tracker's echo with the id
      // could not be read; and nothing else.
      const std::string named = answer.find("changed article " + newest + "\"") != std::string::npos
                                    ? "article " + newest
                                    : R"(article \"Quotes\" in project DEMO)";
      EXPECT_NE(answer.find("; it created or changed " + named + "\""), std::string::npos)
          << answer.substr(0, 600);
    } else if (answer.find("nothing was created or changed") != std::string::npos) {
      ++refused;
      EXPECT_EQ(created, 0u);
      EXPECT_NE(
          answer.find(R"("message":"the call needs more memory than one user's calls may hold; nothing )"
                      R"(was created or changed")"),
          std::string::npos)
          << answer.substr(0, 600);
    } else {
      EXPECT_EQ(created, 1u);
      EXPECT_NE(answer.find(R"("isError":false)"), std::string::npos) << answer.substr(0, 600);
    }
  }
  EXPECT_EQ(carried_out + refused, 0) << "an article within its bound was not answered with its result";
  EXPECT_EQ(tracker.with_state([](auto& state) { return state.articles.size(); }),
            tracker.requests("POST", "/api/articles").size());
  vel->signal(SIGKILL);
  vel->wait(10s);
}

// A work item whose text is quotes, as large as a call may be: the
// tracker takes it, and the call's result is the echo of that text, every
// quote escaped. A call carried out would name the issue it changed, never
// its text; within the text's bound each is answered with its result, and
// none is told to try again. A command is
// bounded by what it means: one of megabytes is refused before anything
// is sent, so that it never reaches the tracker at all.
TEST_F(McpFairBoundsAnswers, ACommandOrAWorkItemCarriedOutNamesItsIssue) {
  const std::string ann = seed("ann", std::string(velmora::testing::kFrontDoorHubToken));
  tracker.with_state([](auto& state) { return state.add_issue("DEMO", "Quoted"); });
  auto vel = start(serve_options());
  const std::string session = initialize(ann);
  struct Case {
    std::string tool;
    std::string path;  // where the change goes
    std::function<Json(std::string)> arguments;
    std::string named;
  };
  int id = 10;
  {
    RawConnection conn(port);
    std::string answer = send(
        conn, ann, session,
        call(++id, "apply_command", Json{{"issue_id", "DEMO-1"}, {"command", std::string(8 * kMiB, '"')}}));
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer.substr(0, 300);
    answer = finish(conn, std::move(answer), scaled(120s));
    EXPECT_NE(answer.find(R"("code":-32602)"), std::string::npos) << answer.substr(0, 600);
    EXPECT_NE(answer.find("`command` is longer than"), std::string::npos) << answer.substr(0, 600);
    EXPECT_LT(answer.size(), 64u * 1024u);
    EXPECT_TRUE(tracker.requests("POST", "/api/commands").empty());
  }
  const std::vector<Case> cases = {
      {"add_work_item", "/api/issues/DEMO-1/timeTracking/workItems",
       [](std::string text) {
         return Json{{"issue_id", "DEMO-1"}, {"minutes", 30}, {"description", std::move(text)}};
       },
       "a work item on issue DEMO-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    int carried_out = 0;
    // Up to the text's bound, 2 Mi characters.
    for (const double mib : {1.0, 2.0}) {
      SCOPED_TRACE(mib);
      const std::size_t sent = tracker.requests("POST", c.path).size();
      RawConnection conn(port);
      std::string answer =
          send(conn, ann, session,
               call(++id, c.tool, c.arguments(std::string(static_cast<std::size_t>(mib * kMiB), '"'))));
      ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer.substr(0, 300);
      answer = finish(conn, std::move(answer), scaled(120s));
      EXPECT_EQ(answer.find("try again"), std::string::npos) << answer.substr(0, 600);
      if (answer.find("the call was carried out") == std::string::npos) {
        EXPECT_NE(answer.find(R"("isError":false)"), std::string::npos) << answer.substr(0, 600);
        continue;
      }
      ++carried_out;
      EXPECT_EQ(tracker.requests("POST", c.path).size() - sent, 1u);
      EXPECT_NE(answer.find("; it created or changed " + c.named + "\""), std::string::npos)
          << answer.substr(0, 600);
    }
    EXPECT_EQ(carried_out, 0) << "a call within its bound was carried out past its user's part";
  }
  vel->signal(SIGKILL);
  vel->wait(10s);
}

// Seven users fill what they may hold with calls that wait at the tracker:
// the service's total is full. An eighth user's ordinary call is answered
// at once from the floor that user keeps, and a larger one, once it has
// reached the tracker, waits for room and is answered with its result
// when the others' calls end.
TEST_F(McpFairBoundsAnswers, AnotherUsersCallsAreAnsweredWhenSevenUsersHoldAllTheyMay) {
  constexpr int kUsers = 7;
  // A user's calls all run at once, each held at the tracker: none waits
  // for its turn, so each is seen either refused or at the tracker.
  constexpr int kRunningPerUser = 8;
  struct User {
    int n = 0;
    std::string bearer;
    std::string session;
    std::vector<RawConnection> held;
    int refused = 0;
    std::string failure;
  };
  std::vector<User> users(kUsers);
  for (int i = 0; i < kUsers; ++i) {
    users[i].n = i;
    users[i].bearer = open_user(i);
  }
  const std::string eve = open_user(99);
  const std::string issue =
      tracker.with_state([](auto& state) { return state.add_issue("DEMO", "Ordinary", "A few lines"); });
  auto vel = start(serve_options());
  for (auto& user : users) user.session = initialize(user.bearer);
  const std::string eve_session = initialize(eve);
  gate->set(false, true);

  // Each user sends calls of shrinking sizes, each size until one is
  // refused, so that the users' calls hold all that the total leaves. A
  // call whose argument is a list of empty objects holds many times its
  // text once parsed, and the users send side by side: the calls fill the
  // total well within the tracker's 10 seconds that end the first of them.
  // A call's fate is the service's: refused, or at the tracker (however
  // long a busy machine takes to read and parse it).
  const auto fill = [this](User& user) {
    const std::string token = "Bearer " + hub_token_of(user.n);
    const auto at_tracker = [&] {
      int n = 0;
      for (const auto& request : tracker.requests("GET", "/api/users/me")) {
        n += request.header("Authorization") == token ? 1 : 0;
      }
      return n;
    };
    int id = 1000 * (user.n + 1);
    for (const std::size_t objects : {600'000ul, 150'000ul, 40'000ul, 10'000ul}) {
      while (user.held.size() < kRunningPerUser) {
        const int arrived = at_tracker();
        RawConnection conn(port);
        std::string answer = send(conn, user.bearer, user.session, call_of_objects(++id, objects));
        if (!answer.starts_with("HTTP/1.1 200 ")) {
          user.failure = answer.substr(0, 300);
          return;
        }
        const auto until = Clock::now() + scaled(30s);
        while (answer.find(kBusy) == std::string::npos && at_tracker() == arrived && Clock::now() < until) {
          answer += conn.read_until(kBusy, 20ms);
        }
        if (answer.find(kBusy) != std::string::npos) {
          ++user.refused;
          break;
        }
        if (at_tracker() != arrived + 1) {
          user.failure = "neither refused nor at the tracker: " + answer.substr(0, 300);
          return;
        }
        user.held.push_back(std::move(conn));
      }
    }
  };
  const auto filling = Clock::now();
  {
    std::vector<std::jthread> senders;
    for (auto& user : users) senders.emplace_back(fill, std::ref(user));
  }
  const auto filled_in = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - filling);
  std::size_t held = 0;
  int refused = 0;
  for (const auto& user : users) {
    ASSERT_EQ(user.failure, "") << "user " << user.n;
    held += user.held.size();
    refused += user.refused;
  }
  std::cerr << held << " calls held, " << refused << " refused, in " << filled_in.count() << " ms\n";

  // The eighth user: an issue at once; an article of 2 MiB, whatever room
  // it finds, with its result.
  RawConnection ordinary(port);
  std::string issue_answer =
      send(ordinary, eve, eve_session, call(7, "get_issue", Json{{"issue_id", issue}}));
  issue_answer = finish(ordinary, std::move(issue_answer), scaled(10s));
  EXPECT_NE(issue_answer.find("\"result\""), std::string::npos) << issue_answer.substr(0, 600);
  EXPECT_NE(issue_answer.find("A few lines"), std::string::npos) << issue_answer.substr(0, 600);

  const std::size_t asked = tracker.requests().size();
  RawConnection larger(port);
  std::string article_answer = send(larger, eve, eve_session,
                                    call(8, "create_article",
                                         Json{{"project_short_name", "DEMO"},
                                              {"summary", "Large"},
                                              {"content", std::string(2 * kMiB, 'a')}}));
  // Once the call has reached the tracker (its project looked up), it is
  // never refused: it waits for room.
  for (const auto until = Clock::now() + scaled(10s); tracker.requests().size() == asked;) {
    ASSERT_LT(Clock::now(), until) << "the article's call never reached the tracker";
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(still_waiting(larger, article_answer)) << article_answer.substr(0, 600);
  // Every held call was still waiting at the tracker until now: the total
  // was full while the eighth user's calls ran.
  int ended = 0;
  for (auto& user : users) {
    for (auto& conn : user.held) ended += conn.read_available().find(kStreamEnd) != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(ended, 0) << "held calls ended before the gate opened (the tracker's limit passed)";
  gate->set(true);
  article_answer = finish(larger, std::move(article_answer), scaled(60s));
  EXPECT_NE(article_answer.find(R"("isError":false)"), std::string::npos) << article_answer.substr(0, 600);
  EXPECT_NE(article_answer.find("DEMO-A-1"), std::string::npos) << article_answer.substr(0, 600);
  EXPECT_EQ(article_answer.find(kBusy), std::string::npos) << article_answer.substr(0, 600);
  EXPECT_EQ(tracker.requests("POST", "/api/articles").size(), 1u);
  vel->signal(SIGKILL);
  vel->wait(10s);
}

// A user fills their part with calls waiting for their turn behind eight
// held at the tracker, until a call of a few bytes is refused. A cancel of
// one waiting call is still taken (202), and that call's stream ends
// without an answer.
TEST_F(McpFairBoundsAnswers, ACancelIsTakenWhenItsUsersPartIsFull) {
  const std::string ann = seed("ann", std::string(velmora::testing::kFrontDoorHubToken));
  auto vel = start(serve_options());
  const std::string session = initialize(ann);
  gate->set(false, true);

  std::vector<RawConnection> running;
  running.reserve(8);
  for (int i = 0; i < 8; ++i) {
    std::string head = send(running.emplace_back(port), ann, session, held_call(200 + i, 1000));
    ASSERT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head.substr(0, 300);
  }
  ASSERT_TRUE(gate->wait_for(8, scaled(30s)));
  RawConnection cancelled(port);
  std::string cancelled_answer = send(cancelled, ann, session, held_call(9, 1000));
  ASSERT_TRUE(still_waiting(cancelled, cancelled_answer));

  // Calls of shrinking sizes, each size until one is refused.
  std::vector<RawConnection> filling;
  filling.reserve(64);
  int id = 300;
  for (std::size_t size : {32 * kMiB, 4 * kMiB, 512 * 1024ul, 64 * 1024ul, 8 * 1024ul, 1024ul, 300ul}) {
    for (;;) {
      ASSERT_LT(filling.size(), 48u) << "the part never filled";
      RawConnection& conn = filling.emplace_back(port);
      std::string head = send(conn, ann, session, held_call(++id, size));
      ASSERT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head.substr(0, 300);
      if (!still_waiting(conn, head)) {
        ASSERT_NE(head.find(kBusy), std::string::npos) << head.substr(0, 300);
        break;
      }
    }
  }

  // Larger than the last call refused, and still a small message.
  const Json cancel{{"jsonrpc", "2.0"},
                    {"method", "notifications/cancelled"},
                    {"params", {{"requestId", 9}, {"reason", "no longer needed " + std::string(4096, '.')}}}};
  const auto taken = velmora::testing::answer_to(post(ann, cancel, session));
  EXPECT_EQ(taken.status, 202) << taken.body;
  cancelled_answer = finish(cancelled, std::move(cancelled_answer), scaled(10s));
  EXPECT_NE(cancelled_answer.find(kStreamEnd), std::string::npos) << cancelled_answer.substr(0, 600);
  EXPECT_EQ(cancelled_answer.find("\"result\""), std::string::npos) << cancelled_answer.substr(0, 600);
  gate->set(true);
  vel->signal(SIGKILL);
  vel->wait(10s);
}

}  // namespace

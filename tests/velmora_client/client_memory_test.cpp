// What a request takes from the memory account of the work it is sent for:
// the bound on an answer's bytes, an allocation refused while the answer
// arrives, the note that the work has reached the tracker, and the time
// limit that leaves out the waits for room.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <malloc.h>

#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/memory_account.hpp"
#include "common/text_cut.hpp"
#include "support/connect_proxy.hpp"
#include "support/counting_account.hpp"
#include "support/fake_tracker.hpp"
#include "support/sanitized_build.hpp"
#include "support/scoped_env.hpp"
#include "velmora_client/api/projects.hpp"
#include "velmora_client/client.hpp"
#include "velmora_client/http.hpp"

namespace {

using velmora::memory::kSlackBytes;
using velmora::memory::LimitExceeded;
using velmora::memory::Taken;
using velmora::memory::WorkingFor;
using velmora::testing::ConnectProxy;
using velmora::testing::CountingAccount;
using velmora::testing::FakeTracker;
using velmora::testing::HttpResponse;
using velmora::testing::ScopedEnv;
using velmora_client::client::Client;
using velmora_client::client::ClientError;
using velmora_client::client::kQuotedBodyLimit;
using Json = nlohmann::ordered_json;

constexpr auto kSlack = static_cast<std::int64_t>(kSlackBytes);

// A sanitizer's allocator sizes blocks its own way: the bounds on what a
// transfer holds speak of a plain build.
using velmora::testing::kSanitizedBuild;

// An answer of `size` bytes sent chunked, so that no length is announced and
// the bound can only be kept by counting bytes as they arrive.
HttpResponse chunked(std::size_t size) {
  std::string body;
  const std::string piece(64 * 1024, 'c');
  for (std::size_t sent = 0; sent < size; sent += piece.size()) {
    const std::size_t n = std::min(piece.size(), size - sent);
    body += fmt::format("{:x}\r\n", n);
    body.append(piece, 0, n);
    body += "\r\n";
  }
  body += "0\r\n\r\n";
  HttpResponse r = HttpResponse::bytes(200, std::move(body), "application/octet-stream");
  r.headers.emplace_back("Transfer-Encoding", "chunked");
  return r;
}

// Takes every row and keeps none.
struct Ignored final : velmora_client::http::ElementSink {
  void begin() override {}
  void element(std::string_view) override {}
};

struct ClientMemory : ::testing::Test {
  FakeTracker tracker;
  Client client{tracker.base_url(), tracker.token()};
};

TEST_F(ClientMemory, ADownloadStopsAtItsBoundAndIsNotTriedAgain) {
  // Not a power of two: a buffer grown by doubling would pass it.
  constexpr std::size_t kBound = 1'310'720;
  struct Case {
    const char* name;
    HttpResponse answer;
    bool fits;
    // The most the download may hold at once.
    std::int64_t peak_at_most;
  };
  const std::vector<Case> cases = {
      {"announced, at the bound", HttpResponse::bytes(200, std::string(kBound, 'a'), "image/png"), true,
       static_cast<std::int64_t>(kBound) + 2 * kSlack},
      // Refused from its announced length before a byte of the body is kept.
      {"announced, past the bound", HttpResponse::bytes(200, std::string(kBound + 1, 'a'), "image/png"),
       false, 2 * kSlack},
      {"chunked, at the bound", chunked(kBound), true, 2 * static_cast<std::int64_t>(kBound) + 2 * kSlack},
      // Stopped as its bytes arrive, long before the 8 MiB it would send.
      {"chunked, past the bound", chunked(8 << 20), false,
       2 * static_cast<std::int64_t>(kBound) + 2 * kSlack},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tracker.clear_requests();
    tracker.script("GET", "/api/files/big", {c.answer, c.answer});
    CountingAccount account;
    {
      const WorkingFor working(&account);
      try {
        const auto file = client.download("/api/files/big", kBound);
        EXPECT_TRUE(c.fits);
        EXPECT_EQ(file.bytes.size(), kBound);
      } catch (const ClientError& e) {
        EXPECT_FALSE(c.fits);
        EXPECT_EQ(e.kind, ClientError::Kind::Transport);
        EXPECT_EQ(
            std::string(e.what()),
            "transport error to " + tracker.base_url() +
                "/api/files/big: the answer exceeds the 1310720-byte limit; the transfer was stopped there");
      }
    }
    EXPECT_EQ(tracker.requests().size(), 1U);
    if (!kSanitizedBuild) {
      EXPECT_LE(account.peak(), c.peak_at_most);
    }
    // Nothing of the answer is left held once the call has ended.
    EXPECT_LT(account.held(), 2 * kSlack);
    tracker.server().clear_scripts();
  }
  // Without a bound the same answer is read whole.
  tracker.script("GET", "/api/files/big", {chunked(8 << 20)});
  EXPECT_EQ(client.download("/api/files/big").bytes.size(), std::size_t{8} << 20);
}

TEST_F(ClientMemory, AnAllocationRefusedWhileTheAnswerArrivesIsThrownOnceTheTransferHasEnded) {
  tracker.script("GET", "/api/files/big", {chunked(8 << 20)});
  CountingAccount account(2 << 20, Taken::too_large);
  bool refused = false;
  {
    const WorkingFor working(&account);
    try {
      (void)client.download("/api/files/big");
      ADD_FAILURE() << "8 MiB were taken under a 2 MiB account";
    } catch (const LimitExceeded& e) {
      refused = true;
      EXPECT_EQ(e.why(), Taken::too_large);
    }
  }
  EXPECT_TRUE(refused);
  // Not tried again, and nothing of it kept.
  EXPECT_EQ(tracker.requests().size(), 1U);
  EXPECT_LT(account.held(), 2 * kSlack);
  // The pooled handle that was stopped serves the next request.
  EXPECT_EQ(client.get_json<Json>("/api/admin/projects?fields=id").size(), 0U);
}

// An answer that must not be lost (a token its server rotated as it
// answered) is taken in past what the account allows, but never past its
// own bound, which is what says it is read so.
TEST_F(ClientMemory, AnAnswerNeverRefusedIsTakenPastTheAccountWithinItsBound) {
  namespace http = velmora_client::http;
  tracker.script("GET", "/api/files/big", {chunked(1 << 20)});
  CountingAccount account(256 << 10, Taken::too_large);
  http::Request request;
  request.url = tracker.base_url() + "/api/files/big";
  request.max_body = http::BodyBound{.bytes = 2 << 20, .never_refused = true};
  const http::Transport transport;
  {
    const WorkingFor working(&account);
    EXPECT_EQ(transport.send(request).body.size(), std::size_t{1} << 20);
  }
  EXPECT_GT(account.peak(), 256 << 10);
  EXPECT_EQ(tracker.requests().size(), 1U);
}

// The work hears that a request is about to be sent, once per request
// whatever its redirects, and that it may change something only for a
// change: a read leaves the work free to fail as if nothing had changed.
// It hears the status of a change's answer as soon as it comes, before its
// body, which may then be refused, broken off or read whole; a read's
// status is not a change's and is not told, nor is a proxy's answer to the
// CONNECT that opens its tunnel to an https tracker.
TEST_F(ClientMemory, TheWorkHearsOnceARequestAndOnceAChangeIsAboutToBeSent) {
  tracker.script("GET", "/api/moved", {HttpResponse::redirect(302, tracker.base_url() + "/api/there")});
  tracker.script("GET", "/api/there", {HttpResponse::json(200, Json::array())});
  tracker.script("POST", "/api/moved", {HttpResponse::redirect(307, tracker.base_url() + "/api/there")});
  tracker.script("POST", "/api/made", {HttpResponse::json(201, Json::object())});
  tracker.script("POST", "/api/refused-at-length",
                 {HttpResponse::json(403, Json{{"error", std::string(4 << 20, 'e')}})});
  tracker.script("POST", "/api/broken-off",
                 {HttpResponse::json(502, Json{{"error", std::string(1 << 20, 'e')}}).truncated(1000)});
  struct Case {
    const char* name;
    std::function<void(const Client&)> call;
    int sends;
    int commits;
    std::vector<int> statuses;
    // What the work may hold.
    std::int64_t limit = std::numeric_limits<std::int64_t>::max();
  };
  const std::vector<Case> cases = {
      {"a read", [](const Client& c) { (void)c.get_json<Json>("/api/admin/projects?fields=id"); }, 1, 0, {}},
      {"a read that is redirected", [](const Client& c) { (void)c.get_json<Json>("/api/moved"); }, 1, 0, {}},
      {"a read refused", [](const Client& c) { (void)c.get_json<Json>("/api/issues/X-1"); }, 1, 0, {}},
      // An empty command, which the tracker refuses.
      {"a change", [](const Client& c) { c.post_ignore("/api/commands", Json::object()); }, 1, 1, {400}},
      {"a change made", [](const Client& c) { c.post_ignore("/api/made", Json::object()); }, 1, 1, {201}},
      {"a change that is redirected",
       [](const Client& c) { c.post_ignore("/api/moved", Json::object()); },
       1,
       1,
       {307}},
      {"a deletion", [](const Client& c) { c.delete_ignore("/api/issues/X-1"); }, 1, 1, {404}},
      // Its body is quoted, never held: the status came before it.
      {"a change refused, its answer past what the work may hold",
       [](const Client& c) {
         EXPECT_THROW(c.post_ignore("/api/refused-at-length", Json::object()), ClientError);
       },
       1,
       1,
       {403},
       1 << 20},
      {"a change failed, its answer broken off",
       [](const Client& c) { c.post_ignore("/api/broken-off", Json::object()); },
       1,
       1,
       {502}},
      // The proxy agrees to the tunnel and closes it: the tracker never
      // answers, whatever the proxy's "200" said.
      {"a change through a proxy whose tunnel ends at once",
       [](const Client&) {
         const ConnectProxy proxy;
         ScopedEnv env;
         env.set("https_proxy", proxy.url()).set("HTTPS_PROXY", proxy.url());
         for (const char* name : {"all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) env.unset(name);
         const Client tunnelled("https://127.0.0.1:9", "token");
         try {
           tunnelled.post_ignore("/api/commands", Json::object());
           ADD_FAILURE() << "a change was answered through a closed tunnel";
         } catch (const ClientError& e) {
           EXPECT_EQ(e.kind, ClientError::Kind::Transport) << e.what();
         }
         EXPECT_EQ(proxy.requests(), std::vector<std::string>{"CONNECT 127.0.0.1:9 HTTP/1.1"});
       },
       1,
       1,
       {}},
      // Refused before anything is sent: the work has had no effect.
      {"a request that cannot be sent",
       [&](const Client& c) {
         EXPECT_THROW(c.with_token("bad\r\ntoken").delete_ignore("/api/issues/X-1"), ClientError);
       },
       0,
       0,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingAccount account(c.limit, Taken::too_large);
    {
      const WorkingFor working(&account);
      try {
        c.call(client);
      } catch (const ClientError&) {
        // A tracker's refusal is not the point here.
      }
    }
    EXPECT_EQ(account.sends(), c.sends);
    EXPECT_EQ(account.commits(), c.commits);
    EXPECT_EQ(account.statuses(), c.statuses);
  }
}

// An error answer is quoted, not read: a body far past what the work may
// hold, answering a read or a change, costs the work its quote, and the
// quote counts every byte the tracker sent past it.
TEST_F(ClientMemory, AnErrorBodyPastWhatTheWorkMayHoldIsQuotedWithItsCount) {
  constexpr std::size_t kSent = 8 << 20;
  std::string body = "Access denied: ";
  body.resize(kSent, 'x');
  tracker.script("GET", "/api/denied", {HttpResponse::text(403, body), HttpResponse::text(403, body)});
  tracker.script("POST", "/api/denied", {HttpResponse::text(400, body)});
  enum class Call { read, lookup, change };
  for (const Call call : {Call::read, Call::lookup, Call::change}) {
    const bool change = call == Call::change;
    SCOPED_TRACE(change ? "a change" : call == Call::lookup ? "a lookup" : "a read");
    CountingAccount account(1 << 20, Taken::too_large);
    std::string what;
    {
      const WorkingFor working(&account);
      try {
        if (change) {
          client.post_ignore("/api/denied", Json::object());
        } else if (call == Call::lookup) {
          Ignored rows;
          client.get_rows("/api/denied", rows);
        } else {
          (void)client.get_json<Json>("/api/denied");
        }
        ADD_FAILURE() << "an error answer was taken for success";
      } catch (const ClientError& e) {
        what = e.what();
      }
    }
    EXPECT_EQ(what, fmt::format("HTTP {} from {}/api/denied: ", change ? 400 : 403, tracker.base_url()) +
                        body.substr(0, kQuotedBodyLimit) + velmora::text::left_out(kSent - kQuotedBodyLimit));
    if (!kSanitizedBuild) {
      EXPECT_LT(account.peak(), 2 * kSlack) << "the body was held past its quote";
    }
  }
}

// A lookup holds the row under way: a row that arrives in many pieces is
// kept in one block that grows where it lies, so that it costs its text
// about once, never a second copy of what has come of it.
TEST_F(ClientMemory, ARowThatSpansManyPiecesCostsItsTextOnce) {
  constexpr std::size_t kRow = 24 << 20;
  std::string row = R"({"id":"1","text":")";
  row.resize(kRow - 2, 't');
  row += "\"}";
  // libcurl hands a body on in pieces of at most 16 KiB.
  tracker.script("GET", "/api/rows", {HttpResponse::bytes(200, "[" + row + "]", "application/json")});
  struct Sizes final : velmora_client::http::ElementSink {
    std::vector<std::size_t> sizes;
    void begin() override {}
    void element(std::string_view text) override { sizes.push_back(text.size()); }
  } rows;
  CountingAccount account;
  {
    const WorkingFor working(&account);
    client.get_rows("/api/rows", rows);
  }
  EXPECT_EQ(rows.sizes, std::vector<std::size_t>{kRow});
  if (!kSanitizedBuild) {
    EXPECT_LT(account.peak(), static_cast<std::int64_t>(kRow + kRow / 4)) << "the row was held twice";
  }
  EXPECT_LT(account.held(), 2 * kSlack);
}

// An answer that is not a list, however large, fails a lookup in the words
// the read of the whole list fails with, holding only what they quote.
TEST_F(ClientMemory, AnAnswerThatIsNotAListCostsALookupTheQuoteOfItsError) {
  constexpr std::size_t kSent = 16 << 20;
  const std::string text(kSent, 's');
  struct Case {
    const char* name;
    HttpResponse answer;
  };
  const std::vector<Case> cases = {
      {"a map", HttpResponse::json(200, Json{{"id", "0-1"}, {"description", text}})},
      {"an HTML page", HttpResponse::html(200, "<html><body>" + text + "</body></html>")},
      {"a string", HttpResponse::json(200, Json(text))},
      {"a number", HttpResponse::bytes(200, std::string(kSent, '7'), "application/json")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tracker.script("GET", "/api/projects", {c.answer, c.answer});
    CountingAccount account(1 << 20, Taken::too_large);
    std::string lookup;
    {
      const WorkingFor working(&account);
      try {
        Ignored rows;
        client.get_rows("/api/projects", rows);
        ADD_FAILURE() << "taken for a list";
      } catch (const ClientError& e) {
        EXPECT_EQ(e.kind, ClientError::Kind::Decode);
        lookup = velmora::message_of(e);
      }
    }
    if (!kSanitizedBuild) {
      EXPECT_LT(account.peak(), 2 * kSlack) << "the answer was held past its error";
    }
    std::string whole;
    try {
      (void)client.get_json<std::vector<Json>>("/api/projects");
    } catch (const ClientError& e) {
      whole = velmora::message_of(e);
    }
    EXPECT_EQ(lookup, whole);
    if (std::string_view(c.name) == "a string") {
      // Both name the string by its start and the count of the rest.
      EXPECT_EQ(lookup,
                fmt::format("decode response from {}/api/projects: invalid type: string \"{}\"{}, expected "
                            "a sequence at line 1 column {}",
                            tracker.base_url(), text.substr(0, 2048), velmora::text::left_out(kSent - 2048),
                            kSent + 2));
    }
  }
}

// A value of any size where a record was expected makes a short error: the
// decoder names it by its start and its count, checking the rest as it
// passes (an escape at its start makes it decoded, not read in place), and
// holds none of it: decoding the answer takes what the error does, and the
// client's reads, whole or row by row, little more than the answer itself.
TEST_F(ClientMemory, AHugeStringForARecordMakesAShortErrorAndASmallPeak) {
  constexpr std::size_t kText = 40 << 20;
  std::string body = "[\"\\t";
  body.append(kText, 's');
  body += "\"]";
  const std::string named =
      fmt::format("invalid type: string \"\\t{}\"{}, expected struct Project at line 1 column {}",
                  std::string(2047, 's'), velmora::text::left_out(kText + 1 - 2048), kText + 5);
  using velmora_client::models::Project;
  struct Case {
    const char* name;
    std::function<void()> read;
    // What the read may take: the decode alone, its error; the client's
    // reads, the answer as it arrives too, in a buffer that doubles as it
    // grows.
    std::int64_t peak_below;
  };
  const Case cases[] = {
      {"decoded", [&] { (void)velmora::codec::decode<std::vector<Project>>(body); }, 64 << 10},
      {"read whole", [&] { (void)client.get_json<std::vector<Project>>("/api/admin/projects"); },
       3 * static_cast<std::int64_t>(kText) + (4 << 20)},
      {"read row by row", [&] { (void)velmora_client::api::list_projects(client); },
       3 * static_cast<std::int64_t>(kText) + (4 << 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tracker.script("GET", "/api/admin/projects", {HttpResponse::text(200, body, "application/json")});
    CountingAccount account;
    std::string message;
    {
      const WorkingFor working(&account);
      try {
        c.read();
        ADD_FAILURE() << "a string was read as a project";
      } catch (const std::exception& e) {
        message = velmora::message_of(e);
      }
    }
    EXPECT_THAT(message, ::testing::EndsWith(named));
    EXPECT_LT(message.size(), 4096U);
    if (!kSanitizedBuild) {
      EXPECT_LT(account.peak(), c.peak_below);
    }
    tracker.server().clear_scripts();
  }
}

// A record skips a member it does not know, checking it as it passes:
// however long and however escaped its text, the skip keeps no copy of it.
TEST_F(ClientMemory, AnUnknownMembersTextIsSkippedWithoutACopy) {
  constexpr std::size_t kText = 16 << 20;
  std::string body = R"([{"id":"0-1","shortName":"P","notes":"\t)";
  body.append(kText, 's');
  body += "\"}]";
  CountingAccount account;
  std::vector<velmora_client::models::Project> projects;
  {
    const WorkingFor working(&account);
    projects = velmora::codec::decode<std::vector<velmora_client::models::Project>>(body);
  }
  ASSERT_EQ(projects.size(), 1U);
  EXPECT_EQ(projects[0].short_name, "P");
  if (!kSanitizedBuild) {
    EXPECT_LT(account.peak(), 64 << 10) << "the skipped text was copied";
  }
  body[body.size() - 5] = '\x01';
  EXPECT_THROW((void)velmora::codec::decode<std::vector<velmora_client::models::Project>>(body),
               velmora::codec::DecodeError)
      << "a skipped text is still checked";
}

// A tracker answers a change with what it made, a long text and all: a
// change whose answer is not read holds none of it, and so is neither
// refused for it nor slowed by keeping it. A read of the same answer is
// refused as before.
TEST_F(ClientMemory, AnUnreadAnswerToAChangeIsNotHeld) {
  constexpr std::size_t kSent = 8 << 20;
  const std::string text(kSent, 't');
  tracker.script("POST", "/api/made", {HttpResponse::json(200, Json{{"id", "1-1"}, {"text", text}})});
  tracker.script("DELETE", "/api/made", {HttpResponse::json(200, Json{{"id", "1-1"}, {"text", text}})});
  tracker.script("GET", "/api/made", {HttpResponse::json(200, Json{{"id", "1-1"}, {"text", text}})});
  CountingAccount account(1 << 20, Taken::too_large);
  {
    const WorkingFor working(&account);
    EXPECT_NO_THROW(client.post_ignore("/api/made", Json{{"text", "short"}}));
    EXPECT_NO_THROW(client.delete_ignore("/api/made"));
  }
  if (!kSanitizedBuild) {
    EXPECT_LT(account.peak(), 2 * kSlack) << "an unread answer was held";
  }
  const WorkingFor working(&account);
  EXPECT_THROW((void)client.get_json<Json>("/api/made"), LimitExceeded);
}

// An account that makes the work wait for room once it has sent a request
// to the tracker, as a service's ledger does while other work holds what
// it needs.
class WaitingAccount final : public velmora::memory::Account {
 public:
  explicit WaitingAccount(std::chrono::milliseconds wait) : wait_(wait) {}
  Taken take(std::size_t, bool may_refuse) override {
    if (may_refuse && sent_ && !waited_) {
      waited_ = true;
      std::this_thread::sleep_for(wait_);
    }
    return Taken::granted;
  }
  void give_back(std::size_t) noexcept override {}
  void sent() noexcept override { sent_ = true; }
  bool waited() const { return waited_; }

 private:
  std::chrono::milliseconds wait_;
  bool sent_ = false;
  bool waited_ = false;
};

// The tracker answers a change at once; the work then waits for room past
// the whole request's limit while it stores the answer. The tracker was not slow, and
// the request it has answered is not failed as timed out.
TEST_F(ClientMemory, TimeSpentWaitingForRoomIsLeftOutOfTheRequestsLimit) {
  velmora_client::client::Timeouts limits;
  limits.request = std::chrono::milliseconds(1500);
  const Client limited(tracker.base_url(), tracker.token(), limits);
  Json many = Json::array();
  for (int i = 0; i < 20'000; ++i) many.push_back({{"id", std::to_string(i)}});
  tracker.script("POST", "/api/commands", {HttpResponse::json(200, many)});
  WaitingAccount account(std::chrono::milliseconds(3000));
  Json got;
  {
    const WorkingFor working(&account);
    got = limited.post_json<Json>("/api/commands", Json::object());
  }
  EXPECT_TRUE(account.waited());
  EXPECT_EQ(got.size(), 20'000U);
  EXPECT_EQ(tracker.requests().size(), 1U);
}

// libcurl keeps copies of a handle's last URL past its reset: a handle that
// carried a long URL is not kept for reuse, so that what a request took is
// given back once it has ended (else each pooled handle would hold a few
// copies of the longest URL it last carried).
TEST_F(ClientMemory, ALongUrlIsNotKeptOnceItsRequestHasEnded) {
  if (kSanitizedBuild) GTEST_SKIP() << "a sanitizer's allocator keeps what is freed";
  const auto in_use = [] {
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
  };
  const std::string url = tracker.base_url() + "/api/issues/" + std::string(4 << 20, 'x');
  const auto ask = [&](const std::string& asked) {
    try {
      client.get_once(asked);
    } catch (const std::exception&) {
      // The tracker refuses such a URL: what the request leaves is looked at.
    }
  };
  ask(tracker.base_url() + "/api/users/me");
  const std::size_t before = in_use();
  for (int i = 0; i < 3; ++i) ask(url);
  const std::size_t after = in_use();
  EXPECT_LT(after, before + url.size()) << "held " << (after - before) / 1024 << " KiB more";
}

}  // namespace

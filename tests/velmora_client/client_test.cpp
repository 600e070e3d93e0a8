#include "velmora_client/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include "common/text.hpp"
#include "common/text_cut.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "support/fake_tracker.hpp"

namespace {

using namespace std::chrono_literals;
using velmora::testing::FakeTracker;
using velmora::testing::HttpResponse;
using velmora::testing::HttpServer;
using velmora_client::client::Client;
using velmora_client::client::ClientError;
using velmora_client::client::MultipartFile;
using velmora_client::client::Timeouts;
using Json = nlohmann::ordered_json;
using Kind = ClientError::Kind;

std::mutex g_log_mutex;
std::vector<std::string> g_log_lines;
void capture_log(std::string_view line) {
  std::lock_guard lock(g_log_mutex);
  g_log_lines.emplace_back(line);
}

template <class F>
ClientError client_error_of(F&& f) {
  try {
    f();
  } catch (const ClientError& e) {
    return e;
  }
  throw std::runtime_error("expected a ClientError");
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    velmora_client::client::global_init();
    g_log_lines.clear();
    velmora::log::set_sink(&capture_log);
    velmora::log::configure(
        {*velmora::log::parse_filter("velmora_client::client=debug"), velmora::log::Format::json, false});
  }
  void TearDown() override {
    velmora::log::set_sink(nullptr);
    velmora::log::configure({});
  }

  Client client() const { return Client(tracker.base_url(), tracker.token()); }

  FakeTracker tracker{FakeTracker::Options{"/youtrack"}};
};

TEST_F(ClientTest, RetriesGetAfterServerErrorsWithGrowingWaits) {
  tracker.script("GET", "/api/issues", {HttpResponse::text(503, "busy"), HttpResponse::text(503, "busy")});
  tracker.route("GET", "/api/issues",
                [](const auto&) { return HttpResponse::json(200, Json::array({1, 2})); });

  auto got = client().get_json<Json>("/api/issues?fields=id");

  EXPECT_EQ(got, Json::array({1, 2}));
  auto sent = tracker.requests("GET", "/api/issues");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_GE(sent[1].received - sent[0].received, 200ms);
  EXPECT_GE(sent[2].received - sent[1].received, 800ms);
  EXPECT_LT(sent[2].received - sent[0].received, 2s);
  // Only "velmora_client::client" is enabled (SetUp), so the lines prove the target.
  ASSERT_EQ(g_log_lines.size(), 2u);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto line = nlohmann::json::parse(g_log_lines[static_cast<std::size_t>(attempt - 1)]);
    EXPECT_EQ(line["level"], "DEBUG");
    EXPECT_EQ(line["fields"]["message"], "retrying GET");
    EXPECT_EQ(line["fields"]["url"], tracker.base_url() + "/api/issues?fields=id");
    EXPECT_EQ(line["fields"]["attempt"], attempt);
  }
}

TEST_F(ClientTest, GetGivesUpAfterThreeServerErrorsWithTheLastBody) {
  tracker.script("GET", "/api/issues",
                 {HttpResponse::text(503, "first"), HttpResponse::text(502, "second"),
                  HttpResponse::text(503, "third")});

  auto e = client_error_of([&] { client().get_json<Json>("/api/issues"); });

  EXPECT_EQ(e.kind, Kind::Status);
  EXPECT_EQ(e.status, 503);
  EXPECT_EQ(e.body, "third");
  EXPECT_EQ(e.url, tracker.base_url() + "/api/issues");
  EXPECT_STREQ(e.what(), ("HTTP 503 from " + tracker.base_url() + "/api/issues: third").c_str());
  EXPECT_EQ(tracker.requests().size(), 3u);
}

TEST_F(ClientTest, LastFailureWinsAcrossRetries) {
  // Each answer ends its connection: libcurl resends a GET once, silently,
  // when a reused keep-alive connection dies without an answer.
  auto server_error = HttpResponse::text(500, "a");
  server_error.close = true;
  tracker.script("GET", "/api/x", {server_error, HttpResponse::dropped(), HttpResponse::dropped()});
  auto e = client_error_of([&] { client().get_json<Json>("/api/x"); });
  EXPECT_EQ(e.kind, Kind::Transport);
  EXPECT_EQ(tracker.requests().size(), 3u);
}

TEST_F(ClientTest, FailuresThatAreNotRetriedSendExactlyOneRequest) {
  struct Case {
    const char* name;
    std::function<void(const Client&)> call;
    HttpResponse answer;
    Kind kind;
    std::uint16_t status;
  };
  const std::vector<Case> cases = {
      {"GET 404", [](const Client& c) { c.get_json<Json>("/api/r"); }, HttpResponse::text(404, "nope"),
       Kind::Status, 404},
      {"GET 401", [](const Client& c) { c.get_with_retry(c.base_url() + "/api/r", "*/*"); },
       HttpResponse::text(401, "who"), Kind::Status, 401},
      {"POST 503", [](const Client& c) { c.post_json<Json>("/api/r", Json::object()); },
       HttpResponse::text(503, "busy"), Kind::Status, 503},
      {"POST dropped", [](const Client& c) { c.post_ignore("/api/r", Json::object()); },
       HttpResponse::dropped(), Kind::Transport, 0},
      {"DELETE 500", [](const Client& c) { c.delete_ignore("/api/r"); }, HttpResponse::text(500, "boom"),
       Kind::Status, 500},
      {"GET truncated 200", [](const Client& c) { c.get_json<Json>("/api/r"); },
       HttpResponse::json(200, Json::array({1, 2, 3})).truncated(3), Kind::Transport, 0},
      {"POST truncated 200", [](const Client& c) { c.post_ignore("/api/r", Json::object()); },
       HttpResponse::json(200, Json::array({1, 2, 3})).truncated(3), Kind::Transport, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tracker.clear_requests();
    // One scripted answer: a second request would get 404 and be counted.
    tracker.script("*", "/api/r", {c.answer});
    auto start = std::chrono::steady_clock::now();
    auto e = client_error_of([&] { c.call(client()); });
    EXPECT_EQ(e.kind, c.kind) << e.what();
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(tracker.requests().size(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 150ms);  // no retry wait
  }
}

// A list that breaks off mid-transfer fails a lookup as it fails the read
// of the whole list: a transport error in the same words, after the same
// tries, wherever the list broke and whatever of it was handed on.
TEST_F(ClientTest, AListThatBreaksOffFailsALookupAsItFailsTheWholeRead) {
  const std::string list = R"([{"id":"1","name":"one"}, {"id":"2","name":"two"}])";
  auto cut = [&](std::size_t sent) {
    return HttpResponse::bytes(200, list, "application/json").truncated(sent);
  };
  struct Case {
    const char* name;
    std::vector<HttpResponse> answers;
  };
  const std::vector<Case> cases = {
      {"inside an element", {cut(10)}},
      {"between elements", {cut(26)}},
      {"after a server error", {HttpResponse::text(503, "busy"), cut(30)}},
      {"reset inside an element", {HttpResponse::bytes(200, list, "application/json").reset_after(33)}},
  };
  struct Reading final : velmora_client::http::ElementSink {
    int rows = 0;
    void begin() override {}
    void element(std::string_view text) override {
      (void)velmora::codec::decode<Json>(text);
      ++rows;
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tracker.clear_requests();
    tracker.script("GET", "/api/list", c.answers);
    Reading rows;
    const auto lookup = client_error_of([&] { client().get_rows("/api/list", rows); });
    const std::size_t lookup_requests = tracker.requests().size();
    tracker.clear_requests();
    tracker.script("GET", "/api/list", c.answers);
    const auto whole = client_error_of([&] { client().get_json<std::vector<Json>>("/api/list"); });
    EXPECT_EQ(whole.kind, Kind::Transport);
    EXPECT_EQ(lookup.kind, whole.kind);
    EXPECT_STREQ(lookup.what(), whole.what());
    EXPECT_EQ(lookup_requests, tracker.requests().size());
    EXPECT_EQ(lookup_requests, c.answers.size());
  }
}

TEST_F(ClientTest, RefusedConnectionIsTransportError) {
  // A bound socket that does not listen refuses connections.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  auto e = client_error_of([&] { Client(base, "t").post_ignore("/api/x", Json::object()); });
  ::close(fd);

  EXPECT_EQ(e.kind, Kind::Transport);
  EXPECT_THAT(e.what(), ::testing::StartsWith("transport error to " + base + "/api/x: "));
  // Nothing went out, so nothing can have been changed.
  EXPECT_THAT(e.what(), ::testing::Not(::testing::HasSubstr("may have been applied")));
  ASSERT_TRUE(e.cause());
  // The cause is nested, so the report shows it under "Caused by:".
  EXPECT_THAT(velmora::format_error_report(e), ::testing::HasSubstr("\n\nCaused by:\n    "));
}

// A URL too long for the transport (9 MB of escapes) is refused by it; the
// error shows the URL's start only, with how much was left out.
TEST_F(ClientTest, ATransportErrorShowsOnlyTheStartOfItsUrl) {
  const std::string path = "/api/issues/" + velmora::text::percent_encode(std::string(3'000'000, ' '));
  auto e = client_error_of([&] { client().get_json<Json>(path); });
  EXPECT_EQ(e.kind, Kind::Transport);
  const std::string url = tracker.base_url() + path;
  const std::string shown = url.substr(0, velmora_client::client::kShownUrlLimit);
  EXPECT_THAT(e.what(), ::testing::StartsWith("transport error to " + shown + "\u2026 (" +
                                              std::to_string(url.size() - shown.size()) + " more bytes): "));
  EXPECT_LT(std::string_view(e.what()).size(), 1024u);
  EXPECT_LT(e.debug_string().size(), 1024u);
}

TEST_F(ClientTest, EmptySuccessBodyPassesPostIgnoreButNotPostJson) {
  tracker.script("POST", "/api/c", {HttpResponse::empty(204), HttpResponse::empty(204)});
  EXPECT_NO_THROW(client().post_ignore("/api/c", Json::object()));

  auto e = client_error_of([&] { client().post_json<Json>("/api/c", Json::object()); });
  EXPECT_EQ(e.kind, Kind::Decode);
  EXPECT_THAT(e.what(), ::testing::StartsWith("decode response from " + tracker.base_url() + "/api/c: "));
  EXPECT_EQ(velmora::error_chain(e).size(), 2u);

  tracker.script("DELETE", "/api/c", {HttpResponse::html(200, "<html>gone</html>")});
  EXPECT_NO_THROW(client().delete_ignore("/api/c"));
}

TEST_F(ClientTest, JsonFollowedByOtherTextIsDecodeError) {
  tracker.script("GET", "/api/l", {HttpResponse::text(200, "[1,2] trailing", "application/json")});
  auto e = client_error_of([&] { client().get_json<Json>("/api/l"); });
  EXPECT_EQ(e.kind, Kind::Decode);
  EXPECT_TRUE(velmora::find_in_chain<velmora::codec::DecodeError>(e) != nullptr);
  EXPECT_EQ(tracker.requests().size(), 1u);
}

// A 200 that is no JSON at all names what came instead (the tracker's web UI
// or a proxy at a wrong URL); broken JSON keeps the decoder's position.
TEST_F(ClientTest, AnAnswerThatIsNoJsonIsNamedPlainly) {
  const std::string server = "the server at " + tracker.origin() + " answered with ";
  const struct {
    HttpResponse answer;
    std::string cause;
  } cases[] = {
      {HttpResponse::html(200, "<!DOCTYPE html><html>Sign in</html>"),
       server + "an HTML page instead of JSON (is the URL the tracker's?)"},
      {HttpResponse::text(200, "\n<head></head>", "text/html; charset=UTF-8"),
       server + "an HTML page instead of JSON (is the URL the tracker's?)"},
      {HttpResponse::text(200, "all good"),
       server + "something other than JSON (expected value at line 1 column 1; is the URL the tracker's?)"},
      {HttpResponse::text(200, " \r\n", "application/json"), server + "an empty body instead of JSON"},
      {HttpResponse::text(200, "{\"a\":", "text/html"), "EOF while parsing a value at line 1 column 5"},
      {HttpResponse::text(200, "nope", "application/json"), "expected ident at line 1 column 1"},
  };
  for (const auto& c : cases) {
    tracker.script("GET", "/api/d", {c.answer});
    auto e = client_error_of([&] { client().get_json<Json>("/api/d"); });
    EXPECT_EQ(e.kind, Kind::Decode);
    EXPECT_EQ(e.what(), "decode response from " + tracker.base_url() + "/api/d: " + c.cause);
    EXPECT_TRUE(velmora::find_in_chain<velmora::codec::DecodeError>(e) != nullptr);
  }
  // A change's answer has no type to go by: the page itself tells.
  tracker.script("POST", "/api/c", {HttpResponse::html(200, "<html><body>Sign in</body></html>")});
  auto e = client_error_of([&] { client().post_json<Json>("/api/c", Json::object()); });
  EXPECT_THAT(e.what(),
              ::testing::EndsWith(server + "an HTML page instead of JSON (is the URL the tracker's?)"));
}

TEST_F(ClientTest, FailureTextIsLossyUtf8AndMayBeEmpty) {
  tracker.script("GET", "/api/f", {HttpResponse::text(400, "bad \xFF\xFE end"), HttpResponse::empty(404)});
  auto bad = client_error_of([&] { client().get_json<Json>("/api/f"); });
  EXPECT_EQ(bad.body, "bad \xEF\xBF\xBD\xEF\xBF\xBD end");

  auto empty = client_error_of([&] { client().get_json<Json>("/api/f"); });
  EXPECT_STREQ(empty.what(), ("HTTP 404 from " + tracker.base_url() + "/api/f: ").c_str());
}

TEST_F(ClientTest, ErrorMessagesQuoteOnlyTheStartOfALongBody) {
  // 2047 letters, a two-byte character across the 2 KB mark, 1000 more.
  const std::string body = std::string(2047, 'a') + "\u00e9" + std::string(1000, 'b');
  tracker.script("GET", "/api/page", {HttpResponse::html(400, body)});
  auto e = client_error_of([&] { client().get_json<Json>("/api/page"); });
  // Kept only as far as the quote needs: its bytes and the one after them.
  EXPECT_EQ(e.body, body.substr(0, velmora_client::client::kQuotedBodyKept));
  EXPECT_EQ(std::string(e.what()), "HTTP 400 from " + tracker.base_url() +
                                       "/api/page: " + std::string(2047, 'a') + "\u2026 (1002 more bytes)");
}

// An error body cut as it arrived (a tool call's answers past what it
// takes whole) is quoted by the same start, and its count is every byte the
// tracker sent past that start: what the cut on arrival took too. The log
// line's shorter quote counts the same way.
TEST_F(ClientTest, AQuotedBodyCutAsItArrivedCountsEveryByteSent) {
  using velmora_client::client::kLoggedBodyLimit;
  using velmora_client::client::kQuotedBodyLimit;
  struct Case {
    bool change;
    std::size_t bytes;
  };
  for (const Case c : {Case{false, 20'000}, Case{false, 3'000'000}, Case{true, 300'000}}) {
    SCOPED_TRACE(c.bytes);
    std::string body = R"({"error":"invalid","error_description":")";
    body.resize(c.bytes - 2, 'd');
    body += "\"}";
    tracker.script(c.change ? "POST" : "GET", "/api/e", {HttpResponse::text(400, body, "application/json")});
    // Answers are taken whole up to 8 KiB; past it a text keeps 64 bytes.
    const velmora_client::client::ClippedAnswers clipped(8 * 1024, 64, 1 << 20, 1 << 16, 1024, 0);
    auto e = client_error_of([&] {
      if (c.change) {
        client().post_ignore("/api/e", Json::object());
      } else {
        client().get_json<Json>("/api/e");
      }
    });
    EXPECT_LT(e.body.size(), 9 * 1024u) << "cut as it arrived";
    const std::string from = "HTTP 400 from " + tracker.base_url() + "/api/e: ";
    EXPECT_EQ(e.what(),
              from + body.substr(0, kQuotedBodyLimit) + velmora::text::left_out(c.bytes - kQuotedBodyLimit));
    EXPECT_EQ(e.logged(),
              from + body.substr(0, kLoggedBodyLimit) + velmora::text::left_out(c.bytes - kLoggedBodyLimit));
  }
}

// A quoted error is the tracker's own text: white space and all, with no
// note of ours, and "… (N more bytes)" only for the N bytes it sent past
// the quote, counted in its bytes (an invalid byte shown as U+FFFD is one
// byte sent). So it reads the same from the command line, in a tool call,
// and in a tool call that has read past what it takes whole (whose JSON
// answers lose their white space and their long texts as they arrive).
TEST_F(ClientTest, AQuotedErrorIsTheTrackersOwnText) {
  using velmora::text::left_out;
  using velmora_client::client::ClippedAnswers;
  const std::string words = "Access denied: not on the allowlist, sorry [see docs]";
  std::string long_text;
  while (long_text.size() < 5000) long_text += words + "\n";
  long_text.resize(5000);
  const std::string invalid = "\xFF" + std::string(2999, 'x');
  struct Case {
    const char* name;
    HttpResponse answer;
    bool change;
    std::string quote;
    std::string logged_quote;
  };
  const std::vector<Case> cases = {
      {"a list", HttpResponse::text(400, "[ 1, 2, 3 ]", "application/json"), false, "[ 1, 2, 3 ]",
       "[ 1, 2, 3 ]"},
      {"an object with a list",
       HttpResponse::text(400, R"({"error":"invalid_request","details":["a", "b"]})", "application/json"),
       true, R"({"error":"invalid_request","details":["a", "b"]})",
       R"({"error":"invalid_request","details":["a", "b"]})"},
      {"a text", HttpResponse::text(403, words), false, words, words},
      {"a text past the quote", HttpResponse::text(400, long_text), true,
       long_text.substr(0, 2048) + left_out(5000 - 2048), long_text.substr(0, 256) + left_out(5000 - 256)},
      {"an invalid byte", HttpResponse::text(400, invalid), false,
       "\uFFFD" + invalid.substr(1, 2047) + left_out(3000 - 2048),
       "\uFFFD" + invalid.substr(1, 255) + left_out(3000 - 256)},
  };
  enum class Scope { none, tool_call, past_uncut };
  for (const auto scope : {Scope::none, Scope::tool_call, Scope::past_uncut}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}, scope {}", c.name, static_cast<int>(scope)));
      // A tool call's scope keeps texts to 8 bytes past what it takes whole.
      std::optional<ClippedAnswers> clipped;
      if (scope != Scope::none)
        clipped.emplace(scope == Scope::past_uncut ? 16 : 1 << 20, 8, 1 << 20, 1 << 16, 1024, 0);
      if (scope == Scope::past_uncut) {
        tracker.script("GET", "/api/read", {HttpResponse::json(200, Json{{"first", std::string(32, 'r')}})});
        client().get_json<Json>("/api/read");
      }
      // A read is also sent as a lookup sends it, row by row.
      for (const bool rows : c.change ? std::vector<bool>{false} : std::vector<bool>{false, true}) {
        SCOPED_TRACE(rows ? "read row by row" : "read whole");
        tracker.script(c.change ? "POST" : "GET", "/api/e", {c.answer});
        auto e = client_error_of([&] {
          if (c.change) {
            client().post_ignore("/api/e", Json::object());
          } else if (rows) {
            struct Ignored final : velmora_client::http::ElementSink {
              void begin() override {}
              void element(std::string_view) override {}
            } ignored;
            client().get_rows("/api/e", ignored);
          } else {
            client().get_json<Json>("/api/e");
          }
        });
        const std::string from = fmt::format("HTTP {} from {}/api/e: ", c.answer.status, tracker.base_url());
        EXPECT_EQ(e.what(), from + c.quote);
        EXPECT_EQ(e.logged(), from + c.logged_quote);
      }
    }
  }
}

TEST_F(ClientTest, TokenWithLineBreakSendsNothing) {
  Client c(tracker.base_url(), "secret\r\nX-Evil: 1");
  auto get = client_error_of([&] { c.get_json<Json>("/api/x"); });
  auto post = client_error_of([&] { c.post_ignore("/api/x", Json::object()); });

  EXPECT_EQ(get.kind, Kind::Transport);
  EXPECT_EQ(post.kind, Kind::Transport);
  EXPECT_THAT(get.what(), ::testing::Not(::testing::HasSubstr("secret")));
  EXPECT_TRUE(tracker.requests().empty());
  EXPECT_EQ(g_log_lines.size(), 2u);  // the GET still made its three attempts
}

TEST_F(ClientTest, SendsBearerAndAcceptAndCompactJsonAndNothingElse) {
  tracker.route("POST", "/api/issues",
                [](const auto& r) { return HttpResponse::json(200, Json::parse(r.body)); });
  Json body;
  body["summary"] = "Fix it";
  body["project"] = {{"id", "0-1"}};
  body["a"] = 1;

  auto echoed = client().post_json<Json>("/api/issues?fields=id", body);

  EXPECT_EQ(echoed.dump(), body.dump());
  auto sent = tracker.requests("POST", "/api/issues").at(0);
  EXPECT_EQ(sent.target, "/youtrack/api/issues?fields=id");
  EXPECT_EQ(sent.body, R"({"summary":"Fix it","project":{"id":"0-1"},"a":1})");
  std::vector<std::string> names;
  for (const auto& [name, value] : sent.headers) names.push_back(name);
  EXPECT_THAT(names,
              ::testing::ElementsAre("Host", "Authorization", "Accept", "Content-Type", "Content-Length"));
  EXPECT_EQ(sent.header("Authorization"), "Bearer test-token");
  EXPECT_EQ(sent.header("Accept"), "application/json");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
}

TEST_F(ClientTest, CapturesOnlyPrintableContentType) {
  struct Case {
    std::optional<std::string> header;  // nullopt: no Content-Type
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"application/pdf; charset=binary", "application/pdf; charset=binary"},
      {"text/plain;\tq=1", "text/plain;\tq=1"},
      {"image/p\xC3\xA9g", std::nullopt},
      {"", ""},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("<none>"));
    HttpResponse answer;
    answer.body = "bytes";
    if (c.header) answer.with_header("Content-Type", *c.header);
    tracker.script("GET", "/api/ct", {answer});
    auto got = client().get_with_retry(tracker.base_url() + "/api/ct", "*/*");
    EXPECT_EQ(got.body, "bytes");
    EXPECT_EQ(got.content_type, c.expected);
  }
}

TEST_F(ClientTest, BaseUrlLosesTrailingSlashes) {
  tracker.route("GET", "/api/users/me",
                [](const auto&) { return HttpResponse::json(200, {{"login", "me"}}); });
  Client c(tracker.base_url() + "///", tracker.token());

  EXPECT_EQ(c.base_url(), tracker.base_url());
  EXPECT_EQ(c.get_json<Json>("/api/users/me")["login"], "me");
  EXPECT_EQ(tracker.requests().at(0).target, "/youtrack/api/users/me");

  Client only_slashes("///", "t");
  EXPECT_EQ(only_slashes.base_url(), "");
  auto e = client_error_of([&] { only_slashes.delete_ignore("/api/x"); });
  EXPECT_EQ(e.kind, Kind::Transport);
  EXPECT_EQ(e.url, "/api/x");
}

TEST_F(ClientTest, TokenNeverLeavesTheTrackerOrigin) {
  HttpServer other;
  other.route("GET", "/blob/{id}", [](const auto& r) {
    return HttpResponse::bytes(200, "blob " + r.params.at("id"), "application/octet-stream");
  });
  tracker.route("GET", "/api/files/{id}",
                [](const auto&) { return HttpResponse::bytes(200, "file", "text/plain"); });
  tracker.route("GET", "/api/away",
                [&](const auto&) { return HttpResponse::redirect(302, other.origin() + "/blob/9"); });
  tracker.route("GET", "/api/home",
                [](const auto&) { return HttpResponse::redirect(307, "/youtrack/files/3"); });
  tracker.route("GET", "/files/{id}",
                [](const auto&) { return HttpResponse::bytes(200, "moved", "text/plain"); });
  auto c = client();

  // A relative link stays on the tracker and carries the token.
  auto own = c.download("api/files/7");
  EXPECT_EQ(own.url, tracker.base_url() + "/api/files/7");
  EXPECT_EQ(own.bytes, "file");
  auto own_sent = tracker.requests().back();
  EXPECT_EQ(own_sent.header("Authorization"), "Bearer test-token");
  EXPECT_EQ(own_sent.header("Accept"), "*/*");

  // A link on another origin goes there without it.
  auto foreign = c.download(other.origin() + "/blob/1");
  EXPECT_EQ(foreign.bytes, "blob 1");
  EXPECT_EQ(foreign.content_type, "application/octet-stream");

  // Redirects are followed, to another origin or back home, without it.
  EXPECT_EQ(c.get_with_retry(tracker.base_url() + "/api/away", "*/*").body, "blob 9");
  EXPECT_EQ(c.get_with_retry(tracker.base_url() + "/api/home", "*/*").body, "moved");

  ASSERT_EQ(other.requests().size(), 2u);
  for (const auto& r : other.requests()) EXPECT_FALSE(r.header("Authorization")) << r.target;
  auto home = tracker.requests("GET", "/files/3");
  ASSERT_EQ(home.size(), 1u);
  EXPECT_FALSE(home[0].header("Authorization"));
  EXPECT_EQ(tracker.requests("GET", "/api/away").at(0).header("Authorization"), "Bearer test-token");
}

TEST_F(ClientTest, RedirectLoopsAndOtherSchemesFail) {
  tracker.route("*", "/loop", [](const auto&) { return HttpResponse::redirect(302, "/youtrack/loop"); });
  tracker.route("*", "/ftp", [](const auto&) { return HttpResponse::redirect(302, "ftp://127.0.0.1/x"); });
  // A read follows redirects (three attempts, as for any transport failure).
  auto loop = client_error_of([&] { client().get_json<Json>("/loop"); });
  EXPECT_EQ(loop.kind, Kind::Transport);
  EXPECT_THAT(loop.what(), ::testing::HasSubstr("too many redirects"));
  auto ftp = client_error_of([&] { client().get_json<Json>("/ftp"); });
  EXPECT_EQ(ftp.kind, Kind::Transport);
  EXPECT_EQ(tracker.requests("GET", "/ftp").size(), 3u);
}

TEST_F(ClientTest, ChangesAreNeverRedirected) {
  HttpServer other;
  other.route("*", "/take", [](const auto&) { return HttpResponse::json(200, Json::object()); });
  const std::string elsewhere = other.origin() + "/take";
  const std::string with_password = "http://bob:pw@" + elsewhere.substr(std::string("http://").size());
  struct Case {
    const char* name;
    int status;
    std::string location;
    std::function<void(const Client&)> call;
  };
  const MultipartFile file{"bytes", "a.txt", "text/plain"};
  const std::vector<Case> cases = {
      {"POST 302", 302, elsewhere,
       [](const Client& c) { c.post_json<Json>("/api/r", Json{{"text", "hi"}}); }},
      {"POST 303", 303, elsewhere, [](const Client& c) { c.post_ignore("/api/r", Json::object()); }},
      {"POST 307", 307, elsewhere, [](const Client& c) { c.post_ignore("/api/r", Json::object()); }},
      {"POST 301 home", 301, "/youtrack/api/r2",
       [](const Client& c) { c.post_ignore("/api/r", Json::object()); }},
      {"DELETE 308", 308, elsewhere, [](const Client& c) { c.delete_ignore("/api/r"); }},
      {"DELETE 302", 302, with_password, [](const Client& c) { c.delete_ignore("/api/r"); }},
      {"upload 307", 307, elsewhere, [&](const Client& c) { c.post_multipart_json<Json>("/api/r", file); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tracker.clear_requests();
    auto answer = HttpResponse::redirect(c.status, c.location);
    answer.body = "moved";
    tracker.script("*", "/api/r", {answer});
    auto e = client_error_of([&] { c.call(client()); });
    EXPECT_EQ(e.kind, Kind::Status);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.body, "moved");
    const std::string shown = c.location == with_password
                                  ? "http://***@" + elsewhere.substr(std::string("http://").size())
                              : c.location.front() == '/' ? tracker.origin() + c.location
                                                          : c.location;
    EXPECT_EQ(std::string(e.what()), "HTTP " + std::to_string(c.status) + " from " + tracker.base_url() +
                                         "/api/r: redirected to " + shown +
                                         "; the redirect of a change is not followed");
    EXPECT_EQ(tracker.requests().size(), 1u);
  }
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(ClientTest, AChangeLeftWithoutAnAnswerMayHaveBeenApplied) {
  Timeouts quick;
  quick.request = 300ms;
  Client c(tracker.base_url(), tracker.token(), quick);
  tracker.script("POST", "/api/slow", {HttpResponse::json(200, Json::object()).after(5s)});
  tracker.script("DELETE", "/api/slow", {HttpResponse::dropped()});
  for (auto call : std::vector<std::function<void()>>{[&] { c.post_ignore("/api/slow", Json::object()); },
                                                      [&] { c.delete_ignore("/api/slow"); }}) {
    auto e = client_error_of(call);
    EXPECT_EQ(e.kind, Kind::Transport);
    EXPECT_THAT(e.what(),
                ::testing::HasSubstr("; the request was sent, so the change may have been applied"));
  }
}

TEST_F(ClientTest, AttachmentTransfersAreNotCutByTheRequestLimit) {
  Timeouts quick;
  quick.request = 300ms;
  quick.transfer_stall = 2s;
  Client c(tracker.base_url(), tracker.token(), quick);
  HttpResponse slow = HttpResponse::bytes(200, R"({"id":"8-1","name":"a.txt"})", "application/json");
  slow.pace_bytes = 4;
  slow.pace_interval = 80ms;  // about 0.6 s in all

  tracker.script("GET", "/api/files/1", {slow});
  EXPECT_EQ(c.download("/api/files/1").bytes, slow.body);

  tracker.script("POST", "/api/issues/{id}/attachments", {slow});
  auto created =
      c.post_multipart_json<Json>("/api/issues/I-1/attachments?fields=id,name",
                                  MultipartFile{std::string("hello\r\n--x\0y", 12), "a b.txt", "text/plain"});
  EXPECT_EQ(created["id"], "8-1");
  auto upload = tracker.requests("POST", "/api/issues/I-1/attachments").at(0);
  EXPECT_EQ(upload.header("Authorization"), "Bearer test-token");
  auto parts = velmora::testing::parse_multipart(upload.header("Content-Type").value_or(""), upload.body);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ((*parts)[0].name, "file");
  EXPECT_EQ((*parts)[0].file_name, "a b.txt");
  EXPECT_EQ((*parts)[0].content_type, "text/plain");
  EXPECT_EQ((*parts)[0].data, std::string("hello\r\n--x\0y", 12));

  // The same slow answer to an API request hits the whole-request limit.
  tracker.script("POST", "/api/slow", {slow});
  EXPECT_EQ(client_error_of([&] { c.post_ignore("/api/slow", Json::object()); }).kind, Kind::Transport);
}

TEST_F(ClientTest, UrlsInMessagesHideUserAndPassword) {
  auto base = "http://alice:s3cret@127.0.0.1:" + std::to_string(tracker.server().port()) + "/youtrack";
  tracker.script("GET", "/api/x", {HttpResponse::text(404, "no")});
  auto e = client_error_of([&] { Client(base, "t").get_json<Json>("/api/x"); });
  EXPECT_EQ(e.url, base + "/api/x");
  EXPECT_THAT(e.what(), ::testing::HasSubstr("http://***@127.0.0.1:"));
  EXPECT_THAT(e.what(), ::testing::Not(::testing::HasSubstr("s3cret")));
  EXPECT_THAT(e.debug_string(), ::testing::Not(::testing::HasSubstr("s3cret")));
}

TEST_F(ClientTest, ConcurrentRequestsOnOneClient) {
  tracker.route("GET", "/api/n/{n}",
                [](const auto& r) { return HttpResponse::json(200, Json(r.params.at("n"))); });
  auto c = client();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        auto n = std::to_string(t * 100 + i);
        if (c.get_json<Json>("/api/n/" + n) == Json(n)) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 160);
}

// Per-user clients of the HTTP service: each acts with its own token, all of
// them reuse the open connections of the client they came from.
TEST_F(ClientTest, ClientsWithAnotherTokenShareConnectionsNotTokens) {
  FakeTracker::Options open{"/youtrack"};
  open.check_token = false;
  FakeTracker tracker{open};
  tracker.route("GET", "/api/who", [](const auto& r) {
    return HttpResponse::json(200, Json(r.header("Authorization").value_or("")));
  });
  Client first(tracker.base_url(), tracker.token());
  EXPECT_EQ(first.get_json<Json>("/api/who"), Json("Bearer " + tracker.token()));
  for (const char* token : {"alice", "bob", "alice"}) {
    auto other = first.with_token(token);
    EXPECT_EQ(other.base_url(), first.base_url());
    EXPECT_EQ(other.get_json<Json>("/api/who"), Json(std::string("Bearer ") + token));
  }
  EXPECT_EQ(first.get_json<Json>("/api/who"), Json("Bearer " + tracker.token()));
  auto requests = tracker.requests("GET", "/api/who");
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& r : requests) EXPECT_EQ(r.connection, requests.front().connection);
}

}  // namespace

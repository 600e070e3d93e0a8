// `vel mcp serve` given texts at the bounds its tools publish: a call with a
// text at its bound, written in the characters that take most bytes, is
// carried through the body limit, the ledger and the tracker and answered
// with its result, the text arriving whole; one character more is refused
// before anything is sent. A crowd of users each sending calls at a text's
// bound stays within the bound the service prints at start-up, and every
// change the tracker received is answered.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "e2e/mcp_front_door_fixture.hpp"
#include "support/http_client.hpp"
#include "support/raw_connection.hpp"

namespace {

using Json = nlohmann::ordered_json;
using velmora::testing::RawConnection;
using velmora::testing::scaled;
using velmora::testing::TrackerState;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1024 * 1024;
// The bounds a client is told: a long text's (a comment's), and the file
// an upload's Base64 carries.
constexpr std::size_t kLongText = 2'097'152;
constexpr std::size_t kUploadBytes = 26'214'400;
// Four bytes of UTF-8, twelve as the JSON escape of a surrogate pair.
constexpr std::string_view kWidest = "\U0001F600";

// `marker`, then `kWidest` up to `characters` characters in all.
std::string widest_text(const std::string& marker, std::size_t characters) {
  std::string out = marker;
  out.reserve(marker.size() + (characters - marker.size()) * kWidest.size());
  for (std::size_t i = marker.size(); i < characters; ++i) out += kWidest;
  return out;
}

// A message as a client that escapes every character past ASCII writes it.
std::string escaped(const Json& message) {
  return message.dump(-1, ' ', true);
}

struct McpFairBoundsTexts : velmora::testing::McpFrontDoor {
  // An /mcp POST whose body is `body` as it stands.
  velmora::testing::ClientRequest post_text(const std::string& bearer, const std::string& session,
                                            std::string body) const {
    auto request = post(bearer, Json(nullptr), session);
    request.body = std::move(body);
    return request;
  }
};

// Each text argument of each tool at its bound, in U+1F600 written as
// escapes (the longest message a client may send of it), through one
// service: answered with the tool's normal result, the text whole at the
// tracker and, where the result carries it, whole in the result. One
// character more gets invalid params naming the argument and its bound,
// and the tracker hears nothing; so does a Base64 content holding a
// character outside Base64's alphabet.
TEST_F(McpFairBoundsTexts, EachTextAtItsBoundIsAnsweredAndOneMoreIsRefused) {
  const auto [issue, article] = tracker.with_state([](TrackerState& s) {
    const std::string project = s.add_project("DEMO", "Demo");
    return std::pair{s.add_issue("DEMO", "Target", "Plain"), s.add_article(project, "Runbook", "Plain")};
  });
  struct Case {
    const char* tool;
    const char* key;
    std::size_t bound;
    Json others;
  };
  const Case cases[] = {
      {"create_issue", "summary", 65'536, {{"project_short_name", "DEMO"}}},
      {"create_issue", "description", 2'097'152, {{"project_short_name", "DEMO"}, {"summary", "s"}}},
      {"update_issue", "summary", 65'536, {{"issue_id", issue}}},
      {"update_issue", "description", 2'097'152, {{"issue_id", issue}}},
      {"add_comment", "text", 2'097'152, {{"issue_id", issue}}},
      {"add_work_item", "description", 2'097'152, {{"issue_id", issue}, {"minutes", 30}}},
      {"create_article", "summary", 65'536, {{"project_short_name", "DEMO"}}},
      {"create_article", "content", 2'097'152, {{"project_short_name", "DEMO"}, {"summary", "s"}}},
      {"update_article", "summary", 65'536, {{"id", article}}},
      {"update_article", "content", 2'097'152, {{"id", article}}},
      {"add_issue_attachment", "content", 34'952'536, {{"issue_id", issue}, {"filename", "upload.bin"}}},
  };
  const std::string bearer = seed("ann", std::string(velmora::testing::kFrontDoorHubToken));
  auto vel = start(serve_options());
  const std::string session = initialize(bearer);
  int id = 10;
  for (const auto& c : cases) {
    const std::string where = fmt::format("{}.{}", c.tool, c.key);
    SCOPED_TRACE(where);
    const bool upload =
        std::string_view(c.key) == "content" && std::string_view(c.tool) == "add_issue_attachment";
    // The file of the largest upload: bytes not all alike, so that each is
    // checked where it lands.
    std::string file;
    if (upload) {
      file.resize(kUploadBytes);
      std::uint32_t x = 7;
      for (auto& byte : file) byte = static_cast<char>((x = x * 1'103'515'245U + 12'345U) >> 24U);
    }
    const std::string at = upload ? velmora::base64::encode(file) : widest_text(where + " ", c.bound);
    ASSERT_EQ(upload ? at.size() : c.bound, c.bound);
    {
      Json arguments = c.others;
      arguments[c.key] = at;
      tracker.clear_requests();
      const auto answer = http_send(post_text(bearer, session, escaped(tool_call(id++, c.tool, arguments))));
      ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 300);
      const auto messages = messages_of(answer);
      ASSERT_EQ(messages.size(), 1u) << answer.body.substr(0, 300);
      const Json& result = messages[0]["result"];
      ASSERT_EQ(result.value("isError", true), false) << answer.body.substr(0, 600);
      // The text arrived whole at the tracker.
      if (upload) {
        const bool stored = tracker.with_state([&](TrackerState& s) {
          return !s.attachments.empty() && s.attachments.back().name == "upload.bin" &&
                 s.attachments.back().bytes == file;
        });
        EXPECT_TRUE(stored) << "the upload did not arrive whole";
      } else {
        const std::string quoted = Json(at).dump(-1, ' ', false);
        bool whole = false;
        for (const auto& request : tracker.requests()) {
          whole = whole || (request.method == "POST" && request.body.find(quoted) != std::string::npos);
        }
        EXPECT_TRUE(whole) << "the text did not arrive whole";
        // A result that carries the text carries all of it: not cut.
        const Json shown = Json::parse(result["content"][0]["text"].get<std::string>());
        const std::string shown_key = std::string_view(c.key) == "text" ? "" : c.key;
        if (!shown_key.empty() && shown.is_object() && shown.contains(shown_key)) {
          EXPECT_TRUE(shown[shown_key] == at) << "the result does not show the whole text";
        }
      }
    }
    {
      Json arguments = c.others;
      arguments[c.key] = upload ? at + "A" : widest_text(where + " ", c.bound + 1);
      const std::size_t bytes = arguments[c.key].get_ref<const std::string&>().size();
      tracker.clear_requests();
      const auto answer = http_send(post_text(bearer, session, escaped(tool_call(id++, c.tool, arguments))));
      ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 300);
      const auto messages = messages_of(answer);
      ASSERT_EQ(messages.size(), 1u) << answer.body.substr(0, 300);
      EXPECT_EQ(messages[0]["error"]["code"], -32602) << answer.body.substr(0, 300);
      EXPECT_EQ(messages[0]["error"]["message"],
                fmt::format("`{}` is longer than {} characters ({} bytes)", c.key, c.bound, bytes));
      EXPECT_TRUE(tracker.requests().empty()) << "a text past its bound reached the tracker";
    }
    if (upload) {
      Json arguments = c.others;
      arguments[c.key] = "aGVsbG8-d29ybGQ=";
      tracker.clear_requests();
      const auto answer = http_send(post(bearer, tool_call(id++, c.tool, arguments), session));
      const auto messages = messages_of(answer);
      ASSERT_EQ(messages.size(), 1u) << answer.body.substr(0, 300);
      EXPECT_EQ(messages[0]["error"]["code"], -32602) << answer.body.substr(0, 300);
      EXPECT_EQ(messages[0]["error"]["message"], "content is not valid base64: Invalid symbol 45, offset 7.");
      EXPECT_TRUE(tracker.requests().empty()) << "a content not in Base64 reached the tracker";
    }
  }
  vel->signal(SIGKILL);
  vel->wait(10s);
}

// The body of a chunked answer, or its body as it stands when it has a
// length.
std::string body_of(const std::string& arrived) {
  const auto end = arrived.find("\r\n\r\n");
  if (end == std::string::npos) return "";
  const std::string head = arrived.substr(0, end);
  std::string rest = arrived.substr(end + 4);
  if (head.find("Transfer-Encoding: chunked") == std::string::npos) return rest;
  std::string body;
  std::size_t at = 0;
  while (at < rest.size()) {
    const auto line_end = rest.find("\r\n", at);
    if (line_end == std::string::npos) break;
    const std::size_t size = std::stoul(rest.substr(at, line_end - at), nullptr, 16);
    if (size == 0) break;
    body += rest.substr(line_end + 2, size);
    at = line_end + 2 + size + 2;
  }
  return body;
}

// Whether an answer has arrived whole: by its length, or by the last chunk
// of an event stream.
bool complete(const std::string& arrived) {
  const auto end = arrived.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  const std::string head = arrived.substr(0, end);
  if (head.find("Transfer-Encoding: chunked") != std::string::npos) return arrived.ends_with("\r\n0\r\n\r\n");
  const auto at = head.find("Content-Length: ");
  return at != std::string::npos && arrived.size() >= end + 4 + std::stoul(head.substr(at + 16));
}

// The last JSON-RPC message of an event stream's body, or null.
Json last_message(const std::string& body) {
  const auto at = body.rfind("data: {");
  if (at == std::string::npos) return nullptr;
  const auto end = body.find('\n', at);
  Json message =
      Json::parse(body.substr(at + 6, end == std::string::npos ? end : end - at - 6), nullptr, false);
  return message.is_discarded() ? Json(nullptr) : message;
}

// Twelve users each send eight comments at their bound, all at once, from
// one polling thread, retrying each call answered busy (or whose body the
// service ended to make room) after a pause. Every call ends answered with
// its result, or said to be carried out naming its comment; each comment
// the tracker received is one of those, received once; and the service's
// peak resident memory stays within the bound it printed at start-up for
// twelve users at work.
TEST_F(McpFairBoundsTexts, ACrowdOfCallsAtATextsBoundStaysWithinThePrintedBound) {
  constexpr std::size_t kUsers = 12;
  constexpr std::size_t kCallsEach = 8;
  constexpr std::size_t kCalls = kUsers * kCallsEach;
  // Bodies the driver writes at once, as clients on their own links would
  // have them arrive: a share that ends a stalled body to make room would
  // otherwise end bodies only because one thread writes them all.
  constexpr std::size_t kWriting = 6;
  const std::string issue =
      tracker.with_state([](TrackerState& s) { return s.add_issue("DEMO", "Target", "Comments come here"); });
  std::vector<std::string> bearers;
  std::vector<std::string> sessions;
  for (std::size_t i = 0; i < kUsers; ++i) {
    const std::string token = "hub-token-of-user-" + std::to_string(i);
    tracker.add_token(token);
    bearers.push_back(seed("user" + std::to_string(i), token));
  }
  auto vel = start(serve_options());
  for (const auto& bearer : bearers) sessions.push_back(initialize(bearer));
  // The crowd's texts are at the bound the service publishes.
  const auto listed = messages_of(http_send(
      post(bearers[0], Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}}, sessions[0])));
  ASSERT_EQ(listed.size(), 1u);
  for (const auto& tool : listed[0]["result"]["tools"]) {
    if (tool["name"] == "add_comment") {
      EXPECT_EQ(tool["inputSchema"]["properties"]["text"]["maxLength"], kLongText);
    }
  }
  // The bound it printed: for no user at work, and what each adds.
  std::smatch printed;
  const std::string log = vel->err();
  ASSERT_TRUE(std::regex_search(log, printed,
                                std::regex(R"(request memory bound bound_mib=(\d+) per_user_mib=(\d+))")))
      << log.substr(0, 2'000);
  const std::size_t bound = (std::stoul(printed[1]) + kUsers * std::stoul(printed[2])) * kMiB;

  // Each call's text starts with its own marker, by which the tracker's
  // comments are told apart.
  struct Call {
    std::size_t user = 0;
    std::string marker;
    std::string request;
    std::optional<RawConnection> connection;
    std::size_t sent = 0;
    std::string arrived;
    Clock::time_point next_try{};   // tried again by then in any case
    Clock::time_point alone_try{};  // or by then, with none of its user's calls under way
    int tries = 0;
    bool writing = false;
    std::optional<Json> outcome;  // the last message, once it is final
  };
  std::vector<Call> calls(kCalls);
  for (std::size_t i = 0; i < kCalls; ++i) {
    Call& call = calls[i];
    call.user = i / kCallsEach;
    call.marker = fmt::format("c{}-{} ", call.user, i % kCallsEach);
    const std::string body = tool_call(static_cast<int>(100 + i), "add_comment",
                                       {{"issue_id", issue}, {"text", widest_text(call.marker, kLongText)}})
                                 .dump(-1, ' ', false);
    call.request =
        mcp_head(bearers[call.user], sessions[call.user], "Content-Length: " + std::to_string(body.size())) +
        body;
  }
  const std::size_t before = velmora::testing::resident_bytes(vel->pid());
  std::ofstream("/proc/" + std::to_string(vel->pid()) + "/clear_refs") << "5";

  std::size_t finished = 0;
  std::size_t writing = 0;
  std::size_t retried = 0;
  std::string scratch(256 * 1024, '\0');
  std::vector<pollfd> polled;
  std::vector<std::size_t> polled_call;
  const auto deadline = Clock::now() + scaled(300s);
  // The calls of each user answered busy, in turn. A call of that user
  // that ends leaves room in the user's part and lets the first of them
  // try again at once. While none of the user's calls is under way, none
  // will make room: they try again after a short pause that grows; and
  // after a long one in any case, should a call's end not have made room.
  // A call tried again before any room was made would only send its
  // megabytes to be refused, taking the machine from the calls the
  // tracker is answering.
  std::vector<std::deque<std::size_t>> waiting(kUsers);
  std::vector<std::size_t> under_way(kUsers, 0);
  // Ends a try: a final answer, or another try later.
  auto end_try = [&](Call& call) {
    if (call.writing) --writing;
    call.writing = false;
    call.connection.reset();
    --under_way[call.user];
    const Json message = last_message(body_of(call.arrived));
    const bool busy = message.is_null() || (message.contains("error") && message["error"]["code"] == -32000);
    if (busy) {
      ++retried;
      ++call.tries;
      call.next_try = Clock::now() + 10s;
      call.alone_try = Clock::now() + 250ms * std::min(call.tries, 8);
      call.arrived.clear();
      call.sent = 0;
      waiting[call.user].push_back(static_cast<std::size_t>(&call - calls.data()));
      return;
    }
    call.outcome = message;
    ++finished;
    for (auto& turn = waiting[call.user]; !turn.empty();) {
      Call& next = calls[turn.front()];
      turn.pop_front();
      // One that tried again meanwhile has its place further on.
      if (next.outcome || next.connection) continue;
      next.next_try = Clock::now();
      break;
    }
  };
  while (finished < kCalls && Clock::now() < deadline) {
    const auto now = Clock::now();
    polled.clear();
    polled_call.clear();
    for (std::size_t i = 0; i < kCalls; ++i) {
      Call& call = calls[i];
      if (call.outcome) continue;
      if (!call.connection) {
        const bool alone = under_way[call.user] == 0 && now >= call.alone_try;
        if ((now < call.next_try && !alone) || writing >= kWriting) continue;
        call.connection.emplace(port);
        ++under_way[call.user];
        const int fd = call.connection->fd();
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        call.writing = true;
        ++writing;
      }
      polled.push_back({call.connection->fd(), static_cast<short>(POLLIN | (call.writing ? POLLOUT : 0)), 0});
      polled_call.push_back(i);
    }
    if (polled.empty() || ::poll(polled.data(), polled.size(), 20) <= 0) {
      if (polled.empty()) std::this_thread::sleep_for(20ms);
      continue;
    }
    for (std::size_t p = 0; p < polled.size(); ++p) {
      Call& call = calls[polled_call[p]];
      const int fd = call.connection->fd();
      if ((polled[p].revents & POLLOUT) != 0 && call.writing) {
        const ssize_t n =
            ::send(fd, call.request.data() + call.sent, call.request.size() - call.sent, MSG_NOSIGNAL);
        if (n > 0) call.sent += static_cast<std::size_t>(n);
        if (call.sent == call.request.size()) {
          call.writing = false;
          --writing;
        }
      }
      if ((polled[p].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t n = ::recv(fd, scratch.data(), scratch.size(), 0);
        if (n > 0) call.arrived.append(scratch.data(), static_cast<std::size_t>(n));
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || complete(call.arrived)) {
          end_try(call);
        }
      }
    }
  }
  const std::size_t peak = velmora::testing::status_bytes(vel->pid(), "VmHWM");
  const std::size_t grown = peak > before ? peak - before : 0;

  // Each call's end, by its marker.
  std::map<std::string, std::string> ends;
  std::size_t results = 0;
  std::size_t carried_out = 0;
  const std::string named = "a comment on issue " + issue;
  for (const auto& call : calls) {
    ASSERT_TRUE(call.outcome.has_value()) << call.marker << "never ended: " << call.arrived.substr(0, 300);
    const Json& outcome = *call.outcome;
    if (outcome.contains("result") && outcome["result"].value("isError", true) == false) {
      ++results;
      ends[call.marker] = "result";
    } else if (outcome.contains("error") &&
               outcome["error"].value("message", "").starts_with("the call was carried out, but ")) {
      ++carried_out;
      EXPECT_NE(outcome["error"]["message"].get<std::string>().find(named), std::string::npos)
          << outcome.dump().substr(0, 300);
      ends[call.marker] = "carried out";
    } else {
      ADD_FAILURE() << call.marker << ": " << outcome.dump().substr(0, 300);
    }
  }
  std::map<std::string, int> received;
  for (const auto& request : tracker.requests("POST", "/api/issues/" + issue + "/comments")) {
    const auto at = request.body.find("\"c");
    ASSERT_NE(at, std::string::npos) << request.body.substr(0, 80);
    const std::string marker = request.body.substr(at + 1, request.body.find(' ', at) - at);
    ++received[marker];
  }
  for (const auto& [marker, times] : received) {
    EXPECT_EQ(times, 1) << marker << " reached the tracker " << times << " times";
    EXPECT_TRUE(ends.contains(marker)) << marker << " reached the tracker and was not answered so";
  }
  EXPECT_EQ(received.size(), results + carried_out);
  std::cerr << kCalls << " calls of " << kLongText << " characters of U+1F600: " << results
            << " answered with their result, " << carried_out << " carried out without it, after " << retried
            << " tries again; peak resident " << peak / kMiB << " MiB, from " << before / kMiB
            << " MiB: grown by " << grown / kMiB << " MiB of the printed " << bound / kMiB << " MiB\n";
  ::testing::Test::RecordProperty("peak_grown_mib", std::to_string(grown / kMiB));
  ::testing::Test::RecordProperty("printed_bound_mib", std::to_string(bound / kMiB));
  if (!velmora::testing::kSanitizedBuild) {
    EXPECT_LE(grown, bound) << "peak resident memory past the printed bound";
  }
  vel->signal(SIGKILL);
  vel->wait(10s);
}

}  // namespace

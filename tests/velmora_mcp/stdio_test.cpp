/*
 * Drives run_stdio_session end to end: tests write newline-delimited JSON-RPC messages to the
 * session's input descriptor and parse every line it writes back. The server is the full catalogue
 * plus two test tools, slow, which sleeps for a given time, and gate, which blocks on the shared
 * g_gate until a test opens it, so a test can keep a worker busy and choose when a call finishes.
 * run_session replays a whole scripted session from a file and returns all output at once, while
 * PipeSession keeps a session running on its own thread so cancellation can be sent mid-call.
 * Every session must begin with initialize and then notifications/initialized.
 */
#include "velmora_mcp/stdio.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "support/temp_dir.hpp"
#include "velmora_mcp/session.hpp"
#include "velmora_mcp/tools/catalogue.hpp"

namespace {

using Json = nlohmann::ordered_json;
using namespace velmora_mcp;
using velmora::testing::TempDir;

// Requests a version the server also supports, so the initialize answer echoes it back; every
// session sends this first.
const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// The body sleeps for ms milliseconds and returns the number as text, so each answer shows which
// call finished.
struct Slow {
  std::uint32_t ms = 0;
  static constexpr std::string_view type_name = "test::Slow";
  static constexpr auto fields() { return std::tuple{tools::args::field("ms", &Slow::ms, "Delay.")}; }
  static constexpr auto log_parts() { return std::tuple{tools::args::log_value("ms", &Slow::ms)}; }
};

std::string slow_body(const tools::ToolContext&, Slow args) {
  std::this_thread::sleep_for(std::chrono::milliseconds(args.ms));
  return std::to_string(args.ms);
}

// A tool call that waits until the test opens the gate.
struct Gate {
  // Guards runs and open; gate_body and PipeSession wait on changed under it.
  std::mutex mutex;
  std::condition_variable changed;
  // Counts entries into gate_body, reset by each PipeSession before its session starts.
  int runs = 0;
  // Once set, every waiting and every later gate call passes straight through.
  bool open = false;
};
Gate g_gate;

struct GateArgs {
  std::optional<std::uint32_t> n;
  static constexpr std::string_view type_name = "test::GateArgs";
  static constexpr auto fields() { return std::tuple{tools::args::field("n", &GateArgs::n, "Unused.")}; }
  static constexpr auto log_parts() { return std::tuple{tools::args::log_value("n", &GateArgs::n)}; }
};

// Counts the run and notifies before waiting, so wait_for_gate_runs can tell the call has really
// started on a worker; then blocks until the gate opens.
std::string gate_body(const tools::ToolContext&, GateArgs) {
  std::unique_lock lock(g_gate.mutex);
  ++g_gate.runs;
  g_gate.changed.notify_all();
  g_gate.changed.wait(lock, [] { return g_gate.open; });
  return "through";
}

// 38 catalogue tools plus slow and gate gives the 40 tools HandshakeListAndCall expects.
std::shared_ptr<const server::VelmoraMcpServer> make_server() {
  auto rows = tools::catalogue();
  rows.push_back(tools::make_tool<Slow>("slow", "Sleeps.", &slow_body));
  rows.push_back(tools::make_tool<GateArgs>("gate", "Waits for the test.", &gate_body));
  return std::make_shared<const server::VelmoraMcpServer>(server::ClientSource::single(nullptr),
                                                          std::move(rows));
}

struct Run {
  std::vector<Json> messages;  // output lines, parsed
  std::string raw;
};

// Runs a session with `input` as its standard input (a file) and collects
// what it writes.
Run run_session(const std::string& input, std::size_t max_line_bytes = StdioOptions{}.max_line_bytes) {
  // The session's exception is held until the output has been read and checked to end with a
  // newline, then rethrown, so handshake-failure tests still get that check. watch_signals is off
  // so the test process's signals stay untouched, and four workers let calls overlap.
  TempDir dir;
  velmora::testing::write_file(dir / "in", input);
  int in = ::open((dir / "in").c_str(), O_RDONLY);
  int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  StdioOptions options;
  options.input_fd = in;
  options.output_fd = out;
  options.watch_signals = false;
  options.workers = 4;
  options.max_line_bytes = max_line_bytes;
  std::exception_ptr failure;
  try {
    run_stdio_session(make_server(), options);
  } catch (...) {
    failure = std::current_exception();
  }
  ::close(in);
  ::close(out);
  Run run;
  run.raw = velmora::testing::read_file(dir / "out");
  std::size_t start = 0;
  // Each output line must be exactly one JSON message; Json::parse throws on anything else.
  for (std::size_t nl; (nl = run.raw.find('\n', start)) != std::string::npos; start = nl + 1) {
    run.messages.push_back(Json::parse(run.raw.substr(start, nl - start)));
  }
  EXPECT_EQ(start, run.raw.size()) << "output ends mid-line";
  if (failure) std::rethrow_exception(failure);
  return run;
}

// Answers from concurrent workers can arrive out of order, so responses are found by id; returns
// null when none matches, and errors with a null id never match.
const Json* by_id(const Run& run, const Json& id) {
  for (const auto& m : run.messages) {
    if (m.contains("id") && m["id"] == id) return &m;
  }
  return nullptr;
}

// Four input lines give three answers, since the initialized notification gets none. get_issue
// without arguments yields an isError tool result, not a JSON-RPC error.
TEST(StdioSession, HandshakeListAndCall) {
  auto run = run_session(
      kInitialize + "\n" + kInitialized + "\n" + R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" + "\n" +
      R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"get_issue"}})" + "\n");
  ASSERT_EQ(run.messages.size(), 3u) << run.raw;
  const Json& init = run.messages[0];
  EXPECT_EQ(init["jsonrpc"], "2.0");
  EXPECT_EQ(init["id"], 1);
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(init["result"]["serverInfo"]["name"], "velmora-mcp");
  const Json* list = by_id(run, 2);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ((*list)["result"]["tools"].size(), 40u);  // the catalogue and the test's own two tools
  const Json* call = by_id(run, "c");
  ASSERT_NE(call, nullptr);
  EXPECT_EQ((*call)["result"], Json::parse(R"({"content":[{"type":"text",
      "text":"failed to deserialize parameters: missing field `issue_id`"}],"isError":true})"));
}

// Twelve lines give ten answers: the cancellation notification, the blank lines and the client
// response get none. The unparseable line and the batch are answered with a null id; an unknown
// method is -32601, a wrong jsonrpc version and a second initialize are -32600, and an unknown
// tool, non-object arguments and a task field are -32602. The last line has no newline and is
// still answered.
TEST(StdioSession, BadMessagesGetErrorsAndTheSessionGoesOn) {
  auto run = run_session(
      kInitialize + "\n" + kInitialized + "\n" + "{not json\n" +  // parse error
      "\n   \n" +                                                 // blank lines
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":9}})"
      "\n"  // no answer
      R"({"jsonrpc":"2.0","id":3,"method":"prompts/list"})"
      "\n"  // unknown method
      R"([{"jsonrpc":"2.0","id":4,"method":"ping"}])"
      "\n"  // batch
      R"({"jsonrpc":"1.0","id":5,"method":"ping"})"
      "\n"  // wrong version
      R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"nope"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"get_issue","arguments":[1]}})"
      "\n"
      R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"get_issue","task":{}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":9,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":10,"result":{}})"
      "\n"                                              // a client response
      R"({"jsonrpc":"2.0","id":11,"method":"ping"})");  // no final newline
  ASSERT_EQ(run.messages.size(), 10u) << run.raw;
  auto error_of = [&](const Json& id) {
    const Json* m = by_id(run, id);
    return m == nullptr ? Json() : (*m)["error"];
  };
  std::multiset<int> anonymous;  // errors for messages without a usable id
  for (const auto& m : run.messages) {
    if (m["id"].is_null()) anonymous.insert(m["error"]["code"].get<int>());
  }
  EXPECT_EQ(anonymous, (std::multiset<int>{-32700, -32600}));  // the bad line, the batch
  EXPECT_EQ(error_of(3)["code"], -32601);
  EXPECT_EQ(error_of(5)["code"], -32600);
  EXPECT_EQ(error_of(6), Json::parse(R"({"code":-32602,"message":"tool not found"})"));
  EXPECT_EQ(error_of(7)["code"], -32602);
  EXPECT_EQ(error_of(8),
            Json::parse(R"({"code":-32602,"message":"Tool does not support task-based invocation"})"));
  EXPECT_EQ(error_of(9)["code"], -32600);
  const Json* ping = by_id(run, 11);
  ASSERT_NE(ping, nullptr);
  EXPECT_EQ((*ping)["result"], Json::object());
}

// 70000 nested arrays exceed what the reader accepts: that line gets a parse error with a null id,
// and the ping after it is still answered.
TEST(StdioSession, ATooDeepMessageIsAParseErrorAndTheSessionGoesOn) {
  const std::string deep = std::string(70000, '[') + std::string(70000, ']');
  auto run = run_session(kInitialize + "\n" + kInitialized + "\n" +
                         R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"x":)" + deep + "}}\n" +
                         R"({"jsonrpc":"2.0","id":3,"method":"ping"})" + "\n");
  ASSERT_EQ(run.messages.size(), 3u) << run.raw.substr(0, 1000);
  EXPECT_EQ(run.messages[1],
            Json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"));
  const Json* ping = by_id(run, 3);
  ASSERT_NE(ping, nullptr);
  EXPECT_EQ((*ping)["result"], Json::object());
}

// A request sent before initialize ends the session by throwing HandshakeError instead of
// answering.
TEST(StdioSession, RequestsBeforeInitializeAreRefused) {
  EXPECT_THROW(run_session(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                           "\n"),
               HandshakeError);
}

// Empty input, a blank line, or only the initialized notification all end while initialize is
// still awaited, so is_initialize_eof is true; input that stops after initialize ends while the
// initialized notification is awaited, and it is false.
TEST(StdioSession, EndOfInputBeforeInitializeIsAHandshakeFailure) {
  for (const std::string& input : std::vector<std::string>{"", "\n", kInitialized + "\n"}) {
    try {
      run_session(input);
      ADD_FAILURE() << "no failure for input " << input;
    } catch (const HandshakeError& e) {
      EXPECT_TRUE(is_initialize_eof(e));
      EXPECT_STREQ(e.what(), "connection closed: initialize request");
    }
  }
  try {
    run_session(kInitialize + "\n");
    ADD_FAILURE() << "no failure without the initialized notification";
  } catch (const HandshakeError& e) {
    EXPECT_FALSE(is_initialize_eof(e));
    EXPECT_STREQ(e.what(), "connection closed: initialized notification");
  }
}

// With four workers the fast call is answered first although sent second, and the session still
// waits for the slow call before returning, so the whole run takes at least 400 ms.
TEST(StdioSession, ASlowCallDoesNotHoldUpTheOthersAndIsAnsweredBeforeTheEnd) {
  auto started = std::chrono::steady_clock::now();
  auto run = run_session(
      kInitialize + "\n" + kInitialized + "\n" +
      R"({"jsonrpc":"2.0","id":"slow","method":"tools/call","params":{"name":"slow","arguments":{"ms":400}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":"fast","method":"tools/call","params":{"name":"slow","arguments":{"ms":0}}})"
      "\n");
  ASSERT_EQ(run.messages.size(), 3u) << run.raw;
  EXPECT_EQ(run.messages[1]["id"], "fast");
  EXPECT_EQ(run.messages[2]["id"], "slow");
  EXPECT_EQ(run.messages[2]["result"]["content"][0]["text"], "400");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));
}

// An id holding é and a newline comes back with é as raw UTF-8 and the newline escaped, keeping
// one message per line; a CRLF line ending is accepted.
TEST(StdioSession, NonAsciiAndEscapesSurviveOneLinePerMessage) {
  auto run = run_session(kInitialize + "\n" + kInitialized + "\n" +
                         R"({"jsonrpc":"2.0","id":"é\n","method":"ping"})"
                         "\r\n");
  ASSERT_EQ(run.messages.size(), 2u) << run.raw;
  EXPECT_EQ(run.messages[1]["id"], "é\n");
  EXPECT_NE(run.raw.find("\"é\\n\""), std::string::npos);
}

TEST(StdioSession, LinesOverTheLimitAreRefusedWithoutStoppingTheSession) {
  constexpr std::size_t kLimit = 256;
  // Builds a ping whose line is exactly size bytes: the head, then padding, then the three closing
  // characters "}}.
  auto ping_of_size = [](const std::string& id, std::size_t size) {
    const std::string head = R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"ping","params":{"pad":")";
    return head + std::string(size - head.size() - 3, 'x') + R"("}})";
  };
  // With a 256-byte limit: "at" (256 bytes) is answered, "over" (257) is refused, a 70000-byte
  // line spanning several reads is refused, "after" is answered, and a 257-byte last line without
  // a line feed is refused. That is six messages with the initialize answer, three of them null-id
  // refusals.
  auto run = run_session(kInitialize + "\n" + kInitialized + "\n" + ping_of_size("at", kLimit) + "\n" +
                             ping_of_size("over", kLimit + 1) + "\n" + std::string(70'000, 'x') +
                             "\n" +  // spans reads
                             R"({"jsonrpc":"2.0","id":"after","method":"ping"})" + "\n" +
                             std::string(kLimit + 1, 'x'),  // the last line, without a line feed
                         kLimit);
  ASSERT_EQ(run.messages.size(), 6u) << run.raw;
  EXPECT_EQ((*by_id(run, "at"))["result"], Json::object());
  EXPECT_EQ((*by_id(run, "after"))["result"], Json::object());
  EXPECT_EQ(by_id(run, "over"), nullptr);
  int refused = 0;
  for (const auto& m : run.messages) {
    if (!m["id"].is_null()) continue;
    ++refused;
    EXPECT_EQ(m["error"], Json::parse(R"({"code":-32600,
        "message":"Invalid Request: a message line may be at most 256 bytes long"})"));
  }
  EXPECT_EQ(refused, 3);
}

// A session on pipes that the test writes to and reads from as it goes.
class PipeSession {
 public:
  // Resets the gate under its mutex before the session thread starts, sends the handshake and
  // consumes the initialize answer, so every test starts with empty output.
  explicit PipeSession(unsigned workers) {
    EXPECT_EQ(::pipe(in_), 0);
    EXPECT_EQ(::pipe(out_), 0);
    {
      std::lock_guard lock(g_gate.mutex);
      g_gate.runs = 0;
      g_gate.open = false;
    }
    StdioOptions options;
    options.input_fd = in_[0];
    options.output_fd = out_[1];
    options.watch_signals = false;
    options.workers = workers;
    session_ = std::thread([this, options] { run_stdio_session(make_server(), options); });
    send(kInitialize);
    send(kInitialized);
    EXPECT_EQ(receive()["id"], 1);
  }
  // Opens the gate first so any blocked gate call can finish and the session can end; closes the
  // input write end unless finish already did, then joins.
  ~PipeSession() {
    open_gate();
    if (in_[1] >= 0) ::close(in_[1]);
    session_.join();
    for (int fd : {in_[0], out_[0], out_[1]}) ::close(fd);
  }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(::write(in_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The next output line, parsed.
  Json receive() {
    std::string line;
    char c = 0;
    while (::read(out_[0], &c, 1) == 1 && c != '\n') line += c;
    return Json::parse(line);
  }
  // Waits until at least runs gate calls have entered gate_body, so the test knows a worker is
  // busy before sending more.
  void wait_for_gate_runs(int runs) {
    std::unique_lock lock(g_gate.mutex);
    g_gate.changed.wait(lock, [&] { return g_gate.runs >= runs; });
  }
  void open_gate() {
    std::lock_guard lock(g_gate.mutex);
    g_gate.open = true;
    g_gate.changed.notify_all();
  }
  // Ends the input, waits for the session to finish and returns what it wrote since.
  std::string finish() {
    ::close(in_[1]);
    in_[1] = -1;
    session_.join();
    ::close(out_[1]);
    out_[1] = -1;
    std::string rest;
    char buf[4096];
    for (ssize_t n; (n = ::read(out_[0], buf, sizeof buf)) > 0;)
      rest.append(buf, static_cast<std::size_t>(n));
    session_ = std::thread([] {});
    return rest;
  }

 private:
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::thread session_;
};

// Empty arguments are valid because GateArgs::n is optional.
std::string gate_call(const std::string& id) {
  return R"({"jsonrpc":"2.0","id":")" + id +
         R"(","method":"tools/call","params":{"name":"gate","arguments":{}}})";
}
// requestId is a string so it matches the string ids used by gate_call.
std::string cancel(const std::string& id) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":")" + id + R"("}})";
}

// The ping's answer proves the cancellation line was read before the gate opened; after that, the
// cancelled call ends without writing anything, so finish returns an empty string.
TEST(StdioSession, ACallCancelledWhileRunningEndsWithoutAnAnswer) {
  PipeSession session(2);
  session.send(gate_call("a"));
  session.wait_for_gate_runs(1);
  session.send(cancel("a"));
  session.send(R"({"jsonrpc":"2.0","id":"later","method":"ping"})");
  EXPECT_EQ(session.receive()["id"], "later");  // read after the cancellation
  session.open_gate();
  EXPECT_EQ(session.finish(), "");
}

// With one worker, "b" queues behind "a" and is cancelled before it starts, so runs stays 1 and no
// answer names "b"; a cancel for an id not in flight is ignored. The reader answers the parse
// error itself, so receiving it proves every earlier line was processed.
TEST(StdioSession, ACallCancelledBeforeItStartsNeverRuns) {
  PipeSession session(1);
  session.send(gate_call("a"));  // holds the only worker
  session.wait_for_gate_runs(1);
  session.send(gate_call("b"));
  session.send(cancel("b"));
  session.send(cancel("a-typo"));  // not in flight: ignored
  session.send("not json");        // answered by the reader: it has read all above
  EXPECT_EQ(session.receive()["error"]["code"], -32700);
  session.open_gate();
  const std::string rest = session.finish();
  EXPECT_EQ(rest.find("\"b\""), std::string::npos) << rest;
  EXPECT_EQ(Json::parse(rest)["id"], "a");
  std::lock_guard lock(g_gate.mutex);
  EXPECT_EQ(g_gate.runs, 1);
}

// With watch_signals on, SIGTERM makes run_stdio_session return shutdown_signal instead of waiting
// for end of input, and the initialize answer it wrote earlier is still readable from the output
// pipe.
TEST(StdioSession, ShutdownSignalEndsARunningSession) {
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  std::string hello = kInitialize + "\n" + kInitialized + "\n";
  ASSERT_EQ(::write(in[1], hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
  StdioOptions options;
  options.input_fd = in[0];
  options.output_fd = out[1];
  options.watch_signals = true;
  pthread_t self = ::pthread_self();
  std::thread interrupt([self] {
    // Delays the signal so it arrives after the handshake has been written, while the session is
    // waiting for more input.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::pthread_kill(self, SIGTERM);  // blocked on this thread, so it waits for the session to take it
  });
  auto end = run_stdio_session(make_server(), options);
  interrupt.join();
  EXPECT_EQ(end, SessionEnd::shutdown_signal);
  ::close(in[1]);  // lets the reader left behind see the end of its input
  char buf[4096];
  ssize_t n = ::read(out[0], buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(Json::parse(std::string(buf, static_cast<std::size_t>(n)))["id"], 1);
  ::close(out[0]);
  ::close(out[1]);
  // in[0] stays open: the reader left behind may still be reading it.
}

}  // namespace

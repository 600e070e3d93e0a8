// 1,000 sequential `get_issue` calls through one `vel mcp stdio` session
// against the fake tracker, beside one curl process that makes the very
// requests those calls made, over one kept-alive connection. Both sides are
// timed from process start to their last answer (wall clock), in rounds
// that run them one after the other: a busy moment of a shared machine then
// hits both sides alike, and the fastest run of each side is its figure.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/fake_tracker.hpp"
#include "velmora_mcp/tools/bounds.hpp"

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using velmora::testing::FakeTracker;
using velmora::testing::TrackerState;

constexpr int kCalls = 1000;

// A child process with its stdin and stdout on pipes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error(fmt::format("cannot start {}", argv[0]));
    in_ = in[1];
    out_ = ::fdopen(out[0], "r");
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (in_ >= 0) ::close(in_);
    if (out_ != nullptr) std::fclose(out_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
      if (n <= 0) throw std::runtime_error("the child stopped reading");
      done += static_cast<std::size_t>(n);
    }
  }
  std::string receive() {
    std::string line;
    for (int c = std::fgetc(out_); c != EOF && c != '\n'; c = std::fgetc(out_)) line += static_cast<char>(c);
    if (line.empty()) throw std::runtime_error("the child closed its output");
    return line;
  }
  void close_input() {
    ::close(in_);
    in_ = -1;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  std::FILE* out_ = nullptr;
};

// The tracker with one issue that has something in every part get_issue reads.
struct Setup {
  FakeTracker tracker;
  std::filesystem::path home;

  Setup() {
    tracker.with_state([](TrackerState& s) {
      s.add_project("P");
      s.add_issue("P", "Benchmark issue", "Read a thousand times.");
      s.add_issue("P", "Neighbour");
      s.add_comment("P-1", "A comment", 1'700'000'000'000);
      s.add_work_item("P-1", 1'700'000'000'000, 90, "work");
      const std::string board = s.add_board("Main");
      s.add_sprint(board, "S1", true);
      s.board(board)->sprints.front().issues.push_back("P-1");
      const std::string relates = s.add_link_type("Relates", "relates to", "relates to", false);
      s.links.push_back({relates, "P-1", "P-2"});
    });
    home = std::filesystem::temp_directory_path() / fmt::format("vel-bench-{}", ::getpid());
    std::filesystem::create_directories(home);
  }
  ~Setup() { std::filesystem::remove_all(home); }

  std::vector<std::string> env() const {
    return {"HOME=" + home.string(),
            "XDG_CONFIG_HOME=" + home.string(),
            "YOUTRACK_TOKEN=" + tracker.token(),
            "SPDLOG_LEVEL=off",
            "NO_COLOR=1",
            "PATH=/usr/bin:/bin"};
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// One stdio session: the handshake, then `calls` get_issue calls one after
// the other. Returns the seconds from spawning to the last answer.
double mcp_session(int calls) {
  Setup& s = setup();
  const auto begin = Clock::now();
  Child vel({VEL_BINARY, "mcp", "stdio", "--base-url", s.tracker.base_url()}, s.env());
  vel.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
           R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
  vel.receive();
  vel.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  for (int i = 1; i <= calls; ++i) {
    vel.send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call",)"
                         R"("params":{{"name":"get_issue","arguments":{{"issue_id":"P-1"}}}}}})",
                         i));
    const Json answer = Json::parse(vel.receive());
    if (!answer.contains("result") || answer["result"].value("isError", true)) {
      throw std::runtime_error("get_issue failed: " + answer.dump());
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  vel.close_input();
  vel.wait();
  return seconds;
}

// The tracker requests of one get_issue call, learnt from a short session.
const std::vector<std::string>& requests_of_one_call() {
  static const std::vector<std::string> targets = [] {
    Setup& s = setup();
    s.tracker.clear_requests();
    mcp_session(1);
    std::vector<std::string> out;
    for (const auto& r : s.tracker.requests()) out.push_back(r.target);
    if (out.empty()) throw std::runtime_error("get_issue sent no request");
    return out;
  }();
  return targets;
}

// The curl side: every URL of `requests_of_one_call`, `kCalls` times, with
// the same headers, bodies discarded, one connection reused for all of
// them. Returns the seconds from spawning curl to its end.
double curl_session() {
  Setup& s = setup();
  const auto config = s.home / "requests.curl";
  if (!std::filesystem::exists(config)) {
    std::ofstream out(config);
    out << "silent\nshow-error\nfail\n";
    out << "header = \"Authorization: Bearer " << s.tracker.token() << "\"\n";
    out << "header = \"Accept: application/json\"\n";
    for (int i = 0; i < kCalls; ++i) {
      for (const auto& target : requests_of_one_call()) {
        out << "url = \"" << s.tracker.origin() << target << "\"\noutput = \"/dev/null\"\n";
      }
    }
  }
  const auto begin = Clock::now();
  Child curl({"/usr/bin/curl", "--config", config.string()}, s.env());
  curl.close_input();
  if (curl.wait() != 0) throw std::runtime_error("curl failed");
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

// Rounds of the two sides, each run once per round, the first side taking
// turns. One run of a side can take twice as long as another within the
// hour (other work on the machine), so the figure is the ratio of the two
// minimums, and each side's spread (slowest over fastest run) says how much
// the machine got in the way. The median of the rounds' own ratios (two runs
// next to each other meet the same load) is the cross-check: when the two
// figures differ much, the machine was too busy for either.
constexpr int kRounds = 15;

void BM_McpStdioVsCurl_GetIssue1000(benchmark::State& state) {
  requests_of_one_call();
  for (auto _ : state) {
    std::vector<double> vel_runs;
    std::vector<double> curl_runs;
    const auto begin = Clock::now();
    for (int round = 0; round < kRounds; ++round) {
      if (round % 2 == 0) {
        vel_runs.push_back(mcp_session(kCalls));
        curl_runs.push_back(curl_session());
      } else {
        curl_runs.push_back(curl_session());
        vel_runs.push_back(mcp_session(kCalls));
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    const auto [vel_min, vel_max] = std::minmax_element(vel_runs.begin(), vel_runs.end());
    const auto [curl_min, curl_max] = std::minmax_element(curl_runs.begin(), curl_runs.end());
    state.counters["rounds"] = kRounds;
    state.counters["vel_min_ms"] = *vel_min * 1000;
    state.counters["curl_min_ms"] = *curl_min * 1000;
    state.counters["ratio_of_minimums"] = *vel_min / *curl_min;
    state.counters["vel_spread"] = *vel_max / *vel_min;
    state.counters["curl_spread"] = *curl_max / *curl_min;
    std::vector<double> paired;
    for (int round = 0; round < kRounds; ++round) paired.push_back(vel_runs[round] / curl_runs[round]);
    std::nth_element(paired.begin(), paired.begin() + kRounds / 2, paired.end());
    state.counters["median_round_ratio"] = paired[kRounds / 2];
  }
  state.counters["tracker_requests"] = static_cast<double>(requests_of_one_call().size() * kCalls);
}

// One message line as long as the stdio transport takes (a ping with
// padding) through a stdio session: the reader must take it in linear time
// (searching only new bytes for the line feed), not re-search the whole
// buffer after every read.
void BM_McpStdio_OneLongLine(benchmark::State& state) {
  Setup& s = setup();
  const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")";
  const std::string line =
      head + std::string(velmora_mcp::tools::bounds::kLongestCallMessage - head.size() - 3, 'x') + R"("}})";
  for (auto _ : state) {
    Child vel({VEL_BINARY, "mcp", "stdio", "--base-url", s.tracker.base_url()}, s.env());
    vel.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
             R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
    vel.receive();
    vel.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    const auto begin = Clock::now();
    vel.send(line);
    const Json answer = Json::parse(vel.receive());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    if (answer != Json::parse(R"({"jsonrpc":"2.0","id":1,"result":{}})")) {
      throw std::runtime_error("the long ping failed: " + answer.dump());
    }
    vel.close_input();
    vel.wait();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

BENCHMARK(BM_McpStdioVsCurl_GetIssue1000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_McpStdio_OneLongLine)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

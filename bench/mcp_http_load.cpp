// Load driver for the MCP HTTP benchmark (scripts/bench-mcp-http.sh): S
// concurrent MCP sessions over streamable HTTP, each on its own kept-alive
// connection, each calling one tool C times in a row. Every session opens
// with the handshake; the clock starts when all of them are open and stops at
// the last answer. Sessions end with DELETE.
//
// Usage: velmora_bench_mcp_load <url> <bearers> <sessions> <calls> <tool> <arguments-json>
// <bearers> is one bearer token, or several separated by blanks (one per
// user): session i acts with the (i mod n)-th of them.
// <calls> is a count per session, or a duration such as "60s" during which
// every session keeps calling (the soak, scripts/soak-mcp-http.sh).
// Prints one JSON object: calls, seconds, calls_per_second, p50_ms, p99_ms,
// errors and the first error seen; of the errors, `error_answers` are calls
// answered with a JSON-RPC error or an error result, `unanswered` the calls
// (and handshakes) that got no answer at all.

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/text.hpp"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Parsed command line, read by every session thread through a const reference and never changed
// once the threads start. With a duration, `calls` keeps its default of 100 and only sizes the
// latency reserve; a duration under one second sets it to 0, so `main` refuses the run.
struct Settings {
  std::string url;
  std::vector<std::string> bearers;
  int sessions = 64;
  int calls = 100;
  // When set, sessions call until this much time has passed instead.
  std::optional<std::chrono::seconds> duration;
  std::string tool;
  Json arguments;
};

// Filled by the curl callbacks during one `send`: `session_id` and `content_type` come from header
// lines, `status` from curl once the transfer ends.
struct Answer {
  long status = 0;
  std::string content_type;
  std::string session_id;
  std::string body;
};

// Only `line` is lowercased, so `name` must be given in lowercase: "Content-Type: x" matches
// "content-type:".
bool iequals_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  }
  return true;
}

// `name_length` covers the colon. For example, "Mcp-Session-Id:  abc\r\n" with 15 gives "abc" once
// the leading blanks and the trailing CR and LF are trimmed.
std::string header_value(std::string_view line, std::size_t name_length) {
  std::string_view v = line.substr(name_length);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
  return std::string(v);
}

// One session's connection: a curl handle kept for all its requests, so
// the connection stays open between them.
class Connection {
 public:
  // Options that hold for every request are set once here. NOSIGNAL keeps curl from using signals,
  // which many threads share. A transfer over 60 seconds fails, and `send` throws for it.
  Connection(const Settings& settings, std::string bearer)
      : settings_(settings), bearer_(std::move(bearer)), curl_(curl_easy_init()) {
    if (curl_ == nullptr) throw std::runtime_error("curl_easy_init failed");
    curl_easy_setopt(curl_, CURLOPT_URL, settings_.url.c_str());
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Connection::on_body);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Connection::on_header);
  }
  // The handle is owned and freed in the destructor, so a copy would free it twice.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { curl_easy_cleanup(curl_); }

  Answer post(const std::string& body) { return send("POST", &body); }
  Answer remove() { return send("DELETE", nullptr); }
  // After the handshake, every later request carries these two values as headers.
  void set_session(std::string id, std::string version) {
    session_id_ = std::move(id);
    protocol_version_ = std::move(version);
  }

 private:
  // The header list is rebuilt for each request. The empty "Expect:" stops curl from waiting for a
  // 100-continue before sending a body.
  Answer send(const char* method, const std::string* body) {
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("Authorization: Bearer " + bearer_).c_str());
    headers = curl_slist_append(headers, "Accept: application/json, text/event-stream");
    headers = curl_slist_append(headers, "Expect:");
    if (body != nullptr) headers = curl_slist_append(headers, "Content-Type: application/json");
    if (!session_id_.empty())
      headers = curl_slist_append(headers, ("Mcp-Session-Id: " + session_id_).c_str());
    if (!protocol_version_.empty()) {
      headers = curl_slist_append(headers, ("MCP-Protocol-Version: " + protocol_version_).c_str());
    }
    // Reset so that a header seen on the previous request cannot carry over into this answer.
    answer_ = Answer{};
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &answer_);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &answer_);
    if (body != nullptr) {
      // Clears a custom method left over from an earlier DELETE, so this request goes out as a
      // POST.
      curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, nullptr);
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body->c_str());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    } else {
      // HTTPGET drops the POST body settings, and the custom method then turns the bodiless
      // request into a DELETE.
      curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method);
    }
    const CURLcode rc = curl_easy_perform(curl_);
    curl_slist_free_all(headers);
    // A failed transfer throws; `run_session` counts it as unanswered.
    if (rc != CURLE_OK)
      throw std::runtime_error(fmt::format("{} failed: {}", method, curl_easy_strerror(rc)));
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &answer_.status);
    return std::move(answer_);
  }

  // Returning the full byte count tells curl that all of it was taken; any smaller value would
  // abort the transfer.
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<Answer*>(user)->body.append(data, size * count);
    return size * count;
  }
  // Called once per header line, the status line included. 15 and 13 are the lengths of the two
  // prefixes.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* answer = static_cast<Answer*>(user);
    const std::string_view line(data, size * count);
    if (iequals_prefix(line, "mcp-session-id:")) answer->session_id = header_value(line, 15);
    if (iequals_prefix(line, "content-type:")) answer->content_type = header_value(line, 13);
    return size * count;
  }

  // Only a reference: the `Settings` in `main` must outlive every connection.
  const Settings& settings_;
  std::string bearer_;
  CURL* curl_;
  Answer answer_;
  std::string session_id_;
  std::string protocol_version_;
};

// The JSON-RPC message of an answer: the body itself, or the data of the
// event stream's message event.
Json message_of(const Answer& answer) {
  // A body that is not an event stream is parsed whole. Otherwise each `data:` line replaces the
  // last, so the final non-empty one is parsed: "event: message\ndata: {..}\n\n" yields "{..}".
  if (answer.content_type.rfind("text/event-stream", 0) != 0) return Json::parse(answer.body);
  std::string data;
  std::size_t at = 0;
  while (at < answer.body.size()) {
    std::size_t end = answer.body.find('\n', at);
    if (end == std::string::npos) end = answer.body.size();
    std::string_view line(answer.body.data() + at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.rfind("data:", 0) == 0) {
      line.remove_prefix(5);
      if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      if (!line.empty()) data.assign(line);
    }
    at = end + 1;
  }
  // Throws when the stream carried no data.
  if (data.empty()) throw std::runtime_error("the event stream carried no message: " + answer.body);
  return Json::parse(data);
}

// One per session, written only by its own thread, so no lock is needed. `errors` counts every
// problem, and `error_answers` and `unanswered` split that count.
struct Outcome {
  std::vector<double> latencies_ms;
  int errors = 0;
  int error_answers = 0;
  int unanswered = 0;
  std::string first_error;
};

// `arrived` records whether this thread reached the barrier. A session whose handshake fails calls
// `arrive_and_drop` instead, so the others and `main` are not left waiting for it.
void run_session(const Settings& settings, const std::string& bearer, std::barrier<>& start, Outcome& out) {
  bool arrived = false;
  try {
    Connection connection(settings, bearer);
    const Answer opened = connection.post(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
        R"("capabilities":{},"clientInfo":{"name":"velmora-bench","version":"1"}}})");
    // The handshake needs HTTP 200 and a session id header.
    if (opened.status != 200 || opened.session_id.empty()) {
      throw std::runtime_error(fmt::format("initialize: HTTP {}: {}", opened.status, opened.body));
    }
    const Json init = message_of(opened);
    // Uses the version the server answered with, falling back to the one requested.
    connection.set_session(opened.session_id, init["result"].value("protocolVersion", "2025-11-25"));
    const Answer noted = connection.post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    if (noted.status != 202) throw std::runtime_error(fmt::format("initialized: HTTP {}", noted.status));

    arrived = true;
    start.arrive_and_wait();
    // The deadline matters only when a duration is set.
    const auto deadline = Clock::now() + settings.duration.value_or(std::chrono::seconds(0));
    out.latencies_ms.reserve(static_cast<std::size_t>(settings.calls));
    // With a duration the loop runs until the deadline, otherwise for `calls` rounds.
    for (int i = 1; settings.duration ? Clock::now() < deadline : i <= settings.calls; ++i) {
      const Json request = {{"jsonrpc", "2.0"},
                            {"id", i},
                            {"method", "tools/call"},
                            {"params", {{"name", settings.tool}, {"arguments", settings.arguments}}}};
      const auto begin = Clock::now();
      std::string problem;
      try {
        const Answer answer = connection.post(request.dump());
        // The latency is recorded for every HTTP answer, error statuses included, so these count
        // as calls. A call that throws records none.
        out.latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        if (answer.status != 200) {
          problem = fmt::format("HTTP {}: {}", answer.status, answer.body);
          ++out.unanswered;
        } else {
          const Json message = message_of(answer);
          if (!message.contains("result") || message["result"].value("isError", false)) {
            problem = message.dump();
            ++out.error_answers;
          }
        }
      } catch (const std::exception& e) {
        problem = e.what();
        ++out.unanswered;
      }
      // The post-increment keeps only the first problem's text.
      if (!problem.empty() && out.errors++ == 0) out.first_error = problem;
    }
    // A failing DELETE throws into the outer catch and counts as one more unanswered request.
    connection.remove();
  } catch (const std::exception& e) {
    ++out.unanswered;
    if (out.errors++ == 0) out.first_error = e.what();
    if (!arrived) start.arrive_and_drop();
  }
}

// Nearest rank, rounded, on an already sorted vector. For 1,000 values, p99 gives 0.99*999+0.5 =
// 989.51, so index 989; p50 gives index 500.
double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto rank = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(rank, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "usage: velmora_bench_mcp_load <url> <bearers> <sessions> <calls> <tool> <arguments-json>\n";
    return 2;
  }
  Settings settings;
  settings.url = argv[1];
  for (std::string_view bearer : velmora::text::split_white_space(argv[2]))
    settings.bearers.emplace_back(bearer);
  settings.sessions = std::atoi(argv[3]);
  const std::string_view calls = argv[4];
  // "60s" gives a 60-second duration. Text that `atoi` cannot read gives 0, which the check below
  // refuses.
  if (!calls.empty() && calls.back() == 's') {
    settings.duration =
        std::chrono::seconds(std::atoi(std::string(calls.substr(0, calls.size() - 1)).c_str()));
    if (settings.duration->count() < 1) settings.calls = 0;
  } else {
    settings.calls = std::atoi(argv[4]);
  }
  settings.tool = argv[5];
  settings.arguments = Json::parse(argv[6]);
  if (settings.bearers.empty()) {
    std::cerr << "no bearer token given\n";
    return 2;
  }
  if (settings.sessions < 1 || settings.calls < 1) {
    std::cerr << "sessions and calls must be positive\n";
    return 2;
  }
  // Called before any thread starts, because curl's global setup must not run alongside other curl
  // calls.
  curl_global_init(CURL_GLOBAL_DEFAULT);

  std::vector<Outcome> outcomes(static_cast<std::size_t>(settings.sessions));
  // The sessions and the timer meet here once every handshake is done.
  std::barrier start(settings.sessions + 1);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    // Bearers are dealt round-robin: 5 sessions with 2 bearers use 0, 1, 0, 1, 0. The reference
    // stays valid because `bearers` is never changed again.
    const std::string& bearer = settings.bearers[i % settings.bearers.size()];
    // Each thread gets its own `Outcome` by reference. `outcomes` is never resized, so the
    // references hold.
    threads.emplace_back([&settings, &bearer, &start, &outcome = outcomes[i]] {
      run_session(settings, bearer, start, outcome);
    });
  }
  start.arrive_and_wait();
  const auto begin = Clock::now();
  // The measured time also includes each session's closing DELETE.
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();

  std::vector<double> latencies;
  int errors = 0;
  int error_answers = 0;
  int unanswered = 0;
  std::string first_error;
  for (auto& o : outcomes) {
    latencies.insert(latencies.end(), o.latencies_ms.begin(), o.latencies_ms.end());
    // Takes the first error of the lowest-numbered session that had one, which is not necessarily
    // the earliest in time.
    if (o.errors > 0 && first_error.empty()) first_error = o.first_error;
    errors += o.errors;
    error_answers += o.error_answers;
    unanswered += o.unanswered;
  }
  std::sort(latencies.begin(), latencies.end());
  Json report = {{"calls", latencies.size()},
                 {"seconds", seconds},
                 {"calls_per_second", seconds > 0 ? static_cast<double>(latencies.size()) / seconds : 0},
                 {"p50_ms", percentile(latencies, 0.50)},
                 {"p99_ms", percentile(latencies, 0.99)},
                 {"errors", errors},
                 {"error_answers", error_answers},
                 {"unanswered", unanswered},
                 {"first_error", first_error}};
  std::cout << report.dump() << std::endl;
  curl_global_cleanup();
  // Any error at all, in a handshake, a call or a DELETE, makes the exit status 1.
  return errors == 0 ? 0 : 1;
}

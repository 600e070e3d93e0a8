// The fake tracker as a stand-alone server for the command-line and MCP HTTP
// benchmarks (scripts/bench-cli.sh, scripts/bench-mcp-http.sh): N open issues
// assigned to the token's user, so `vel list` with its default query returns
// all of them; ABC-1 also has a comment, a work item, a sprint and a link, so
// that `get_issue` reads something in every part.
//
// Prints "<base url> <token>" on one line, then serves until standard input
// closes. GET /_bench/requests answers the targets of the /api/ requests
// received so far, one per line; POST /_bench/clear forgets them.
// POST /_bench/faults?every=N makes every N-th /api/ request meet a fault
// (0 ends them): in turn a reset before the answer, a reset in the middle of
// the body, a body cut short, a 503, an HTML page, a body that is not JSON,
// an answer 3 s late, and a body slower than the client's whole-request
// limit (the soak, scripts/soak-mcp-http.sh).

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "support/fake_tracker.hpp"

int main(int argc, char** argv) {
  using namespace velmora::testing;
  const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  FakeTracker tracker;
  tracker.with_state([&](TrackerState& state) {
    state.add_user("bench", "Bench User", "bench@example.com");
    state.add_project("ABC");
    for (int i = 1; i <= count; ++i) {
      const std::string id = state.add_issue("ABC", "Benchmark issue " + std::to_string(i));
      state.issue(id)->custom_fields.push_back({{"name", "Assignee"},
                                                {"$type", "SingleUserIssueCustomField"},
                                                {"value", {{"login", "bench"}, {"fullName", "Bench User"}}}});
    }
    if (count >= 2) {
      state.add_comment("ABC-1", "A comment", 1'700'000'000'000);
      state.add_work_item("ABC-1", 1'700'000'000'000, 90, "work");
      const std::string board = state.add_board("Main");
      state.add_sprint(board, "S1", true);
      state.board(board)->sprints.front().issues.push_back("ABC-1");
      const std::string relates = state.add_link_type("Relates", "relates to", "relates to", false);
      state.links.push_back({relates, "ABC-1", "ABC-2"});
    }
  });
  tracker.route("GET", "/_bench/requests", [&tracker](const HttpRequest&) {
    std::string lines;
    for (const auto& request : tracker.requests()) {
      if (request.path.rfind("/api/", 0) == 0) lines += request.target + "\n";
    }
    return HttpResponse::text(200, lines);
  });
  tracker.route("POST", "/_bench/clear", [&tracker](const HttpRequest&) {
    tracker.clear_requests();
    return HttpResponse::empty();
  });
  std::atomic<unsigned> fault_every{0};
  std::atomic<unsigned> api_requests{0};
  std::atomic<unsigned> faults_served{0};
  using namespace std::chrono_literals;
  const HttpResponse long_record = HttpResponse::json(
      200, nlohmann::ordered_json{{"id", "2-1"}, {"padding", std::string(64 * 1024, 'x')}});
  const std::vector<HttpResponse> faults = {
      HttpResponse::reset_connection(),
      HttpResponse(long_record).reset_after(1000),
      HttpResponse(long_record).truncated(1000),
      tracker_error(503, "Service Unavailable", "down for maintenance"),
      HttpResponse::html(502, "<!DOCTYPE html><html><body>Bad gateway</body></html>"),
      HttpResponse::text(200, "not json at all"),
      HttpResponse(long_record).after(3s),
      HttpResponse(long_record).paced(256, 500ms),
  };
  tracker.server().set_guard(
      [&, token = tracker.token()](const HttpRequest& request) -> std::optional<HttpResponse> {
        if (request.path.rfind("/api/", 0) != 0) return std::nullopt;
        const unsigned every = fault_every.load();
        const unsigned n = ++api_requests;
        if (every != 0 && n % every == 0) return faults[faults_served++ % faults.size()];
        if (request.header("Authorization") == "Bearer " + token) return std::nullopt;
        return tracker_error(401, "Unauthorized", "You are not logged in.");
      });
  tracker.route("POST", "/_bench/faults", [&](const HttpRequest& request) {
    fault_every = static_cast<unsigned>(std::atoi(request.query_param("every").value_or("0").c_str()));
    return HttpResponse::empty();
  });
  tracker.route("GET", "/_bench/faults", [&](const HttpRequest&) {
    return HttpResponse::text(200, std::to_string(faults_served.load()) + " faults in " +
                                       std::to_string(api_requests.load()) + " requests\n");
  });
  std::cout << tracker.base_url() << " " << tracker.token() << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}

// The fake tracker as a stand-alone server for the command-line and MCP HTTP
// benchmarks (scripts/bench-cli.sh, scripts/bench-mcp-http.sh): N open issues
// assigned to the token's user, so `vel list` with its default query returns
// all of them; ABC-1 also has a comment, a work item, a sprint and a link, so
// that `get_issue` reads something in every part.
//
// Prints "<base url> <token>" on one line, then serves until standard input
// closes. GET /_bench/requests answers the targets of the /api/ requests
// received so far, one per line; POST /_bench/clear forgets them.

#include <cstdlib>
#include <iostream>
#include <string>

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
  std::cout << tracker.base_url() << " " << tracker.token() << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}

// The fake tracker as a stand-alone server for the command-line benchmark
// (scripts/bench-cli.sh): N open issues assigned to the token's user, so
// `vel list` with its default query returns all of them.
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
      state.issue(id)->custom_fields.push_back(
          {{"name", "Assignee"}, {"$type", "SingleUserIssueCustomField"}, {"value", {{"login", "bench"}, {"fullName", "Bench User"}}}});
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

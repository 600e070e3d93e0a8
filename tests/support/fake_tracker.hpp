#pragma once
// The fake YouTrack: an in-process tracker over real HTTP on 127.0.0.1.
//
// It is built from the shared HTTP server core plus one file per area of the
// REST API (fake_tracker_<area>.cpp), each registering its routes in
// `register_tracker_areas` (fake_tracker_areas.hpp). Areas keep their data in
// `TrackerState` (fake_tracker_state.hpp) and touch it only through
// `with_state`, which holds the tracker's mutex.
//
// By default every /api/ request must carry "Authorization: Bearer <token>";
// others get 401. Tests script faults on any route with `script` and read
// what the tracker received with `requests`.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_tracker_state.hpp"
#include "support/http_server.hpp"

namespace velmora::testing {

class FakeTracker {
 public:
  struct Options {
    std::string prefix;  // base path, for example "/youtrack"
    std::string token = "test-token";
    bool check_token = true;
  };

  FakeTracker();
  explicit FakeTracker(Options options);
  FakeTracker(const FakeTracker&) = delete;
  FakeTracker& operator=(const FakeTracker&) = delete;

  // "http://127.0.0.1:<port>" + prefix: what a configured instance's url holds.
  std::string base_url() const { return server_.base_url(); }
  std::string origin() const { return server_.origin(); }
  const std::string& token() const { return options_.token; }
  // Accepts one more bearer token (another user's), answering its requests
  // `delay` later than the others: a tracker that is slow for that user.
  void add_token(std::string token, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  HttpServer& server() { return server_; }

  // While the areas register, routes go in order (the first match wins);
  // a route added afterwards (by a test) takes precedence over theirs.
  void route(std::string method, std::string pattern, Handler handler) {
    if (areas_registered_) {
      server_.route_first(std::move(method), std::move(pattern), std::move(handler));
    } else {
      server_.route(std::move(method), std::move(pattern), std::move(handler));
    }
  }
  void script(std::string method, std::string pattern, std::vector<HttpResponse> answers) {
    server_.script(std::move(method), std::move(pattern), std::move(answers));
  }
  std::vector<HttpRequest> requests() const { return server_.requests(); }
  std::vector<HttpRequest> requests(std::string_view method, std::string_view path) const {
    return server_.requests(method, path);
  }
  void clear_requests() { server_.clear_requests(); }

  // Runs `f(TrackerState&)` under the tracker's mutex.
  template <class F>
  decltype(auto) with_state(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(state_);
  }

 private:
  Options options_;
  bool areas_registered_ = false;
  mutable std::mutex tokens_mutex_;
  std::map<std::string, std::chrono::milliseconds> tokens_;  // accepted tokens and their delays
  std::mutex mutex_;
  TrackerState state_;
  HttpServer server_;  // last: stops (joins its threads) before the state goes
};

// A YouTrack-style error answer: {"error": ..., "error_description": ...}.
HttpResponse tracker_error(int status, std::string_view error, std::string_view description);

// The request body as JSON, or nothing when it is not one JSON value.
std::optional<nlohmann::ordered_json> json_body(const HttpRequest& request);

// Rows the tracker answers for a collection read without `$top`.
inline constexpr std::uint64_t kDefaultTop = 42;

// The rows of `items` (a JSON array) selected by the request's `$top` and
// `$skip` (defaults: 42 rows, skip 0, as the real tracker does).
nlohmann::ordered_json page_of(const nlohmann::ordered_json& items, const HttpRequest& request);
// The same, with the tracker's paging fault, if any.
nlohmann::ordered_json page_of(const nlohmann::ordered_json& items, const HttpRequest& request,
                               const PagingFault& fault);

}  // namespace velmora::testing

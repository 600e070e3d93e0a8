/*
 * Builds the fake tracker's server: the constructor accepts the configured token, installs a guard
 * and a per-token pacer, then registers every area's routes. `page_of` slices collections for
 * those areas by `$skip` and `$top`.
 */
#include "support/fake_tracker.hpp"

#include "common/text.hpp"
#include "support/fake_tracker_areas.hpp"

namespace velmora::testing {

// Registration order matters, because the first matching route wins.
void register_tracker_areas(FakeTracker& tracker) {
  register_project_routes(tracker);
  register_issue_routes(tracker);
  register_agile_routes(tracker);
  register_comment_routes(tracker);
  register_link_routes(tracker);
  register_attachment_routes(tracker);
  register_article_routes(tracker);
  register_vcs_routes(tracker);
}

FakeTracker::FakeTracker() : FakeTracker(Options{}) {}

FakeTracker::FakeTracker(Options options) : options_(std::move(options)), server_(options_.prefix) {
  tokens_[options_.token] = std::chrono::milliseconds(0);
  if (options_.check_token) {
    server_.set_guard([this](const HttpRequest& request) -> std::optional<HttpResponse> {
      if (request.path.rfind("/api/", 0) != 0) return std::nullopt;
      auto given = request.header("Authorization");
      // Only paths starting "/api/" are guarded. They pass only with exactly one Authorization
      // header of the form "Bearer <known token>"; substr(7) drops the "Bearer " prefix.
      if (given && given->starts_with("Bearer ") && request.header_count("Authorization") == 1) {
        std::lock_guard lock(tokens_mutex_);
        if (tokens_.count(given->substr(7)) != 0) return std::nullopt;
      }
      return tracker_error(401, "Unauthorized", "You are not logged in.");
    });
  }
  server_.set_pacer([this](const HttpRequest& request) {
    auto given = request.header("Authorization");
    // A missing, non-bearer or unknown token gets no delay.
    if (!given || !given->starts_with("Bearer ")) return std::chrono::milliseconds(0);
    std::lock_guard lock(tokens_mutex_);
    auto it = tokens_.find(given->substr(7));
    return it == tokens_.end() ? std::chrono::milliseconds(0) : it->second;
  });
  register_tracker_areas(*this);
  // Set after registration, so a test's later `route` call puts its handler ahead of the areas'
  // handlers.
  areas_registered_ = true;
}

void FakeTracker::add_token(std::string token, std::chrono::milliseconds delay) {
  std::lock_guard lock(tokens_mutex_);
  tokens_[std::move(token)] = delay;
}

HttpResponse tracker_error(int status, std::string_view error, std::string_view description) {
  nlohmann::ordered_json body;
  body["error"] = error;
  body["error_description"] = description;
  return HttpResponse::json(status, body);
}

std::optional<nlohmann::ordered_json> json_body(const HttpRequest& request) {
  auto parsed = nlohmann::ordered_json::parse(request.body, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

nlohmann::ordered_json page_of(const nlohmann::ordered_json& items, const HttpRequest& request) {
  return page_of(items, request, PagingFault{});
}

nlohmann::ordered_json page_of(const nlohmann::ordered_json& items, const HttpRequest& request,
                               const PagingFault& fault) {
  std::uint64_t skip = 0;
  // The real tracker answers at most 42 elements when `$top` is absent.
  std::uint64_t top = kDefaultTop;
  // An unparsable $skip counts as 0, and an unparsable $top as the default. A fault's fixed row
  // count and its ignored skip override both. With 100 items, $skip=40 and no $top, the answer is
  // items 40 to 81; a skip past the end gives an empty array.
  if (auto s = request.query_param("$skip")) skip = velmora::text::parse_u64(*s).value_or(0);
  if (auto t = request.query_param("$top")) top = velmora::text::parse_u64(*t).value_or(top);
  if (fault.rows_per_answer) top = *fault.rows_per_answer;
  if (fault.ignores_skip) skip = 0;
  auto out = nlohmann::ordered_json::array();
  for (std::uint64_t i = skip; i < items.size() && i - skip < top; ++i) out.push_back(items[i]);
  return out;
}

}  // namespace velmora::testing

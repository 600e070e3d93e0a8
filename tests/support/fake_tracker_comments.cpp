// Fake tracker: an issue's comments, work items and activities. Rows are kept
// per issue (readable id) in the tracker's answer shape; lists are paged with
// `$top`/`$skip`, activities filtered by `categories`, `start` and `end`. As
// the tracker does, an activities request without `categories` is refused
// with 400, and a work item without a text answers its `text` as null.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "support/fake_tracker.hpp"
#include "support/fake_tracker_areas.hpp"

namespace velmora::testing {

using Json = nlohmann::ordered_json;

namespace {

// Every comment, work item and activity gets this same author.
const Json kAuthor = {{"login", "me"}, {"fullName", "Me Myself"}};

// Read where they are: a page of a long list copies only its own rows.
const Json& rows_of(const std::map<std::string, Json>& by_issue, const std::string& issue) {
  // Issues without rows share one static empty array, so the returned reference stays valid after
  // the call.
  static const Json none = Json::array();
  auto it = by_issue.find(issue);
  return it == by_issue.end() ? none : it->second;
}

// "90m", "2h", "1h 30m", "1d" (8 hours): the tracker's short durations.
std::optional<std::int64_t> parse_presentation(const std::string& text) {
  // Digits build a number and each unit letter adds it in minutes: "1h 30m" adds 60 then 30, 90 in
  // all. A day counts 480 minutes and a week 2400. Spaces are skipped even between digits, so "1
  // 0m" reads as ten minutes.
  std::int64_t total = 0;
  // -1 marks that no digits are waiting for a unit.
  std::int64_t number = -1;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      number = (number < 0 ? 0 : number * 10) + (c - '0');
    } else if (c == ' ') {
      continue;
    } else {
      // A unit with no number before it, such as "h", is refused.
      if (number < 0) return std::nullopt;
      if (c == 'm')
        total += number;
      else if (c == 'h')
        total += number * 60;
      else if (c == 'd')
        total += number * 480;
      else if (c == 'w')
        total += number * 2400;
      else
        return std::nullopt;
      number = -1;
    }
  }
  // Digits left without a unit, as in "90", and a zero total, as in "0m", are both refused.
  if (number >= 0 || total <= 0) return std::nullopt;
  return total;
}

}  // namespace

std::string TrackerState::add_comment(const std::string& issue, std::string text, std::int64_t created) {
  const std::string id = new_id("4");
  // Member by member, so that the text is moved in, never copied.
  Json row = Json::object();
  row["id"] = id;
  row["created"] = created;
  row["updated"] = nullptr;
  row["text"] = std::move(text);
  row["author"] = kAuthor;
  // try_emplace creates the issue's array on its first row and leaves an existing one untouched.
  comments.try_emplace(issue, Json::array()).first->second.push_back(std::move(row));
  return id;
}

// The presentation is always the minutes followed by "m", so 90 minutes read back as "90m", never
// "1h 30m"; an empty text is stored as null.
std::string TrackerState::add_work_item(const std::string& issue, std::int64_t date, std::int64_t minutes,
                                        const std::string& text) {
  const std::string id = new_id("8");
  auto& rows = work_items.try_emplace(issue, Json::array()).first->second;
  rows.push_back({{"id", id},
                  {"date", date},
                  {"duration", {{"minutes", minutes}, {"presentation", std::to_string(minutes) + "m"}}},
                  {"author", kAuthor},
                  {"text", text.empty() ? Json(nullptr) : Json(text)}});
  return id;
}

// Only the category and the time are recorded; field, added and removed stay null.
std::string TrackerState::add_activity(const std::string& issue, const std::string& category,
                                       std::int64_t timestamp) {
  const std::string id = new_id("9");
  auto& rows = activities.try_emplace(issue, Json::array()).first->second;
  rows.push_back({{"id", id},
                  {"timestamp", timestamp},
                  {"author", kAuthor},
                  {"category", {{"id", category}}},
                  {"field", nullptr},
                  {"added", nullptr},
                  {"removed", nullptr}});
  return id;
}

void register_comment_routes(FakeTracker& tracker) {
  // Answers are written once the state's lock is let go: a crowd of long
  // comments is then answered side by side, not one at a time.
  tracker.route("GET", "/api/issues/{id}/comments", [&tracker](const HttpRequest& request) {
    // Only the page is built under the lock; rows_of leaves the full list uncopied, and the JSON
    // response is made afterwards.
    const Json page = tracker.with_state([&](TrackerState& state) {
      return page_of(rows_of(state.comments, request.params.at("id")), request, state.paging);
    });
    return HttpResponse::json(200, page);
  });
  tracker.route("POST", "/api/issues/{id}/comments", [&tracker](const HttpRequest& request) {
    auto body = json_body(request);
    // The text must be a string; its value goes both into the state and into the answer.
    if (!body || !body->is_object() || !(*body)["text"].is_string())
      return tracker_error(400, "Bad Request", "text is required");
    Json& text = (*body)["text"];
    // This copy is moved into the state while the body's own string is moved into the answer, so
    // the text is copied only once.
    std::string kept = text.get_ref<const std::string&>();
    const std::string id = tracker.with_state(
        [&](TrackerState& state) { return state.add_comment(request.params.at("id"), std::move(kept)); });
    // The answer carries only the id and the text.
    Json answer = Json::object();
    answer["id"] = id;
    answer["text"] = std::move(text);
    return HttpResponse::json(200, answer);
  });

  tracker.route("GET", "/api/issues/{id}/timeTracking/workItems", [&tracker](const HttpRequest& request) {
    return tracker.with_state([&](TrackerState& state) {
      return HttpResponse::json(
          200, page_of(rows_of(state.work_items, request.params.at("id")), request, state.paging));
    });
  });
  tracker.route("POST", "/api/issues/{id}/timeTracking/workItems", [&tracker](const HttpRequest& request) {
    auto body = json_body(request);
    if (!body || !body->is_object()) return tracker_error(400, "Bad Request", "a JSON object is required");
    // Only duration.presentation is read; a minutes value in the body is ignored.
    const Json duration = body->value("duration", Json());
    std::optional<std::int64_t> minutes;
    if (duration.is_object() && duration["presentation"].is_string())
      minutes = parse_presentation(duration["presentation"].get<std::string>());
    if (!minutes) return tracker_error(400, "Bad Request", "duration is invalid");
    // A missing or non-integer date falls back to a fixed time.
    const std::int64_t date = body->contains("date") && (*body)["date"].is_number_integer()
                                  ? (*body)["date"].get<std::int64_t>()
                                  : 1'700'000'000'000;
    return tracker.with_state([&](TrackerState& state) {
      const std::string issue = request.params.at("id");
      const Json text = body->value("text", Json(nullptr));
      // A missing or non-string text becomes empty, which add_work_item stores as null.
      state.add_work_item(issue, date, *minutes, text.is_string() ? text.get<std::string>() : "");
      // back() is the row just added for this issue.
      return HttpResponse::json(200, state.work_items[issue].back());
    });
  });
  tracker.route("DELETE", "/api/issues/{id}/timeTracking/workItems/{item}",
                [&tracker](const HttpRequest& request) {
                  return tracker.with_state([&](TrackerState& state) {
                    // The answer is 404 both when the issue has no work items and when none has
                    // the id; success is an empty 200.
                    auto it = state.work_items.find(request.params.at("id"));
                    if (it != state.work_items.end()) {
                      auto& rows = it->second;
                      for (auto row = rows.begin(); row != rows.end(); ++row) {
                        if ((*row)["id"] == request.params.at("item")) {
                          rows.erase(row);
                          return HttpResponse::empty(200);
                        }
                      }
                    }
                    return tracker_error(404, "Not Found",
                                         "Entity with id " + request.params.at("item") + " not found");
                  });
                });

  tracker.route("GET", "/api/issues/{id}/activities", [&tracker](const HttpRequest& request) {
    std::vector<std::string> categories;
    const auto list = request.query_param("categories");
    // A missing or blank categories list is refused before any state is read.
    if (!list || velmora::text::trim(*list).empty())
      return tracker_error(400, "bad_request", "Activity categories are not specified");
    std::string word;
    // The appended comma flushes the last word, and empty words are dropped: "A,,B" gives A and B.
    // Spaces are kept, so "A, B" gives " B".
    for (char c : *list + ",") {
      if (c != ',') {
        word += c;
      } else if (!word.empty()) {
        categories.push_back(word);
        word.clear();
      }
    }
    // A missing bound leaves that side open.
    auto bound = [&](const char* name) -> std::optional<std::int64_t> {
      auto v = request.query_param(name);
      return v ? velmora::text::parse_i64(*v) : std::nullopt;
    };
    const auto start = bound("start");
    const auto end = bound("end");
    return tracker.with_state([&](TrackerState& state) {
      Json selected = Json::array();
      for (const auto& row : rows_of(state.activities, request.params.at("id"))) {
        const auto category = row["category"]["id"].get<std::string>();
        const auto at = row["timestamp"].get<std::int64_t>();
        if (std::find(categories.begin(), categories.end(), category) == categories.end()) continue;
        // Both bounds are inclusive: a row stamped exactly at start or at end is kept.
        if ((start && at < *start) || (end && at > *end)) continue;
        selected.push_back(row);
      }
      return HttpResponse::json(200, page_of(selected, request, state.paging));
    });
  });
}

}  // namespace velmora::testing

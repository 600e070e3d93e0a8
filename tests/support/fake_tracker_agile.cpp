// Fake tracker: agile boards and their sprints.

#include "support/fake_tracker.hpp"
#include "support/fake_tracker_areas.hpp"

namespace velmora::testing {

using Json = nlohmann::ordered_json;

namespace {

// Tracker-style 404 naming the id that matched nothing; the sprint routes pass the board id, or on
// update the sprint id.
HttpResponse not_found(const std::string& id) {
  return tracker_error(404, "Not Found", "Entity with id " + id + " not found");
}

// Applies "name", "start" and "finish" of a sprint body; false when one of
// them has the wrong type.
bool apply_sprint_body(FakeSprint& sprint, const Json& body) {
  if (body.contains("name")) {
    if (!body["name"].is_string()) return false;
    sprint.name = body["name"];
  }
  // Both bounds share one rule through a pointer to the member: an absent key keeps the current
  // value, null clears it and an integer replaces it. Fields are written as they are read, so a
  // false result can leave the sprint half changed; callers therefore pass a fresh sprint or a
  // copy.
  for (auto [key, member] : {std::pair{"start", &sprint.start}, std::pair{"finish", &sprint.finish}}) {
    if (!body.contains(key)) continue;
    if (body[key].is_null()) {
      member->reset();
    } else if (body[key].is_number_integer()) {
      *member = body[key].get<std::int64_t>();
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

void register_agile_routes(FakeTracker& tracker) {
  tracker.route("GET", "/api/agiles", [&tracker](const HttpRequest& request) {
    return tracker.with_state([&](TrackerState& state) {
      Json all = Json::array();
      for (const auto& board : state.boards)
        all.push_back({{"$type", "Agile"}, {"id", board.id}, {"name", board.name}});
      // Boards are listed without their sprints, which come from the sprints route below.
      return HttpResponse::json(200, page_of(all, request, state.paging));
    });
  });

  tracker.route("GET", "/api/agiles/{id}/sprints", [&tracker](const HttpRequest& request) {
    return tracker.with_state([&](TrackerState& state) {
      const FakeBoard* board = state.board(request.params.at("id"));
      if (board == nullptr) return not_found(request.params.at("id"));
      Json all = Json::array();
      for (const auto& sprint : board->sprints) all.push_back(TrackerState::sprint_json(sprint));
      return HttpResponse::json(200, page_of(all, request, state.paging));
    });
  });

  tracker.route("POST", "/api/agiles/{id}/sprints", [&tracker](const HttpRequest& request) {
    return tracker.with_state([&](TrackerState& state) {
      FakeBoard* board = state.board(request.params.at("id"));
      if (board == nullptr) return not_found(request.params.at("id"));
      const auto body = json_body(request);
      // Only creation requires a name; an update may leave it out and keep the old one.
      if (!body || !body->is_object() || !body->contains("name")) {
        return tracker_error(400, "Bad Request", "Sprint name is required");
      }
      FakeSprint sprint;
      if (!apply_sprint_body(sprint, *body)) return tracker_error(400, "Bad Request", "Invalid sprint");
      // The id is drawn only after the body is accepted, so a rejected body never calls new_id.
      sprint.id = state.new_id("5");
      board->sprints.push_back(sprint);
      return HttpResponse::json(200, TrackerState::sprint_json(sprint));
    });
  });

  tracker.route("POST", "/api/agiles/{id}/sprints/{sprint}", [&tracker](const HttpRequest& request) {
    return tracker.with_state([&](TrackerState& state) {
      FakeBoard* board = state.board(request.params.at("id"));
      if (board == nullptr) return not_found(request.params.at("id"));
      for (auto& sprint : board->sprints) {
        if (sprint.id != request.params.at("sprint")) continue;
        const auto body = json_body(request);
        // Changes go to a copy first: if the body is rejected, even after "name" was applied, the
        // stored sprint stays as it was.
        FakeSprint changed = sprint;
        if (!body || !body->is_object() || !apply_sprint_body(changed, *body)) {
          return tracker_error(400, "Bad Request", "Invalid sprint");
        }
        sprint = changed;
        return HttpResponse::json(200, TrackerState::sprint_json(sprint));
      }
      // The board exists but holds no sprint with that id, so the 404 names the sprint id.
      return not_found(request.params.at("sprint"));
    });
  });
}

}  // namespace velmora::testing

// Fake tracker: the instance's VCS servers and the VCS processors of
// projects, under /api/admin/projects/{id}'s plugin settings.

#include <algorithm>

#include "support/fake_tracker.hpp"
#include "support/fake_tracker_areas.hpp"

namespace velmora::testing {

using Json = nlohmann::ordered_json;

namespace {

Json& processors_of(TrackerState& state, const std::string& project_id) {
  // Returns the project's processor list. The subscript lookup creates an entry for any id it is
  // given, so the routes check that the project exists first where that matters.
  auto& list = state.vcs_processors[project_id];
  // A new entry starts out null. Making it an array lets callers iterate over it and push_back
  // without a null check.
  if (list.is_null()) list = Json::array();
  return list;
}

// A linear search by "id". The returned pointer points into the list, so it is valid only until
// the list is next changed.
Json* find_processor(Json& list, const std::string& id) {
  for (auto& processor : list) {
    if (processor["id"] == id) return &processor;
  }
  return nullptr;
}

// A processor as the tracker answers it. Its `committers` is a user group
// (or null): like every entity, the group shows only its `$type` unless the
// selection names its members ("committers(name)").
Json shown(const Json& processor, const HttpRequest& request) {
  Json out = processor;
  // With no fields parameter the selection is empty, so the committers group is always collapsed.
  const auto fields = request.query_param("fields").value_or("");
  auto committers = out.find("committers");
  // Only an object is collapsed. The null that POST stores passes through as is, and a selection
  // such as "id,committers(name)" keeps the whole group.
  if (committers != out.end() && committers->is_object() && fields.find("committers(") == std::string::npos) {
    *committers = {{"$type", committers->value("$type", "UserGroup")}};
  }
  return out;
}

Json shown_all(const Json& processors, const HttpRequest& request) {
  Json out = Json::array();
  for (const auto& processor : processors) out.push_back(shown(processor, request));
  return out;
}

HttpResponse not_found(const std::string& id) {
  return tracker_error(404, "Not Found", "Entity with id " + id + " not found");
}

}  // namespace

std::string TrackerState::add_vcs_server(const std::string& url) {
  const std::string id = new_id("92");
  // Every server added here is stored with the same $type, whatever its url.
  vcs_servers.push_back({{"id", id}, {"url", url}, {"$type", "GiteaServer"}});
  return id;
}

void register_vcs_routes(FakeTracker& tracker) {
  tracker.route("GET", "/api/admin/vcsServers", [&tracker](const HttpRequest& request) {
    return tracker.with_state([&](TrackerState& state) {
      // Which slice of the servers is returned depends on page_of, the request and the state's
      // paging settings.
      return HttpResponse::json(200, page_of(state.vcs_servers, request, state.paging));
    });
  });

  tracker.route("GET", "/api/admin/projects/{id}", [&tracker](const HttpRequest& request) {
    return tracker.with_state([&](TrackerState& state) {
      const std::string& id = request.params.at("id");
      // An unknown project answers 404 before processors_of would create an entry for it.
      if (!state.project_by_id(id)) return not_found(id);
      Json answer = {
          {"plugins",
           {{"vcsIntegrationSettings", {{"processors", shown_all(processors_of(state, id), request)}}}}},
          {"$type", "Project"}};
      return HttpResponse::json(200, answer);
    });
  });

  const std::string processors = "/api/admin/projects/{id}/plugins/vcsIntegrationSettings/processors";
  tracker.route("POST", processors, [&tracker](const HttpRequest& request) {
    const auto body = json_body(request);
    // The body is checked before the state is entered, so a bad body never touches it.
    if (!body || !body->is_object()) return tracker_error(400, "bad_request", "expected a JSON object");
    return tracker.with_state([&](TrackerState& state) {
      const std::string& project_id = request.params.at("id");
      if (!state.project_by_id(project_id)) return not_found(project_id);
      const std::string server_id = body->contains("server") ? (*body)["server"].value("id", "") : "";
      const auto server = std::find_if(state.vcs_servers.begin(), state.vcs_servers.end(),
                                       [&](const Json& s) { return s["id"] == server_id; });
      // A server id that matches no server answers 404 naming that id, and nothing is stored.
      if (server == state.vcs_servers.end()) return not_found(server_id);
      // Fields the body omits get defaults: enabled is true, and path and branchSpecification are
      // empty. The processor keeps a copy of the server's id and url as they were at creation.
      Json processor = {{"id", state.new_id("93")},
                        {"$type", body->value("$type", "GiteaChangesProcessor")},
                        {"enabled", body->value("enabled", true)},
                        {"path", body->value("path", "")},
                        {"branchSpecification", body->value("branchSpecification", "")},
                        {"committers", nullptr},
                        {"server", {{"id", (*server)["id"]}, {"url", (*server)["url"]}}}};
      processors_of(state, project_id).push_back(processor);
      // The answer is the stored processor passed through shown, so the fields selection applies
      // here too.
      return HttpResponse::json(200, shown(processor, request));
    });
  });

  tracker.route("POST", processors + "/{processor}", [&tracker](const HttpRequest& request) {
    const auto body = json_body(request);
    if (!body || !body->is_object()) return tracker_error(400, "bad_request", "expected a JSON object");
    return tracker.with_state([&](TrackerState& state) {
      // There is no project check here: an unknown project yields an empty list, and the 404 names
      // the processor.
      Json* processor =
          find_processor(processors_of(state, request.params.at("id")), request.params.at("processor"));
      if (!processor) return not_found(request.params.at("processor"));
      // Only these three keys are updated. For example, a body of {"path":"x","server":{}} changes
      // path alone; id, $type, server and committers keep their values.
      for (const char* key : {"path", "branchSpecification", "enabled"}) {
        if (body->contains(key)) (*processor)[key] = (*body)[key];
      }
      return HttpResponse::json(200, shown(*processor, request));
    });
  });

  tracker.route("DELETE", processors + "/{processor}", [&tracker](const HttpRequest& request) {
    return tracker.with_state([&](TrackerState& state) {
      Json& list = processors_of(state, request.params.at("id"));
      const auto it = std::find_if(list.begin(), list.end(),
                                   [&](const Json& p) { return p["id"] == request.params.at("processor"); });
      // Deleting an id that is not in the list answers 404 and leaves the list unchanged.
      if (it == list.end()) return not_found(request.params.at("processor"));
      list.erase(it);
      // A successful delete answers with an empty JSON object.
      return HttpResponse::json(200, Json::object());
    });
  });
}

}  // namespace velmora::testing

// Fake tracker: issues (search, create, update, delete, sprints) and the
// commands endpoint. Custom-field changes are checked as a tracker does: the
// entry's "$type" must fit the project's field, and enum and state values
// must exist in the field's bundle; otherwise the answer is 400.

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

// Every validation failure in this file answers 400 with the tracker's "Bad Request" error and the
// given text.
HttpResponse bad_request(const std::string& description) {
  return tracker_error(400, "Bad Request", description);
}

HttpResponse not_found(const std::string& id) {
  return tracker_error(404, "Not Found", "Entity with id " + id + " not found");
}

// Finds the project's field entry whose nested field.name equals the name; the first match wins,
// and null means none.
const Json* project_field(const FakeProject& project, const std::string& name) {
  for (const auto& entry : project.custom_fields) {
    if (entry.contains("field") && entry["field"].value("name", "") == name) return &entry;
  }
  return nullptr;
}

bool bundle_has(const Json& field, const std::string& value) {
  // A field without a bundle takes any value; a bundle without a values list takes none.
  if (!field.contains("bundle")) return true;
  for (const auto& entry : field["bundle"].value("values", Json::array())) {
    if (entry.value("name", "") == value) return true;
  }
  return false;
}

// Replaces the type and value of the issue's entry with that name, or appends a new entry when the
// issue has none.
void set_field(FakeIssue& issue, const std::string& name, const std::string& type, Json value) {
  for (auto& entry : issue.custom_fields) {
    if (entry.value("name", "") == name) {
      entry["$type"] = type;
      entry["value"] = std::move(value);
      return;
    }
  }
  issue.custom_fields.push_back({{"name", name}, {"$type", type}, {"value", std::move(value)}});
}

// Checks one {"name", "$type", "value"} entry against the project; the error
// text on failure.
std::optional<std::string> check_field(const TrackerState& state, const FakeProject& project,
                                       const Json& entry) {
  // Checks run in this order and the first failure is returned: name, known field, matching
  // "$type", single or multi shape, bundle names, then user logins.
  if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string())
    return "Custom field name expected";
  const std::string name = entry["name"];
  const Json* field = project_field(project, name);
  if (field == nullptr) return "Unknown custom field: " + name;
  // The expected type comes from the project's field through TrackerState::issue_field_type, and
  // the entry's "$type" must equal it exactly.
  const std::string expected = TrackerState::issue_field_type(*field);
  if (entry.value("$type", "") != expected) return "Incompatible field type: " + name;
  const Json value = entry.value("value", Json(nullptr));
  // A multi-value field takes a list of values, a single-value one a value.
  const bool multi = expected.rfind("Multi", 0) == 0;
  // Null fits both shapes; otherwise a type starting with "Multi" needs an array and any other
  // type a non-array.
  if (multi != value.is_array() && !value.is_null()) return "Incompatible value for " + name;
  // A single value is wrapped in a one-element array so one loop covers both shapes; a null value
  // becomes one null element and passes both checks.
  for (const Json& one : value.is_array() ? value : Json::array({value})) {
    // Only objects with a "name" are looked up in the bundle, so numbers, strings and objects
    // without a name pass here.
    if (one.is_object() && one.contains("name") && !bundle_has(*field, one.value("name", ""))) {
      return "Unknown value for " + name + ": " + one.value("name", "");
    }
    // Any object with a "login" must name a known user.
    if (one.is_object() && one.contains("login")) {
      const std::string login = one.value("login", "");
      if (std::none_of(state.users.begin(), state.users.end(),
                       [&](const FakeUser& u) { return u.login == login; })) {
        return "Unknown user: " + login;
      }
    }
  }
  return std::nullopt;
}

// Writes an entry that check_field accepted. A login object is rewritten to the user's login and
// full name, and a presentation object gains "minutes".
void apply_field(const TrackerState& state, FakeIssue& issue, const Json& entry) {
  Json value = entry.value("value", Json(nullptr));
  auto resolve_user = [&](Json& one) {
    if (!one.is_object() || !one.contains("login")) return;
    for (const auto& user : state.users) {
      if (user.login == one["login"]) one = {{"login", user.login}, {"fullName", user.full_name}};
    }
  };
  if (value.is_array()) {
    for (auto& one : value) resolve_user(one);
  } else {
    resolve_user(value);
  }
  if (value.is_object() && value.contains("presentation")) {
    // "90m": the minutes in the form this client writes them.
    std::string presentation = value.value("presentation", "");
    // Only a trailing "m" is dropped before parsing: "90m" sets minutes to 90, while "1h" goes to
    // parse_u64 as it stands, and minutes is set only when that yields a number.
    if (!presentation.empty() && presentation.back() == 'm') presentation.pop_back();
    if (auto minutes = velmora::text::parse_u64(presentation)) value["minutes"] = *minutes;
  }
  // The name and type are stored as the entry gives them.
  set_field(issue, entry["name"], entry["$type"], std::move(value));
}

// Returns the name of an object value, or its login when it has no name; a null, array or other
// value, or a missing field, gives an empty string.
std::string field_value_name(const FakeIssue& issue, const std::string& name) {
  for (const auto& entry : issue.custom_fields) {
    if (entry.value("name", "") != name) continue;
    const Json& value = entry["value"];
    if (value.is_object()) return value.value("name", value.value("login", ""));
  }
  return {};
}

// The subset of the search language the tests use: "project: P",
// "#Unresolved", "for: me", "for: LOGIN", "assignee: unassigned",
// "Type: T", "Board B: {S}"; other words must occur in the summary.
bool matches(const TrackerState& state, const FakeIssue& issue, const std::string& query) {
  // Finds the issue's project; the last match wins, and a missing project makes any project filter
  // fail.
  const FakeProject* project = nullptr;
  for (const auto& p : state.projects) {
    if (p.id == issue.project_id) project = &p;
  }
  std::vector<std::string> words;
  std::string word;
  // Spaces inside braces do not split words: "Board Team: {Sprint 1}" gives "Board", "Team:" and
  // "{Sprint 1}".
  int depth = 0;
  for (char c : query) {
    if (c == '{') ++depth;
    if (c == '}') --depth;
    if (c == ' ' && depth == 0) {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  auto unbrace = [](std::string text) {
    // Strips one outer pair of braces: "{Sprint 1}" becomes "Sprint 1", while "DEMO" stays as it
    // is.
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}') return text.substr(1, text.size() - 2);
    return text;
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    const bool has_next = i + 1 < words.size();
    // Filters that take an argument consume the next word with ++i; as the last word, such a
    // keyword falls through to the summary match below.
    if ((w == "project:" || w == "Project:") && has_next) {
      if (project == nullptr || project->short_name != unbrace(words[++i])) return false;
    } else if (w == "#Unresolved") {
      // An issue is dropped only when its State value appears in the project's State bundle with
      // isResolved true; an issue without a State, or a project without such a bundle, counts as
      // unresolved.
      const std::string state_name = field_value_name(issue, "State");
      const Json* field = project ? project_field(*project, "State") : nullptr;
      if (field && field->contains("bundle")) {
        for (const auto& v : (*field)["bundle"]["values"]) {
          if (v.value("name", "") == state_name && v.value("isResolved", false)) return false;
        }
      }
    } else if (w == "for:me" || ((w == "for:") && has_next)) {
      std::string login = w == "for:me" ? "me" : unbrace(words[++i]);
      // "me" means state.me_login, or the first user's login when me_login is empty and users
      // exist; when both are empty the login is empty and matches issues without an assignee.
      if (login == "me")
        login = state.me_login.empty() && !state.users.empty() ? state.users.front().login : state.me_login;
      if (field_value_name(issue, "Assignee") != login) return false;
    } else if (w == "assignee:" && has_next) {
      // Only "unassigned" filters here; any other argument is consumed and keeps every issue.
      if (unbrace(words[++i]) == "unassigned" && !field_value_name(issue, "Assignee").empty()) return false;
    } else if (w == "Type:" && has_next) {
      if (field_value_name(issue, "Type") != unbrace(words[++i])) return false;
    } else if (w == "Board" && has_next && words[i + 1].back() == ':' && i + 2 < words.size()) {
      const std::string board_name = words[i + 1].substr(0, words[i + 1].size() - 1);
      const std::string sprint_name = unbrace(words[i + 2]);
      i += 2;
      bool on = false;
      for (const auto& board : state.boards) {
        if (board.name != board_name) continue;
        for (const auto& sprint : board.sprints) {
          if (sprint.name == sprint_name && std::find(sprint.issues.begin(), sprint.issues.end(),
                                                      issue.id_readable) != sprint.issues.end()) {
            on = true;
          }
        }
      }
      if (!on) return false;
    } else if (velmora::text::ascii_lower(issue.summary).find(velmora::text::ascii_lower(unbrace(w))) ==
                   std::string::npos &&
               issue.id_readable != w) {
      return false;
    }
  }
  return true;
}

// Applies `command` to the issues, or returns the error text without
// changing anything. Understood: "Board {B} {S}", "tag T", "add tag T",
// "untag T", "remove tag T", and "<field> <value>" for a field of the
// issue's project.
std::optional<std::string> run_command(TrackerState& state, const std::string& command,
                                       const std::vector<FakeIssue*>& issues) {
  // The command forms are tried in order and the first that fits decides: board, tag, untag, link
  // command, then field.
  auto starts = [&](const std::string& prefix) { return command.rfind(prefix, 0) == 0; };
  if (starts("Board {")) {
    // In "Board {Team} {Sprint 1}", close is the first '}', the board name lies between index 7
    // and it, and the sprint lies between the next '{' and the last '}'.
    const auto close = command.find('}', 7);
    const auto open2 = command.find('{', close == std::string::npos ? command.size() : close);
    const auto close2 = command.rfind('}');
    // A missing brace, or a last '}' that comes before the second '{', is refused without changes.
    if (close == std::string::npos || open2 == std::string::npos || close2 <= open2) return "Invalid command";
    const std::string board_name = command.substr(7, close - 7);
    const std::string sprint_name = command.substr(open2 + 1, close2 - open2 - 1);
    for (auto& board : state.boards) {
      if (board.name != board_name) continue;
      for (auto& sprint : board.sprints) {
        if (sprint.name != sprint_name) continue;
        for (FakeIssue* issue : issues) {
          if (std::find(sprint.issues.begin(), sprint.issues.end(), issue->id_readable) ==
              sprint.issues.end()) {
            // Each issue is added once; an issue already in the sprint is not repeated.
            sprint.issues.push_back(issue->id_readable);
          }
        }
        // The first sprint of that name on a board of that name takes the issues; later matches
        // are left alone.
        return std::nullopt;
      }
    }
    // No matching board and sprint leaves everything unchanged.
    return "Unknown board or sprint: " + command;
  }
  for (const char* prefix : {"add tag ", "tag "}) {
    if (starts(prefix)) {
      // The tag is the rest of the command and may contain spaces; issues that already have it are
      // left alone.
      const std::string tag = command.substr(std::string(prefix).size());
      for (FakeIssue* issue : issues) {
        if (std::find(issue->tags.begin(), issue->tags.end(), tag) == issue->tags.end())
          issue->tags.push_back(tag);
      }
      return std::nullopt;
    }
  }
  for (const char* prefix : {"remove tag ", "untag "}) {
    if (starts(prefix)) {
      const std::string tag = command.substr(std::string(prefix).size());
      // std::erase drops every copy of the tag; issues without it are unchanged.
      for (FakeIssue* issue : issues) std::erase(issue->tags, tag);
      return std::nullopt;
    }
  }
  for (FakeIssue* issue : issues) {
    bool handled = false;
    // link_command reports through handled whether it took the command. An error ends the command,
    // an issue it does not handle sends the command on to the field forms, and once the last issue
    // is handled the command is done.
    if (auto error = state.link_command(command, issue->id_readable, handled)) return error;
    if (!handled) break;
    if (issue == issues.back()) return std::nullopt;
  }
  // "<field> <value>": the first project field whose name starts the command
  // (field names in commands are case-insensitive, as on the tracker).
  auto starts_field = [&](const std::string& name) {
    // The name must be followed by a space and match case-insensitively: "priority Major" selects
    // a field named "Priority" with the value "Major".
    return command.size() > name.size() && command[name.size()] == ' ' &&
           velmora::text::iequals_ascii(std::string_view(command).substr(0, name.size()), name);
  };
  // Every issue is checked before any is changed, so a failure for one issue leaves all of them as
  // they were.
  std::vector<std::pair<FakeIssue*, Json>> changes;
  for (FakeIssue* issue : issues) {
    const FakeProject* project = state.project_by_id(issue->project_id);
    std::optional<Json> entry;
    // The first field of the project whose name prefixes the command wins.
    for (const auto& field : project->custom_fields) {
      const std::string name = field["field"].value("name", "");
      if (!starts_field(name)) continue;
      const std::string value = command.substr(name.size() + 1);
      const std::string type = TrackerState::issue_field_type(field);
      // The value is sent as a named object, wrapped in an array for Multi types, so check_field
      // tests it against the bundle.
      Json named = {{"name", value}};
      entry = Json{{"name", name},
                   {"$type", type},
                   {"value", type.rfind("Multi", 0) == 0 ? Json::array({named}) : named}};
      break;
    }
    // An issue whose project has no matching field makes the whole command fail.
    if (!entry) return "Unknown command: " + command;
    if (auto error = check_field(state, *project, *entry)) return *error;
    changes.emplace_back(issue, std::move(*entry));
  }
  for (auto& [issue, entry] : changes) apply_field(state, *issue, entry);
  return std::nullopt;
}

}  // namespace

void register_issue_routes(FakeTracker& tracker) {
  tracker.route("GET", "/api/issues", [&tracker](const HttpRequest& request) {
    return tracker.with_state([&](TrackerState& state) {
      const std::string query = request.query_param("query").value_or("");
      // A search for ids alone answers them alone, as the tracker does.
      const bool ids_only = request.query_param("fields") == "idReadable";
      Json found = Json::array();
      for (const auto& issue : state.issues) {
        if (!matches(state, issue, query)) continue;
        found.push_back(ids_only ? Json{{"idReadable", issue.id_readable}} : state.issue_json(issue));
      }
      return HttpResponse::json(200, page_of(found, request, state.paging));
    });
  });

  tracker.route("POST", "/api/issues", [&tracker](const HttpRequest& request) {
    return tracker.with_state([&](TrackerState& state) {
      const auto body = json_body(request);
      if (!body || !body->is_object()) return bad_request("Invalid JSON body");
      std::string project_id;
      // A project that is not an object, or has no id, leaves the id empty and answers "Project is
      // required".
      if (body->contains("project") && body->at("project").is_object()) {
        project_id = body->at("project").value("id", "");
      }
      FakeProject* project = state.project_by_id(project_id);
      if (project == nullptr) return bad_request("Project is required");
      const std::string summary = body->value("summary", "");
      // A summary of only whitespace counts as missing.
      if (velmora::text::trim(summary).empty()) return bad_request("Summary is required");
      const Json fields = body->value("customFields", Json::array());
      // Every custom field is checked before add_issue, so a rejected body creates nothing.
      for (const auto& entry : fields) {
        if (auto error = check_field(state, *project, entry)) return bad_request(*error);
      }
      // add_issue takes the project's short name, not its id.
      const std::string id = state.add_issue(project->short_name, summary, body->value("description", ""));
      // The issue is fetched by the returned id so the fields are applied to the stored one.
      FakeIssue& issue = *state.issue(id);
      for (const auto& entry : fields) apply_field(state, issue, entry);
      return HttpResponse::json(200, state.issue_json(issue));
    });
  });

  tracker.route("GET", "/api/issues/{id}", [&tracker](const HttpRequest& request) {
    return tracker.with_state([&](TrackerState& state) {
      const FakeIssue* issue = state.issue(request.params.at("id"));
      if (issue == nullptr) return not_found(request.params.at("id"));
      Json out = state.issue_json(*issue);
      // The link slots come along only when asked for, as with the tracker.
      if (request.query_param("fields").value_or("").find("links(") != std::string::npos) {
        out["links"] = state.link_slots_json(issue->id_readable);
      }
      // raw_custom_fields holds JSON text that is sent as written: the slot is set to null, dumped
      // compactly, and the literal "customFields":null is then replaced by that text, which is
      // never parsed.
      if (issue->raw_custom_fields) {
        out["customFields"] = nullptr;
        std::string body = out.dump();
        const std::string slot = "\"customFields\":null";
        body.replace(body.find(slot), slot.size(), "\"customFields\":" + *issue->raw_custom_fields);
        return HttpResponse::bytes(200, std::move(body), "application/json");
      }
      return HttpResponse::json(200, out);
    });
  });

  tracker.route("POST", "/api/issues/{id}", [&tracker](const HttpRequest& request) {
    return tracker.with_state([&](TrackerState& state) {
      FakeIssue* issue = state.issue(request.params.at("id"));
      if (issue == nullptr) return not_found(request.params.at("id"));
      const auto body = json_body(request);
      if (!body || !body->is_object()) return bad_request("Invalid JSON body");
      const FakeProject* project = state.project_by_id(issue->project_id);
      const Json fields = body->value("customFields", Json::array());
      // Fields are checked before summary or description change, so a rejected body leaves the
      // issue untouched.
      for (const auto& entry : fields) {
        if (auto error = check_field(state, *project, entry)) return bad_request(*error);
      }
      // Summary and description change only when their keys are present.
      if (body->contains("summary")) issue->summary = body->value("summary", "");
      if (body->contains("description")) issue->description = body->value("description", "");
      for (const auto& entry : fields) apply_field(state, *issue, entry);
      return HttpResponse::json(200, state.issue_json(*issue));
    });
  });

  tracker.route("DELETE", "/api/issues/{id}", [&tracker](const HttpRequest& request) {
    return tracker.with_state([&](TrackerState& state) {
      const FakeIssue* issue = state.issue(request.params.at("id"));
      if (issue == nullptr) return not_found(request.params.at("id"));
      // The readable id is copied first because erase_if removes the row that the pointer refers
      // to.
      const std::string readable = issue->id_readable;
      std::erase_if(state.issues, [&](const FakeIssue& i) { return i.id_readable == readable; });
      for (auto& board : state.boards) {
        // The issue also leaves every sprint that lists it.
        for (auto& sprint : board.sprints) std::erase(sprint.issues, readable);
      }
      return HttpResponse::empty(200);
    });
  });

  tracker.route("GET", "/api/issues/{id}/sprints", [&tracker](const HttpRequest& request) {
    return tracker.with_state([&](TrackerState& state) {
      const FakeIssue* issue = state.issue(request.params.at("id"));
      if (issue == nullptr) return not_found(request.params.at("id"));
      Json sprints = Json::array();
      // Every sprint, on any board, that lists the issue's readable id is returned.
      for (const auto& board : state.boards) {
        for (const auto& sprint : board.sprints) {
          if (std::find(sprint.issues.begin(), sprint.issues.end(), issue->id_readable) !=
              sprint.issues.end()) {
            sprints.push_back(TrackerState::sprint_json(sprint));
          }
        }
      }
      return HttpResponse::json(200, page_of(sprints, request, state.paging));
    });
  });

  tracker.route("POST", "/api/commands", [&tracker](const HttpRequest& request) {
    return tracker.with_state([&](TrackerState& state) {
      const auto body = json_body(request);
      if (!body || !body->is_object() || !body->contains("query") || !(*body)["query"].is_string()) {
        return bad_request("Command query expected");
      }
      std::vector<FakeIssue*> issues;
      for (const auto& ref : body->value("issues", Json::array())) {
        // Each reference may give idReadable or id, idReadable first; an unknown one answers 404
        // before anything changes.
        const std::string id = ref.value("idReadable", ref.value("id", ""));
        FakeIssue* issue = state.issue(id);
        if (issue == nullptr) return not_found(id);
        issues.push_back(issue);
      }
      // An empty or missing issues list is refused.
      if (issues.empty()) return bad_request("No issues to apply the command to");
      // A command error becomes 400 with its own text; success answers an empty object.
      if (auto error = run_command(state, (*body)["query"], issues)) return bad_request(*error);
      return HttpResponse::json(200, Json::object());
    });
  });
}

}  // namespace velmora::testing

// Fake tracker: projects with their custom-field settings, and users. Also
// the shared TrackerState helpers of the project, issue and agile areas.

#include <algorithm>
#include <chrono>
#include <string_view>

#include <date/date.h>

#include "common/text.hpp"
#include "support/fake_tracker.hpp"
#include "support/fake_tracker_areas.hpp"

namespace velmora::testing {

using Json = nlohmann::ordered_json;

namespace {

// A single-value ("state[1]") State field whose bundle lists each name with its resolved flag.
Json state_field(std::initializer_list<std::pair<const char*, bool>> values) {
  Json entries = Json::array();
  for (const auto& [name, resolved] : values) {
    entries.push_back({{"name", name}, {"description", ""}, {"isResolved", resolved}});
  }
  Json field = TrackerState::project_field("StateProjectCustomField", "State", "state[1]");
  field["bundle"] = {{"values", entries}};
  return field;
}

// A single-value ("enum[1]") enum field whose bundle values are all unresolved.
Json enum_field(const char* name, std::initializer_list<const char*> values) {
  Json entries = Json::array();
  for (const char* value : values)
    entries.push_back({{"name", value}, {"description", ""}, {"isResolved", false}});
  Json field = TrackerState::project_field("EnumProjectCustomField", name, "enum[1]");
  field["bundle"] = {{"values", entries}};
  return field;
}

// Suffix test; it is false when `end` is longer than `text`.
bool ends_with(const std::string& text, std::string_view end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// ASCII case-insensitive substring test. An empty `part` matches any text.
bool contains_folded(const std::string& text, const std::string& part) {
  return velmora::text::ascii_lower(text).find(velmora::text::ascii_lower(part)) != std::string::npos;
}

}  // namespace

// The id takes prefix "0", and the name falls back to the short name. The five fields go in as
// State, Type, Assignee, Estimation, Due Date. A duplicate short name is not refused, and lookups
// by short name find the first project.
std::string TrackerState::add_project(const std::string& short_name, const std::string& name) {
  FakeProject project;
  project.id = new_id("0");
  project.short_name = short_name;
  project.name = name.empty() ? short_name : name;
  project.leader = Json(nullptr);
  project.custom_fields.push_back(state_field({{"Open", false}, {"In Progress", false}, {"Fixed", true}}));
  project.custom_fields.push_back(enum_field("Type", {"Bug", "Task"}));
  project.custom_fields.push_back(project_field("UserProjectCustomField", "Assignee", "user[1]"));
  project.custom_fields.push_back(project_field("PeriodProjectCustomField", "Estimation", "period"));
  project.custom_fields.push_back(project_field("SimpleProjectCustomField", "Due Date", "date"));
  projects.push_back(std::move(project));
  // The moved-in project is `back()`, so its id is still readable here.
  return projects.back().id;
}

// `isMultiValue` follows the "[*]" suffix: "enum[*]" gives true, "enum[1]" gives false. No bundle
// is added.
Json TrackerState::project_field(const std::string& type, const std::string& name,
                                 const std::string& field_type) {
  return {{"$type", type},
          {"field",
           {{"name", name},
            {"fieldType", {{"id", field_type}, {"isMultiValue", ends_with(field_type, "[*]")}}}}}};
}

// Maps "EnumProjectCustomField" with "enum[*]" to "MultiEnumIssueCustomField", and
// "SimpleProjectCustomField" with "date" to "DateIssueCustomField". "StateProjectCustomField"
// becomes "StateIssueCustomField". A `$type` without the suffix is returned unchanged, and a
// missing fieldType counts as single-value with an empty id.
std::string TrackerState::issue_field_type(const Json& project_field) {
  const std::string type = project_field.value("$type", "");
  const std::string suffix = "ProjectCustomField";
  if (!ends_with(type, suffix)) return type;
  const std::string kind = type.substr(0, type.size() - suffix.size());
  std::string field_type;
  bool multi = false;
  if (auto field = project_field.find("field"); field != project_field.end() && field->is_object()) {
    if (auto ft = field->find("fieldType"); ft != field->end() && ft->is_object()) {
      field_type = ft->value("id", "");
      multi = ft->value("isMultiValue", false);
    }
  }
  for (const char* bundle : {"Enum", "User", "Version", "Build", "Owned", "Group"}) {
    if (kind == bundle) return (multi ? "Multi" : "Single") + kind + "IssueCustomField";
  }
  if (kind == "Simple" && (field_type == "date" || field_type == "date and time"))
    return "DateIssueCustomField";
  return kind + "IssueCustomField";
}

// Removes every user with that login. Then it sets to null each author object carrying that login,
// in comment and work item rows and in attachments; activities are not touched.
void TrackerState::delete_user(const std::string& login) {
  std::erase_if(users, [&](const FakeUser& u) { return u.login == login; });
  auto forget = [&](Json& author) {
    if (author.is_object() && author.value("login", "") == login) author = nullptr;
  };
  for (auto* rows : {&comments, &work_items}) {
    for (auto& [issue, list] : *rows) {
      for (auto& row : list) forget(row["author"]);
    }
  }
  for (auto& attachment : attachments) forget(attachment.author);
}

// Uses the first entry with that name whose value is an integer of milliseconds, so entries of
// that name with other values are skipped. The offset is added before flooring to days. With a
// value of 0 and an offset of +60 the result is 1970-01-01; with -60 it becomes -3600000 ms, which
// floors down to 1969-12-31.
std::string TrackerState::date_shown(const std::string& issue_id, const std::string& field,
                                     int utc_offset_minutes) {
  const FakeIssue* found = issue(issue_id);
  if (found == nullptr) return {};
  for (const auto& entry : found->custom_fields) {
    if (entry.value("name", "") != field || !entry["value"].is_number_integer()) continue;
    const auto local = std::chrono::milliseconds(entry["value"].get<std::int64_t>()) +
                       std::chrono::minutes(utc_offset_minutes);
    return date::format("%F", date::floor<date::days>(date::sys_time<std::chrono::milliseconds>(local)));
  }
  return {};
}

// Linear search, first match. The pointer aims into `projects` and stops being valid once a
// project is added.
FakeProject* TrackerState::project_by_id(const std::string& id) {
  for (auto& project : projects) {
    if (project.id == id) return &project;
  }
  return nullptr;
}

FakeProject* TrackerState::project_by_short_name(const std::string& short_name) {
  for (auto& project : projects) {
    if (project.short_name == short_name) return &project;
  }
  return nullptr;
}

std::string TrackerState::add_issue(const std::string& project_short_name, const std::string& summary,
                                    const std::string& description) {
  FakeProject* project = project_by_short_name(project_short_name);
  // `add_project` appends, so the new project is `back()`.
  if (project == nullptr) {
    add_project(project_short_name);
    project = &projects.back();
  }
  FakeIssue issue;
  issue.id = new_id("3");
  // Numbers count per project and never go back: the first issue of "ABC" is "ABC-1", the next
  // "ABC-2".
  issue.id_readable = project->short_name + "-" + std::to_string(project->next_number++);
  issue.project_id = project->id;
  issue.summary = summary;
  issue.description = description;
  // The new issue carries only State = Open, whatever fields its project has.
  issue.custom_fields.push_back(
      {{"name", "State"}, {"$type", "StateIssueCustomField"}, {"value", {{"name", "Open"}}}});
  issues.push_back(std::move(issue));
  return issues.back().id_readable;
}

// Matches either the readable or the internal id; the first match wins.
FakeIssue* TrackerState::issue(const std::string& id_or_readable) {
  for (auto& issue : issues) {
    if (issue.id_readable == id_or_readable || issue.id == id_or_readable) return &issue;
  }
  return nullptr;
}

// Board ids take prefix "4", and a new board has no sprints.
std::string TrackerState::add_board(const std::string& name) {
  boards.push_back(FakeBoard{new_id("4"), name, {}});
  return boards.back().id;
}

FakeBoard* TrackerState::board(const std::string& id) {
  for (auto& board : boards) {
    if (board.id == id) return &board;
  }
  return nullptr;
}

std::string TrackerState::add_sprint(const std::string& board_id, const std::string& name, bool is_current,
                                     std::optional<std::int64_t> start, std::optional<std::int64_t> finish) {
  // An unknown board adds nothing and returns an empty id.
  FakeBoard* target = board(board_id);
  if (target == nullptr) return {};
  FakeSprint sprint;
  sprint.id = new_id("5");
  sprint.name = name;
  sprint.is_current = is_current;
  sprint.start = start;
  sprint.finish = finish;
  target->sprints.push_back(std::move(sprint));
  return target->sprints.back().id;
}

std::string TrackerState::add_user(const std::string& login, const std::string& full_name,
                                   const std::string& email) {
  // User ids take prefix "1", and a new user is not banned. Duplicate logins are not refused.
  users.push_back(FakeUser{new_id("1"), login, full_name, email, false});
  return users.back().id;
}

Json TrackerState::project_json(const FakeProject& project) const {
  return {{"$type", "Project"},
          {"id", project.id},
          {"shortName", project.short_name},
          {"name", project.name},
          {"description", project.description},
          {"archived", project.archived},
          {"leader", project.leader}};
}

// The project reference is added only when the issue's project id is found.
Json TrackerState::issue_json(const FakeIssue& issue) const {
  Json out = {{"$type", "Issue"},
              {"id", issue.id},
              {"idReadable", issue.id_readable},
              {"summary", issue.summary},
              {"description", issue.description}};
  for (const auto& project : projects) {
    if (project.id == issue.project_id)
      out["project"] = {{"id", project.id}, {"shortName", project.short_name}};
  }
  out["customFields"] = issue.custom_fields;
  Json tags = Json::array();
  for (const auto& tag : issue.tags) tags.push_back({{"name", tag}});
  out["tags"] = tags;
  return out;
}

// An unset start or finish is answered as null.
Json TrackerState::sprint_json(const FakeSprint& sprint) {
  return {{"$type", "Sprint"},
          {"id", sprint.id},
          {"name", sprint.name},
          {"isCurrent", sprint.is_current},
          {"start", sprint.start ? Json(*sprint.start) : Json(nullptr)},
          {"finish", sprint.finish ? Json(*sprint.finish) : Json(nullptr)},
          {"archived", sprint.archived}};
}

Json TrackerState::user_json(const FakeUser& user) {
  return {{"$type", "User"},     {"id", user.id},        {"login", user.login}, {"fullName", user.full_name},
          {"email", user.email}, {"banned", user.banned}};
}

void register_project_routes(FakeTracker& tracker) {
  // Lists every project, archived ones included, paged under the paging fault.
  tracker.route("GET", "/api/admin/projects", [&tracker](const HttpRequest& request) {
    return tracker.with_state([&](TrackerState& state) {
      Json all = Json::array();
      for (const auto& project : state.projects) all.push_back(state.project_json(project));
      return HttpResponse::json(200, page_of(all, request, state.paging));
    });
  });
  tracker.route("GET", "/api/admin/projects/{id}/customFields", [&tracker](const HttpRequest& request) {
    return tracker.with_state([&](TrackerState& state) {
      const FakeProject* project = state.project_by_id(request.params.at("id"));
      if (project == nullptr)
        return tracker_error(404, "Not Found", "Entity with id " + request.params.at("id") + " not found");
      return HttpResponse::json(200, page_of(project->custom_fields, request, state.paging));
    });
  });

  tracker.route("GET", "/api/users/me", [&tracker](const HttpRequest&) {
    return tracker.with_state([&](TrackerState& state) {
      for (const auto& user : state.users) {
        // With `me_login` empty the first user answers; otherwise only the user with that login
        // does. With no users, or no match, the route answers 404.
        if (state.me_login.empty() || user.login == state.me_login)
          return HttpResponse::json(200, state.user_json(user));
      }
      return tracker_error(404, "Not Found", "No current user");
    });
  });
  tracker.route("GET", "/api/users", [&tracker](const HttpRequest& request) {
    return tracker.with_state([&](TrackerState& state) {
      // An empty or absent query lists every user. Otherwise a user matches on login, full name or
      // email, ignoring ASCII case.
      const std::string query = request.query_param("query").value_or("");
      Json found = Json::array();
      for (const auto& user : state.users) {
        if (query.empty() || contains_folded(user.login, query) || contains_folded(user.full_name, query) ||
            contains_folded(user.email, query)) {
          found.push_back(state.user_json(user));
        }
      }
      return HttpResponse::json(200, page_of(found, request, state.paging));
    });
  });
  tracker.route("GET", "/api/users/{login}", [&tracker](const HttpRequest& request) {
    return tracker.with_state([&](TrackerState& state) {
      const std::string& login = request.params.at("login");
      for (const auto& user : state.users) {
        // The path value is matched against both the login and the internal id.
        if (user.login == login || user.id == login) return HttpResponse::json(200, state.user_json(user));
      }
      return tracker_error(404, "Not Found", "Entity with id " + login + " not found");
    });
  });
}

}  // namespace velmora::testing

#pragma once
// The fake tracker's in-memory data. Each area of the fake adds its members
// here; they are only touched under the tracker's mutex (`with_state`).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::testing {

// A project with its custom-field settings. Each entry of `custom_fields` is
// shaped as the tracker answers "/api/admin/projects/{id}/customFields":
// {"$type": "StateProjectCustomField",
//  "field": {"name": "State", "fieldType": {"id": "state[1]", "isMultiValue": false}},
//  "bundle": {"values": [{"name": ..., "description": ..., "isResolved": ...}]}}
// (`TrackerState::project_field` builds one). The project-side types are the
// tracker's own: Enum, User, Version, Build, Owned, Group, State, Period,
// Simple and Text, each followed by "ProjectCustomField"; a date field is a
// Simple one whose field type is "date".
struct FakeProject {
  std::string id;
  std::string short_name;
  std::string name;
  std::string description;
  bool archived = false;
  nlohmann::ordered_json leader;  // a user object, or null
  nlohmann::ordered_json custom_fields = nlohmann::ordered_json::array();
  std::uint64_t next_number = 1;
};

// An issue. `custom_fields` holds {"name", "$type", "value"} entries as the
// tracker answers them; sprints are kept on the boards.
struct FakeIssue {
  std::string id;
  std::string id_readable;
  std::string project_id;
  std::string summary;
  std::string description;
  nlohmann::ordered_json custom_fields = nlohmann::ordered_json::array();
  std::vector<std::string> tags;
  // When set, GET of this issue answers this JSON text as its
  // "customFields", byte for byte: for values no JSON library writes, such
  // as nesting deeper than its writer can recurse.
  std::optional<std::string> raw_custom_fields;
};

struct FakeSprint {
  std::string id;
  std::string name;
  bool is_current = false;
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> finish;
  bool archived = false;
  std::vector<std::string> issues;  // readable ids
};

struct FakeBoard {
  std::string id;
  std::string name;
  std::vector<FakeSprint> sprints;
};

struct FakeUser {
  std::string id;
  std::string login;
  std::string full_name;
  std::string email;
  bool banned = false;
};

// One link between two issues (readable ids) through a link type. A slot of
// the source issue shows it outward, a slot of the target inward; a type
// that is not directed shows it on one "BOTH" slot of each.
struct FakeLink {
  std::string type_id;
  std::string source;
  std::string target;
};

// A file attached to an issue, with its bytes. An empty MIME type is answered
// as null, as the tracker does for a type it could not tell.
struct FakeAttachment {
  std::string issue_id;
  std::string id;
  std::string name;
  std::string mime_type;
  std::string bytes;
  std::int64_t created = 0;
  nlohmann::ordered_json author = {{"login", "fake.user"}, {"fullName", "Fake User"}};
};

// How the tracker answers `$top` and `$skip` on every list it pages: as
// they ask, unless a test sets a fault. With `rows_per_answer`, each answer
// holds that many rows from `$skip` whatever `$top` asks (the largest
// value: every row from `$skip` on); with `ignores_skip`, every answer
// starts at the list's first row.
struct PagingFault {
  std::optional<std::uint64_t> rows_per_answer;
  bool ignores_skip = false;
};

struct TrackerState {
  PagingFault paging;

  // Attachments (fake_tracker_attachments.cpp). Their links are
  // "/api/files/attachments/<id>?sign=fake"; with `attachments_serve_html` set, a link
  // answers with the web UI's HTML page instead of the file.
  std::vector<FakeAttachment> attachments;
  bool attachments_serve_html = false;

  // Knowledge-base articles as the tracker answers them (fake_tracker_articles.cpp).
  std::vector<nlohmann::ordered_json> articles;
  std::string add_article(const std::string& project_id, const std::string& summary,
                          const std::string& content);

  // VCS servers, and the processors of each project by project id (fake_tracker_vcs.cpp).
  nlohmann::ordered_json vcs_servers = nlohmann::ordered_json::array();
  std::map<std::string, nlohmann::ordered_json> vcs_processors;
  std::string add_vcs_server(const std::string& url);

  // Source of the internal ids the fake hands out ("2-1", "2-2", ...).
  std::uint64_t next_id = 1;
  std::string new_id(const std::string& type_prefix = "2") {
    return type_prefix + "-" + std::to_string(next_id++);
  }

  // Projects, issues, boards and users, in the tracker's order.
  std::vector<FakeProject> projects;
  std::vector<FakeIssue> issues;
  std::vector<FakeBoard> boards;
  std::vector<FakeUser> users;
  std::string me_login;  // the token's user; empty: the first user

  // Adds a project with a State field (Open, In Progress, Fixed resolved) and
  // a Type field (Bug, Task); returns its internal id.
  std::string add_project(const std::string& short_name, const std::string& name = "");
  FakeProject* project_by_id(const std::string& id);
  FakeProject* project_by_short_name(const std::string& short_name);
  // Adds an issue to the project with that short name; returns its readable id.
  std::string add_issue(const std::string& project_short_name, const std::string& summary,
                        const std::string& description = "");
  FakeIssue* issue(const std::string& id_or_readable);
  // Adds a board; returns its id.
  std::string add_board(const std::string& name);
  FakeBoard* board(const std::string& id);
  // Adds a sprint to the board; returns its id.
  std::string add_sprint(const std::string& board_id, const std::string& name, bool is_current = false,
                         std::optional<std::int64_t> start = std::nullopt,
                         std::optional<std::int64_t> finish = std::nullopt);
  std::string add_user(const std::string& login, const std::string& full_name, const std::string& email = "");
  // Removes the user. As the tracker does, what the user wrote stays and
  // names its author as null: comments, work items and attachments.
  void delete_user(const std::string& login);

  // A project field entry in the tracker's shape (see FakeProject): `type`
  // is its project-side `$type`, `field_type` the id of its field type
  // ("enum[1]", "enum[*]", "user[1]", "state[1]", "period", "date", ...;
  // "[*]" marks a multi-value field).
  static nlohmann::ordered_json project_field(const std::string& type, const std::string& name,
                                              const std::string& field_type);
  // The issue-side `$type` the tracker expects for a project field entry:
  // Single… or Multi…IssueCustomField for the six bundle kinds,
  // DateIssueCustomField for a date field, else the project type with
  // "Project" turned into "Issue".
  static std::string issue_field_type(const nlohmann::ordered_json& project_field);
  // The calendar day ("YYYY-MM-DD") a date field's value shows to a user
  // whose clock is `utc_offset_minutes` from UTC: the tracker keeps the
  // instant it was sent and shows the day it falls on in the user's zone.
  // Empty when the field is missing or not a date.
  std::string date_shown(const std::string& issue, const std::string& field, int utc_offset_minutes);

  // JSON forms as the tracker answers them.
  nlohmann::ordered_json project_json(const FakeProject& project) const;
  nlohmann::ordered_json issue_json(const FakeIssue& issue) const;
  static nlohmann::ordered_json sprint_json(const FakeSprint& sprint);
  static nlohmann::ordered_json user_json(const FakeUser& user);
  // Comments, work items and activities by issue (readable id): JSON arrays
  // of rows as the tracker answers them, oldest first.
  std::map<std::string, nlohmann::ordered_json> comments;
  std::map<std::string, nlohmann::ordered_json> work_items;
  std::map<std::string, nlohmann::ordered_json> activities;
  // Link types ({"id", "name", "localizedName", "sourceToTarget",
  // "targetToSource", "directed"}) in the tracker's order, and the links.
  nlohmann::ordered_json link_types = nlohmann::ordered_json::array();
  std::vector<FakeLink> links;
  // Ids of link types the tracker answers as null inside link slots (it
  // documents a slot's `linkType` as nullable); they are left out of the
  // link type list as well.
  std::vector<std::string> null_link_types;
  // The link slots of an issue as "/api/issues/{id}/links" answers them.
  nlohmann::ordered_json link_slots_json(const std::string& issue) const;
  // Runs "<verb> <other>" or "remove <verb> <other>" on `issue` when the verb
  // is one of a link type's (ASCII case folded); sets `handled` then.
  // Returns the tracker's refusal, if any.
  std::optional<std::string> link_command(const std::string& command, const std::string& issue,
                                          bool& handled);
  // Adds a link type; returns its id. An empty verb is left out.
  std::string add_link_type(const std::string& name, const std::string& source_to_target,
                            const std::string& target_to_source, bool directed = true);
  std::string add_comment(const std::string& issue, std::string text, std::int64_t created = 0);
  // An empty text is stored as null: the tracker's work item without a text.
  std::string add_work_item(const std::string& issue, std::int64_t date, std::int64_t minutes,
                            const std::string& text = "");
  // Adds an activity of that category (for example "CommentsCategory").
  std::string add_activity(const std::string& issue, const std::string& category, std::int64_t timestamp);
};

}  // namespace velmora::testing

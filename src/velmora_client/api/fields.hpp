#pragma once
// Custom-field updates (with one retry under the field's real type) and
// tracker commands.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora_client/client.hpp"
#include "velmora_client/models/issue.hpp"

namespace velmora_client::api {

// Makes an update body for the given issue-side `$type`.
using FieldBodyBuilder = std::function<nlohmann::ordered_json(std::string_view type)>;

// Posts the body built with `first_type`. On an HTTP 400 exactly, looks the
// field's type up in the issue's project and, when it differs from the first
// guess, posts once more with it. Other failures (and an unresolved 400)
// are returned as they came.
void post_with_type_retry(const client::Client& client, std::string_view path, std::string_view issue_id,
                          std::string_view field_name, std::string_view first_type,
                          const FieldBodyBuilder& build_body);

// The issue-side type of the field as the issue's project configures it
// (see issue_field_type); none when the project or the field is not found
// or a read of them failed at the tracker. A lookup whose list did not end
// (ApiError::Kind::Invalid) and a refusal of memory are thrown.
std::optional<std::string> discover_issue_field_type(const client::Client& client, std::string_view issue_id,
                                                     std::string_view field_name);

// The issue-side type for a project field's type: the tracker's bundle kinds
// ("EnumProjectCustomField", and User, Version, Build, Owned, Group) become
// "Single<kind>IssueCustomField" or, for a multi-value field,
// "Multi<kind>IssueCustomField"; any other "<X>ProjectCustomField" becomes
// "<X>IssueCustomField". None when the text does not end in
// "ProjectCustomField".
std::optional<std::string> issue_field_type(std::string_view project_type, bool multi_value);

// "MY-PROJ" of "MY-PROJ-12": the text before the last hyphen, when not empty.
std::optional<std::string> project_short_from_issue_id(std::string_view issue_id);

// The typed updates below retry through post_with_type_retry; a value sent
// under a Multi… type goes as a one-element list.
void update_state(const client::Client& client, std::string_view issue_id, std::string_view state);
void update_enum_field(const client::Client& client, std::string_view issue_id, std::string_view field_name,
                       std::string_view value);
void update_estimation(const client::Client& client, std::string_view issue_id, std::uint32_t minutes);
// `date` is "YYYY-MM-DD", sent as 12:00 UTC of that day; a malformed one is
// refused before any request.
void set_date_field(const client::Client& client, std::string_view issue_id, std::string_view field_name,
                    std::string_view date);

std::vector<models::CustomField> list_issue_custom_fields(const client::Client& client,
                                                          std::string_view issue_id);

// Applies a command of the tracker's command language to the issues, as given.
void apply_command(const client::Client& client, std::string_view command,
                   const std::vector<std::string>& issue_ids);
void apply_command_one(const client::Client& client, std::string_view command, std::string_view issue_id);

// Puts the issues on the board's sprint through a command. Checks, in order:
// "board name is required", "sprint name is required", "at least one issue
// id is required"; names holding '{' or '}' are refused too.
void set_issues_sprint(const client::Client& client, const std::vector<std::string>& issue_ids,
                       std::string_view board_name, std::string_view sprint_name);

}  // namespace velmora_client::api

/*
 * Sets issue custom fields (State, an enum field, Estimation, a date field), lists them, and sends
 * commands, including the sprint command. Each setter builds a body with one customFields entry
 * for an assumed issue field type and posts it through post_with_type_retry. When the tracker
 * answers 400, that function reads the project's field settings with discover_issue_field_type. It
 * turns the project type into an issue type with issue_field_type and posts once more if the type
 * differs. apply_command and set_issues_sprint post readable ids to the commands endpoint.
 */
#include "velmora_client/api/fields.hpp"

#include <fmt/format.h>

#include "common/codec_record.hpp"
#include "common/text.hpp"
#include "velmora_client/api/errors.hpp"
#include "velmora_client/api/paging.hpp"
#include "velmora_client/api/path.hpp"
#include "velmora_client/api/projects.hpp"
#include "velmora_client/output.hpp"
#include "velmora_client/query.hpp"

namespace velmora_client::api::detail {

// The answer of the custom-field read: only its "customFields" list (missing
// reads as empty, null fails).
struct CustomFieldsOnly {
  std::vector<models::CustomField> custom_fields;
};

}  // namespace velmora_client::api::detail

VELMORA_CODEC_READ_ONLY(velmora_client::api::detail::CustomFieldsOnly)

template <>
struct velmora::codec::Schema<velmora_client::api::detail::CustomFieldsOnly> {
  static constexpr std::string_view name = "CustomFieldsOnly";
  static constexpr auto fields =
      std::tuple{field("customFields", &velmora_client::api::detail::CustomFieldsOnly::custom_fields)};
};
VELMORA_CODEC_DEFINE_READ_ONLY(velmora_client::api::detail::CustomFieldsOnly)

namespace velmora_client::api {

namespace {

// Project field types end in kProjectSuffix; issue_field_type replaces that suffix with
// kIssueSuffix.
constexpr std::string_view kProjectSuffix = "ProjectCustomField";
constexpr std::string_view kIssueSuffix = "IssueCustomField";
// Each project field's type and name, with whether it holds several values.
constexpr std::string_view kProjectFieldSelection = "$type,field(name,fieldType(isMultiValue))";
// 12 hours in milliseconds: 12 * 60 * 60 * 1000 = 43,200,000.
constexpr std::int64_t kMiddayMs = 12LL * 60 * 60 * 1000;

// Builds {"customFields":[{"name":…,"$type":…,"value":…}]}; ordered_json keeps the keys in that
// order.
nlohmann::ordered_json typed_update_body(std::string_view name, std::string_view type,
                                         nlohmann::ordered_json value) {
  nlohmann::ordered_json entry;
  entry["name"] = name;
  entry["$type"] = type;
  // A multi-value field takes a list of values: the one value becomes the
  // field's whole content.
  if (type.substr(0, 5) == "Multi" && !value.is_array())
    value = nlohmann::ordered_json::array({std::move(value)});
  // Example: for type "MultiEnumIssueCustomField" and value {"name":"x"}, the body carries
  // "value":[{"name":"x"}]. An array is sent as given. substr(0, 5) of a type shorter than five
  // characters is just that shorter text.
  entry["value"] = std::move(value);
  nlohmann::ordered_json body;
  body["customFields"] = nlohmann::ordered_json::array({std::move(entry)});
  return body;
}

// The object form update_state and update_enum_field send as a value: the name alone.
nlohmann::ordered_json named_value(std::string_view name) {
  nlohmann::ordered_json value;
  value["name"] = name;
  return value;
}

}  // namespace

// The caller's builder makes the body for a given type, so the second post differs from the first
// only in its type. At most two posts are made.
void post_with_type_retry(const client::Client& client, std::string_view path, std::string_view issue_id,
                          std::string_view field_name, std::string_view first_type,
                          const FieldBodyBuilder& build_body) {
  try {
    client.post_ignore(path, build_body(first_type));
    return;
  } catch (const client::ClientError& first) {
    // Only a status 400 answer leads to discovery; any other failure leaves at once as ApiError.
    if (first.kind != client::ClientError::Kind::Status || first.status != 400) throw ApiError(first);
    const auto discovered = discover_issue_field_type(client, issue_id, field_name);
    // When discovery finds no type, or finds the type just tried, the first failure is thrown, so
    // the caller sees why the first post was refused.
    if (!discovered || *discovered == first_type) throw ApiError(first);
    const auto retry_body = build_body(*discovered);
    // A failure of this second post replaces the first failure.
    client_call([&] { client.post_ignore(path, retry_body); });
  }
}

namespace {

// Whether a project field entry is the field of that name: an object
// whose "field" object names it.
bool names_field(const models::Json& entry, std::string_view name) {
  // A row not shaped like {"field":{"name":<string>}} is treated as no match, so odd rows are
  // passed over rather than failing the search.
  if (!entry.is_object()) return false;
  auto field = entry.find("field");
  if (field == entry.end() || !field->is_object()) return false;
  auto found = field->find("name");
  return found != field->end() && found->is_string() && found->get_ref<const std::string&>() == name;
}

}  // namespace

std::optional<std::string> discover_issue_field_type(const client::Client& client, std::string_view issue_id,
                                                     std::string_view field_name) {
  // Example: "PROJ-12" gives "PROJ". An id with no dash gives none, and no retry follows.
  const auto short_name = project_short_from_issue_id(issue_id);
  if (!short_name) return std::nullopt;
  std::optional<models::Json> entry;
  try {
    const auto project = find_project(client, *short_name);
    if (!project) return std::nullopt;
    // The project's database id goes into the path, encoded as one segment.
    const std::string path = fmt::format("/api/admin/projects/{}/customFields?fields={}",
                                         encode_path_segment(project->id), kProjectFieldSelection);
    entry = find_row<models::Json>(client, path,
                                   [&](const models::Json& row) { return names_field(row, field_name); });
  } catch (const ApiError& e) {
    // A read the tracker failed leaves the first answer standing. A list
    // that did not end, like a refusal of memory, is what the call says:
    // the first answer would hide why the change was not sent again.
    if (e.kind == ApiError::Kind::Client) return std::nullopt;
    throw;
  }
  // No project field has that name, so there is no type to retry with.
  if (!entry) return std::nullopt;
  auto type = entry->find("$type");
  if (type == entry->end() || !type->is_string()) return std::nullopt;
  // at() finds "field": names_field matched this entry only when "field" is an object.
  const models::Json& field = entry->at("field");
  bool multi = false;
  if (auto field_type = field.find("fieldType"); field_type != field.end() && field_type->is_object()) {
    auto flag = field_type->find("isMultiValue");
    // Only a JSON true marks the field multi-valued; a missing or non-boolean flag reads as
    // single.
    multi = flag != field_type->end() && flag->is_boolean() && flag->get<bool>();
  }
  return issue_field_type(type->get_ref<const std::string&>(), multi);
}

// Examples: "EnumProjectCustomField" with multi_value true gives "MultiEnumIssueCustomField".
// "StateProjectCustomField" gives "StateIssueCustomField". A type without the suffix gives none.
std::optional<std::string> issue_field_type(std::string_view project_type, bool multi_value) {
  // The length test runs first, so substr is never asked to start past the end.
  if (project_type.size() < kProjectSuffix.size() ||
      project_type.substr(project_type.size() - kProjectSuffix.size()) != kProjectSuffix) {
    return std::nullopt;
  }
  const std::string_view kind = project_type.substr(0, project_type.size() - kProjectSuffix.size());
  // The tracker's bundle kinds have one issue-side type per multiplicity;
  // the plain rewrite would name a type that does not exist.
  for (std::string_view bundle : {"Enum", "User", "Version", "Build", "Owned", "Group"}) {
    if (kind == bundle) return fmt::format("{}{}{}", multi_value ? "Multi" : "Single", kind, kIssueSuffix);
  }
  return fmt::format("{}{}", kind, kIssueSuffix);
}

std::optional<std::string> project_short_from_issue_id(std::string_view issue_id) {
  // The last dash splits the id: "MY-PROJ-7" gives "MY-PROJ". A leading dash, as in "-7", gives no
  // project.
  const auto dash = issue_id.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  return std::string(issue_id.substr(0, dash));
}

void update_state(const client::Client& client, std::string_view issue_id, std::string_view state) {
  const std::string path = fmt::format("/api/issues/{}?fields=idReadable,customFields(name,value(name))",
                                       encode_path_segment(issue_id));
  // "StateIssueCustomField" is tried first; the retry finds the project's real type on a 400
  // answer.
  post_with_type_retry(client, path, issue_id, "State", "StateIssueCustomField", [&](std::string_view type) {
    return typed_update_body("State", type, named_value(state));
  });
}

void update_enum_field(const client::Client& client, std::string_view issue_id, std::string_view field_name,
                       std::string_view value) {
  const std::string path = fmt::format("/api/issues/{}?fields=idReadable,customFields(name,value(name))",
                                       encode_path_segment(issue_id));
  post_with_type_retry(
      client, path, issue_id, field_name, "SingleEnumIssueCustomField",
      [&](std::string_view type) { return typed_update_body(field_name, type, named_value(value)); });
}

void update_estimation(const client::Client& client, std::string_view issue_id, std::uint32_t minutes) {
  const std::string path =
      fmt::format("/api/issues/{}?fields=idReadable,customFields(name,value(presentation))",
                  encode_path_segment(issue_id));
  post_with_type_retry(client, path, issue_id, "Estimation", "PeriodIssueCustomField",
                       [&](std::string_view type) {
                         nlohmann::ordered_json value;
                         // The minutes go as a presentation text, for example 90 becomes "90m".
                         value["presentation"] = fmt::format("{}m", minutes);
                         value["$type"] = "PeriodValue";
                         return typed_update_body("Estimation", type, std::move(value));
                       });
}

void set_date_field(const client::Client& client, std::string_view issue_id, std::string_view field_name,
                    std::string_view date) {
  std::int64_t ms = 0;
  try {
    // The tracker keeps a date field as 12:00 UTC of its day; midnight would
    // show as the day before to every user west of UTC.
    ms = output::parse_ymd_to_ms_utc(date) + kMiddayMs;
  } catch (const velmora::Error& e) {
    // A date text that does not parse becomes Invalid with the parser's message, before anything
    // is sent.
    throw ApiError::invalid(std::string(e.message()));
  }
  const std::string path =
      fmt::format("/api/issues/{}?fields=idReadable,customFields(name,value)", encode_path_segment(issue_id));
  post_with_type_retry(
      client, path, issue_id, field_name, "DateIssueCustomField",
      [&](std::string_view type) { return typed_update_body(field_name, type, nlohmann::ordered_json(ms)); });
}

std::vector<models::CustomField> list_issue_custom_fields(const client::Client& client,
                                                          std::string_view issue_id) {
  const std::string path = fmt::format(
      "/api/issues/{}?fields=customFields(name,value($type,name,presentation,fullName,login,minutes,text))",
      encode_path_segment(issue_id));
  // One plain read of the issue, not paged; only customFields is decoded, and a missing list gives
  // an empty vector.
  return client_call([&] { return client.get_json<detail::CustomFieldsOnly>(path).custom_fields; });
}

// Sends {"query": command, "issues":[{"idReadable": id}, …]} with the ids in the given order. An
// empty vector is not refused here, unlike in set_issues_sprint.
void apply_command(const client::Client& client, std::string_view command,
                   const std::vector<std::string>& issue_ids) {
  nlohmann::ordered_json body;
  body["query"] = command;
  auto issues = nlohmann::ordered_json::array();
  for (const auto& id : issue_ids) {
    nlohmann::ordered_json issue;
    issue["idReadable"] = id;
    issues.push_back(std::move(issue));
  }
  body["issues"] = std::move(issues);
  client_call([&] { client.post_ignore("/api/commands", body); });
}

void apply_command_one(const client::Client& client, std::string_view command, std::string_view issue_id) {
  apply_command(client, command, {std::string(issue_id)});
}

void set_issues_sprint(const client::Client& client, const std::vector<std::string>& issue_ids,
                       std::string_view board_name, std::string_view sprint_name) {
  // trim makes a name of spaces count as blank. All three checks run before the command is built
  // or anything is sent.
  if (velmora::text::trim(board_name).empty()) throw ApiError::invalid("board name is required");
  if (velmora::text::trim(sprint_name).empty()) throw ApiError::invalid("sprint name is required");
  if (issue_ids.empty()) throw ApiError::invalid("at least one issue id is required");
  std::string command;
  try {
    // A failure while building the command leaves as ApiError::Invalid with the same message.
    command = query::build_apply_sprint_command(board_name, sprint_name);
  } catch (const velmora::Error& e) {
    throw ApiError::invalid(std::string(e.message()));
  }
  apply_command(client, command, issue_ids);
}

}  // namespace velmora_client::api

/*
 * Looks up projects, the values of a project's State field, and users through the tracker's REST
 * paths. Project lookups go through one listing path: list_projects pages through it whole, and
 * find_project stops at the first row whose short name matches. get_project, resolve_project_id
 * and list_project_states build on find_project, so each costs a listing walk. list_project_states
 * then reads that project's custom fields by id and decodes the bundle values of the first State
 * entry. Each user call is one request wrapped by client_call.
 */
#include "velmora_client/api/projects.hpp"

#include <fmt/format.h>

#include "common/codec.hpp"
#include "velmora_client/api/errors.hpp"
#include "velmora_client/api/paging.hpp"
#include "velmora_client/api/path.hpp"

namespace velmora_client::api {

namespace {

// Listing and lookup share this path, so project rows decode from the same kProjectFields
// whichever call asked for them.
std::string projects_path() {
  return fmt::format("/api/admin/projects?fields={}", kProjectFields);
}

// A project field entry of the "State" field with a list of values.
bool is_state_field(const models::Json& entry) {
  // Any missing member or member of another shape rejects the entry instead of throwing, so
  // find_row moves on to the next custom field; the name must be exactly "State", case included.
  if (!entry.is_object()) return false;
  auto field = entry.find("field");
  if (field == entry.end() || !field->is_object()) return false;
  auto name = field->find("name");
  if (name == field->end() || !name->is_string() || name->get_ref<const std::string&>() != "State")
    return false;
  auto bundle = entry.find("bundle");
  if (bundle == entry.end() || !bundle->is_object()) return false;
  auto values = bundle->find("values");
  return values != bundle->end() && values->is_array();
}

}  // namespace

std::vector<models::Project> list_projects(const client::Client& client) {
  return fetch_all_pages<models::Project>(client, projects_path());
}

std::optional<models::Project> find_project(const client::Client& client, std::string_view short_name) {
  // The first row whose decoded short name matches byte for byte wins; later rows with the same
  // short name are never looked at.
  return find_row<models::Project>(client, projects_path(),
                                   [&](const models::Project& row) { return row.short_name == short_name; });
}

models::Project get_project(const client::Client& client, std::string_view short_name) {
  auto project = find_project(client, short_name);
  // Absence becomes ApiError::invalid here, so callers that need the project get an error rather
  // than an empty optional.
  if (!project) throw ApiError::invalid(fmt::format("project '{}' not found", short_name));
  return std::move(*project);
}

std::string resolve_project_id(const client::Client& client, std::string_view short_name) {
  return get_project(client, short_name).id;
}

std::vector<models::BundleValue> list_project_states(const client::Client& client,
                                                     std::string_view short_name) {
  const models::Project project = get_project(client, short_name);
  const std::string path = fmt::format(
      "/api/admin/projects/{}/customFields?fields=field(name),bundle(values(name,description,isResolved))",
      encode_path_segment(project.id));
  const auto entry = find_row<models::Json>(client, path, is_state_field);
  // A project without a matching State entry yields an empty list, not an error.
  if (!entry) return {};
  std::vector<models::BundleValue> states;
  // is_state_field already checked that bundle.values exists and is an array, so these at() calls
  // find their keys.
  for (const auto& value : entry->at("bundle").at("values")) {
    try {
      states.push_back(velmora::codec::decode_value<models::BundleValue>(value));
    } catch (const velmora::codec::DecodeError& e) {
      throw ApiError::invalid(fmt::format("decode state value: {}", e.message()));
    }
  }
  return states;
}

models::User get_user_me(const client::Client& client) {
  const std::string path = fmt::format("/api/users/me?fields={}", kUserFields);
  return client_call([&] { return client.get_json<models::User>(path); });
}

std::vector<models::User> list_users(const client::Client& client, const std::optional<std::string>& query,
                                     std::uint32_t top) {
  // `top` is sent as given and no paging follows, so at most one page of users comes back.
  std::string path = fmt::format("/api/users?fields={}&$top={}", kUserFields, top);
  // An empty query counts as none, so no bare "query=" is sent; a given value is escaped before it
  // is appended.
  if (query && !query->empty()) path += "&query=" + encode_query_value(*query);
  return client_call([&] { return client.get_json<std::vector<models::User>>(path); });
}

models::User get_user(const client::Client& client, std::string_view login) {
  const std::string path = fmt::format("/api/users/{}?fields={}", encode_path_segment(login), kUserFields);
  return client_call([&] { return client.get_json<models::User>(path); });
}

}  // namespace velmora_client::api

/*
 * Manages a project's VCS processors and lists the instance's VCS servers over the admin REST
 * paths. Every project call first resolves the short name to the project id through get_project,
 * then reads or writes under that project's processor path. Processors are read from ordered JSON
 * by parse_vcs_processor, which tolerates missing or mistyped members, and request bodies come
 * from build_vcs_processor_body with only the given members. Update and delete first check that
 * the processor is listed on the project, so an unknown id fails with the not-found error before
 * any write is sent.
 */
#include "velmora_client/api/vcs.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "velmora_client/api/errors.hpp"
#include "velmora_client/api/paging.hpp"
#include "velmora_client/api/path.hpp"
#include "velmora_client/api/projects.hpp"

namespace velmora_client::api {

namespace {

using Json = nlohmann::ordered_json;

// Server listing and server lookup share this path, asking only for id and url.
constexpr std::string_view kVcsServersPath = "/api/admin/vcsServers?fields=id,url";

// A missing key or a non-string value reads as the empty text, without an exception.
std::string text_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Strips every trailing slash, so "host//" and "host" compare equal, and a URL of only slashes
// becomes empty.
std::string_view without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

// Fails with the not-found message unless the project has the processor.
void require_processor(const client::Client& client, std::string_view project,
                       std::string_view processor_id) {
  (void)get_project_vcs_processor(client, project, processor_id);
}

}  // namespace

std::string vcs_processors_path(std::string_view project_id) {
  // The project id is escaped as a single path segment, so a '/' inside it cannot add a level.
  return fmt::format("/api/admin/projects/{}/plugins/vcsIntegrationSettings/processors",
                     encode_path_segment(project_id));
}

Json build_vcs_processor_body(const std::optional<std::string>& type,
                              const std::optional<std::string>& server_id,
                              const std::optional<std::string>& path,
                              const std::optional<std::string>& branch_specification,
                              std::optional<bool> enabled) {
  // Starts as an empty object so that a call with nothing given still sends {} rather than null.
  Json body = Json::object();
  if (type) body["$type"] = *type;
  // The server is referenced only by id, as a nested object.
  if (server_id) body["server"] = {{"id", *server_id}};
  if (path) body["path"] = *path;
  if (branch_specification) body["branchSpecification"] = *branch_specification;
  if (enabled) body["enabled"] = *enabled;
  return body;
}

models::VcsProcessor parse_vcs_processor(const Json& value) {
  models::VcsProcessor out;
  // Null, arrays and scalars give a processor with every text empty and enabled false.
  if (!value.is_object()) return out;
  out.id = text_member(value, "id");
  out.type = text_member(value, "$type");
  out.path = text_member(value, "path");
  out.branch_specification = text_member(value, "branchSpecification");
  const auto committers = value.find("committers");
  // committers is a group object: only its name is kept, and a null or missing group leaves the
  // text empty.
  if (committers != value.end() && committers->is_object()) out.committers = text_member(*committers, "name");
  const auto enabled = value.find("enabled");
  // enabled is true only for a JSON true; a missing member or the string "true" reads as false.
  out.enabled = enabled != value.end() && enabled->is_boolean() && enabled->get<bool>();
  const auto server = value.find("server");
  if (server != value.end() && server->is_object()) {
    out.server_url = text_member(*server, "url");
    out.server_id = text_member(*server, "id");
  }
  return out;
}

std::vector<models::VcsProcessor> list_project_vcs_processors(const client::Client& client,
                                                              std::string_view project) {
  const auto found = get_project(client, project);
  const std::string path =
      fmt::format("/api/admin/projects/{}?fields=plugins(vcsIntegrationSettings(processors({})))",
                  encode_path_segment(found.id), kVcsProcessorFields);
  // One request with nested fields brings the processors inside the project object, so no paging
  // is involved.
  const Json answer = client_call([&] { return client.get_json<Json>(path); });
  const Json* node = &answer;
  // The walk returns an empty list at the first missing key or non-object step, so a project
  // without these settings lists no processors rather than failing.
  for (const char* key : {"plugins", "vcsIntegrationSettings", "processors"}) {
    if (!node->is_object()) return {};
    const auto it = node->find(key);
    if (it == node->end()) return {};
    node = &*it;
  }
  if (!node->is_array()) return {};
  std::vector<models::VcsProcessor> out;
  out.reserve(node->size());
  for (const auto& item : *node) out.push_back(parse_vcs_processor(item));
  return out;
}

models::VcsProcessor get_project_vcs_processor(const client::Client& client, std::string_view project,
                                               std::string_view processor_id) {
  // The full list is read on every call; the first processor with a matching id is moved out of
  // the temporary list.
  for (auto& processor : list_project_vcs_processors(client, project)) {
    if (processor.id == processor_id) return std::move(processor);
  }
  throw ApiError::invalid(fmt::format("VCS processor '{}' not found on project '{}'", processor_id, project));
}

std::vector<models::VcsServer> list_vcs_servers(const client::Client& client) {
  return fetch_all_pages<models::VcsServer>(client, kVcsServersPath);
}

models::VcsProcessor create_project_vcs_processor(const client::Client& client, std::string_view project,
                                                  std::string_view server_url, std::string_view path,
                                                  const std::optional<std::string>& branch_specification,
                                                  bool enabled) {
  // A path that is empty after trimming is rejected before any request is made.
  if (velmora::text::trim(path).empty()) throw ApiError::invalid("path is required");
  const auto found = get_project(client, project);
  const std::string_view wanted = without_trailing_slashes(server_url);
  // Trailing slashes are ignored on both sides, so a configured "host/x/" matches a requested
  // "host/x"; the first matching server supplies the id.
  const auto server = find_row<models::VcsServer>(client, kVcsServersPath, [&](const models::VcsServer& row) {
    return without_trailing_slashes(row.url) == wanted;
  });
  if (!server) {
    throw ApiError::invalid(
        fmt::format("VCS server '{}' is not configured in YouTrack; add it under Administration > "
                    "Integrations > VCS first",
                    server_url));
  }
  // The type is always kGiteaProcessorType, and the server goes by the found server's id, not the
  // URL given.
  const Json body = build_vcs_processor_body(std::string(kGiteaProcessorType), server->id, std::string(path),
                                             branch_specification, enabled);
  const std::string target = fmt::format("{}?fields={}", vcs_processors_path(found.id), kVcsProcessorFields);
  return parse_vcs_processor(client_call([&] { return client.post_json<Json>(target, body); }));
}

models::VcsProcessor update_project_vcs_processor(const client::Client& client, std::string_view project,
                                                  std::string_view processor_id,
                                                  const std::optional<std::string>& path,
                                                  const std::optional<std::string>& branch_specification,
                                                  std::optional<bool> enabled) {
  const auto found = get_project(client, project);
  // Lists the processors, looking the project up again, and throws the not-found error when the id
  // is absent; the processor itself is not used.
  require_processor(client, project, processor_id);
  // Type and server are never sent on update, so only path, branch specification and enabled can
  // change; a call with none of them posts {}.
  const Json body = build_vcs_processor_body(std::nullopt, std::nullopt, path, branch_specification, enabled);
  const std::string target = fmt::format("{}/{}?fields={}", vcs_processors_path(found.id),
                                         encode_path_segment(processor_id), kVcsProcessorFields);
  // The update is a POST to the processor's own path, and its answer is parsed like a listed
  // processor.
  return parse_vcs_processor(client_call([&] { return client.post_json<Json>(target, body); }));
}

void delete_project_vcs_processor(const client::Client& client, std::string_view project,
                                  std::string_view processor_id) {
  const auto found = get_project(client, project);
  require_processor(client, project, processor_id);
  const std::string target =
      fmt::format("{}/{}", vcs_processors_path(found.id), encode_path_segment(processor_id));
  // The answer body is ignored; only a failing request surfaces, through client_call.
  client_call([&] { client.delete_ignore(target); });
}

}  // namespace velmora_client::api

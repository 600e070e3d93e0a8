#pragma once
// A project's VCS processors and the instance's VCS servers.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora_client/client.hpp"
#include "velmora_client/models/article.hpp"

namespace velmora_client::api {

// `committers` is a user group: only its name is asked for and shown.
inline constexpr std::string_view kVcsProcessorFields =
    "id,$type,enabled,path,branchSpecification,committers(name),server(id,url)";
// The only processor type created.
inline constexpr std::string_view kGiteaProcessorType = "GiteaChangesProcessor";

std::vector<models::VcsProcessor> list_project_vcs_processors(const client::Client& client,
                                                              std::string_view project);

// The first processor with that id; ApiError::Invalid "VCS processor '{id}'
// not found on project '{project}'" when there is none.
models::VcsProcessor get_project_vcs_processor(const client::Client& client, std::string_view project,
                                               std::string_view processor_id);

// Creates a Gitea processor for `path` on the configured server whose URL
// equals `server_url`, trailing '/' ignored on both sides.
models::VcsProcessor create_project_vcs_processor(const client::Client& client, std::string_view project,
                                                  std::string_view server_url, std::string_view path,
                                                  const std::optional<std::string>& branch_specification,
                                                  bool enabled);

// Sends only what is given (possibly nothing: the empty object).
models::VcsProcessor update_project_vcs_processor(const client::Client& client, std::string_view project,
                                                  std::string_view processor_id,
                                                  const std::optional<std::string>& path,
                                                  const std::optional<std::string>& branch_specification,
                                                  std::optional<bool> enabled);

void delete_project_vcs_processor(const client::Client& client, std::string_view project,
                                  std::string_view processor_id);

std::vector<models::VcsServer> list_vcs_servers(const client::Client& client);

// A processor as the tracker sends it; what is missing or of another type
// reads as the empty text or false, and `committers` (a user group, or null)
// as the group's name. Never fails.
models::VcsProcessor parse_vcs_processor(const nlohmann::ordered_json& value);

// "/api/admin/projects/{id}/plugins/vcsIntegrationSettings/processors".
std::string vcs_processors_path(std::string_view project_id);

// "$type", "server" {"id"}, "path", "branchSpecification", "enabled", each
// only when given.
nlohmann::ordered_json build_vcs_processor_body(const std::optional<std::string>& type,
                                                const std::optional<std::string>& server_id,
                                                const std::optional<std::string>& path,
                                                const std::optional<std::string>& branch_specification,
                                                std::optional<bool> enabled);

}  // namespace velmora_client::api

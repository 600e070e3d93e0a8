#pragma once
// Projects, the values of a project's State field, and users.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_client/client.hpp"
#include "velmora_client/models/issue.hpp"
#include "velmora_client/models/user.hpp"

namespace velmora_client::api {

inline constexpr std::string_view kProjectFields =
    "id,shortName,name,description,archived,leader(id,login,fullName,email,banned)";
inline constexpr std::string_view kUserFields = "id,login,fullName,email,banned";

// Every project, in the tracker's order (paged).
std::vector<models::Project> list_projects(const client::Client& client);

// The first project whose short name equals `short_name` byte for byte;
// ApiError::Invalid "project '<name>' not found" when none does.
models::Project get_project(const client::Client& client, std::string_view short_name);

// The project of that short name, looked up as `get_project` does; none
// when the list holds no such project.
std::optional<models::Project> find_project(const client::Client& client, std::string_view short_name);

// The internal id of that project.
std::string resolve_project_id(const client::Client& client, std::string_view short_name);

// The values of the project's first "State" field with a values list; empty
// when the project has none.
std::vector<models::BundleValue> list_project_states(const client::Client& client,
                                                     std::string_view short_name);

models::User get_user_me(const client::Client& client);

// One request of at most `top` users, filtered by `query` when it is given
// and not empty.
std::vector<models::User> list_users(const client::Client& client, const std::optional<std::string>& query,
                                     std::uint32_t top);

models::User get_user(const client::Client& client, std::string_view login);

}  // namespace velmora_client::api

#pragma once
// Agile boards and their sprints.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora_client/client.hpp"
#include "velmora_client/models/issue.hpp"

namespace velmora_client::api {

// Every board, in the tracker's order (paged).
std::vector<models::AgileBoard> list_boards(const client::Client& client);

// The first board named exactly `board_name`; ApiError::BoardNotFound else.
models::AgileBoard resolve_board(const client::Client& client, std::string_view board_name);

// Every sprint of the board with that id, in the tracker's order (paged).
std::vector<models::Sprint> fetch_all_sprints(const client::Client& client, std::string_view board_id);

// The sprints of the board named `board_name`.
std::vector<models::Sprint> list_sprints(const client::Client& client, std::string_view board_name);

// {"name", "start", "finish"}, each only when given.
nlohmann::ordered_json build_sprint_body(const std::optional<std::string>& name,
                                         std::optional<std::int64_t> start,
                                         std::optional<std::int64_t> finish);

// Refuses a blank name ("sprint name is required") before anything is sent.
models::Sprint create_sprint(const client::Client& client, std::string_view board_name,
                             std::string_view sprint_name, std::optional<std::int64_t> start,
                             std::optional<std::int64_t> finish);

// Changes the first sprint named exactly `sprint_name` on the board; at least
// one change must be given. ApiError::SprintNotFound when no sprint has it.
models::Sprint update_sprint(const client::Client& client, std::string_view board_name,
                             std::string_view sprint_name, const std::optional<std::string>& new_name,
                             std::optional<std::int64_t> start, std::optional<std::int64_t> finish);

}  // namespace velmora_client::api

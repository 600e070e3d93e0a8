/*
 * Lists agile boards and their sprints, and creates or updates sprints, finding boards and sprints
 * by exact name. Lookups read paged listings through fetch_all_pages and find_row. Each write is a
 * POST wrapped in client_call whose path asks back the fields in kSprintWriteFields. Both writes
 * resolve the board first, so an unknown board fails before any body is sent.
 */
#include "velmora_client/api/agile.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "velmora_client/api/errors.hpp"
#include "velmora_client/api/paging.hpp"
#include "velmora_client/api/path.hpp"

namespace velmora_client::api {

namespace {
constexpr std::string_view kSprintWriteFields = "id,name,isCurrent,start,finish,archived";
// The board listing asks only for id and name, which is all resolve_board compares and the callers
// use.
constexpr std::string_view kBoardsPath = "/api/agiles?fields=id,name";

std::string sprints_path(std::string_view board_id) {
  // The board id goes through encode_path_segment so that it stays one segment of the path.
  return fmt::format("/api/agiles/{}/sprints?fields=id,name,isCurrent,start,finish",
                     encode_path_segment(board_id));
}
}  // namespace

std::vector<models::AgileBoard> list_boards(const client::Client& client) {
  return fetch_all_pages<models::AgileBoard>(client, kBoardsPath);
}

models::AgileBoard resolve_board(const client::Client& client, std::string_view board_name) {
  auto board = find_row<models::AgileBoard>(
      client, kBoardsPath, [&](const models::AgileBoard& row) { return row.name == board_name; });
  // When several boards share a name, the first in the tracker's order is taken.
  if (!board) throw ApiError::board_not_found(std::string(board_name));
  return std::move(*board);
}

std::vector<models::Sprint> fetch_all_sprints(const client::Client& client, std::string_view board_id) {
  return fetch_all_pages<models::Sprint>(client, sprints_path(board_id));
}

std::vector<models::Sprint> list_sprints(const client::Client& client, std::string_view board_name) {
  const auto board = resolve_board(client, board_name);
  // Two lookups: the board by name, then all of its sprints by id.
  return fetch_all_sprints(client, board.id);
}

nlohmann::ordered_json build_sprint_body(const std::optional<std::string>& name,
                                         std::optional<std::int64_t> start,
                                         std::optional<std::int64_t> finish) {
  auto body = nlohmann::ordered_json::object();
  // Absent values are left out rather than sent as null; for example, only a finish gives
  // {"finish": ...}.
  if (name) body["name"] = *name;
  if (start) body["start"] = *start;
  if (finish) body["finish"] = *finish;
  return body;
}

models::Sprint create_sprint(const client::Client& client, std::string_view board_name,
                             std::string_view sprint_name, std::optional<std::int64_t> start,
                             std::optional<std::int64_t> finish) {
  // A blank or whitespace-only name is refused before the board lookup, so no request is made. A
  // name that passes is sent untrimmed.
  if (velmora::text::trim(sprint_name).empty()) throw ApiError::invalid("sprint name is required");
  const auto board = resolve_board(client, board_name);
  const auto body = build_sprint_body(std::string(sprint_name), start, finish);
  const std::string path =
      fmt::format("/api/agiles/{}/sprints?fields={}", encode_path_segment(board.id), kSprintWriteFields);
  return client_call([&] { return client.post_json<models::Sprint>(path, body); });
}

models::Sprint update_sprint(const client::Client& client, std::string_view board_name,
                             std::string_view sprint_name, const std::optional<std::string>& new_name,
                             std::optional<std::int64_t> start, std::optional<std::int64_t> finish) {
  // This check comes before any request, so it fails even for a board that does not exist.
  if (!new_name && !start && !finish) {
    throw ApiError::invalid("nothing to update: pass at least one of --name, --start, --finish");
  }
  const auto board = resolve_board(client, board_name);
  const auto found = find_row<models::Sprint>(
      client, sprints_path(board.id), [&](const models::Sprint& row) { return row.name == sprint_name; });
  if (!found) throw ApiError::sprint_not_found(std::string(sprint_name), std::string(board_name));
  const auto body = build_sprint_body(new_name, start, finish);
  // An update is a POST to the sprint's own path and asks back the same fields as creation.
  const std::string path = fmt::format("/api/agiles/{}/sprints/{}?fields={}", encode_path_segment(board.id),
                                       encode_path_segment(found->id), kSprintWriteFields);
  return client_call([&] { return client.post_json<models::Sprint>(path, body); });
}

}  // namespace velmora_client::api

/*
 * Runs `vel board list`. It loads the active configuration, builds a client from it, fetches the
 * agile boards and prints them as JSON or as a table. Each fallible step is wrapped in
 * velmora::with_context under a label naming that step.
 */
#include "vel/commands/board/board.hpp"

#include <nlohmann/json.hpp>

#include <ostream>

#include "common/error.hpp"
#include "vel/presentation/json.hpp"
#include "vel/presentation/table.hpp"
#include "velmora_client/api/agile.hpp"
#include "velmora_client/client.hpp"

namespace vel::commands::board {

void render_boards_table(std::ostream& out, const std::vector<velmora_client::models::AgileBoard>& boards) {
  presentation::Table table;
  table.header = {"BOARD NAME", "ID"};
  for (const auto& board : boards) table.rows.push_back({board.name, board.id});
  presentation::print_table(out, table);
}

void run(const BoardCommand& command, Context& ctx) {
  // BoardListArgs is the variant's only alternative, so std::get always succeeds here; adding a
  // second alternative would make it throw std::bad_variant_access for the new one.
  const auto& args = std::get<BoardListArgs>(command);
  auto active = ctx.load_config();
  auto client = ctx.client(active.config);
  auto boards =
      velmora::with_context("fetch agile boards", [&] { return velmora_client::api::list_boards(*client); });
  if (args.json) {
    const auto json =
        velmora::with_context("serialize boards as JSON", [&] { return velmora::codec::encode(boards); });
    presentation::print_json(ctx.out, json);
    return;
  }
  render_boards_table(ctx.out, boards);
}

}  // namespace vel::commands::board

#pragma once
// `vel board list`: the tracker's agile boards.

#include <iosfwd>
#include <vector>

#include "vel/commands/board/args.hpp"
#include "vel/context.hpp"
#include "velmora_client/models/issue.hpp"

namespace vel::commands::board {

void run(const BoardCommand& command, Context& ctx);

// Header "BOARD NAME", "ID"; one row per board in the given order.
void render_boards_table(std::ostream& out, const std::vector<velmora_client::models::AgileBoard>& boards);

}  // namespace vel::commands::board

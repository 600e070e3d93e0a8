#pragma once
// `vel sprint list|current|create|update`: the sprints of one agile board.

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vel/commands/sprint/args.hpp"
#include "vel/context.hpp"
#include "velmora_client/models/issue.hpp"
#include "velmora_config/config.hpp"

namespace vel::commands::sprint {

// Loads the active configuration and runs the subcommand.
void run(const SprintCommand& command, Context& ctx);

// The --board text as typed when it is not blank, else the configured board;
// throws "no board specified: ..." when neither names one.
std::string resolve_board(const std::optional<std::string>& board, const velmora_config::Config& config);

// "Sprints in board '<board>':" and a line per sprint, "* <name> [current]"
// for the one the tracker flags current and "  <name>" for the others.
void render_sprint_list(std::ostream& out, std::string_view board,
                        const std::vector<velmora_client::models::Sprint>& sprints);

// The sprint as JSON, or "<verb> sprint '<name>' on board '<board>'.".
void emit_sprint_result(std::ostream& out, const velmora_client::models::Sprint& sprint,
                        std::string_view board, bool json, std::string_view verb);

void list(const SprintListArgs& args, const velmora_config::Config& config, Context& ctx);
void current(const SprintCurrentArgs& args, const velmora_config::Config& config, Context& ctx);
// Under --dry-run, create and update check their input, print their
// "DRY-RUN: " line and send nothing.
void create(const SprintCreateArgs& args, const velmora_config::Config& config, Context& ctx);
void update(const SprintUpdateArgs& args, const velmora_config::Config& config, Context& ctx);

}  // namespace vel::commands::sprint

/*
 * Runs the sprint subcommands. run loads the active configuration once and dispatches on the
 * variant. Each runner resolves the board, calls the agile API through the client inside an error
 * context, and prints JSON or a text line. create and update turn --start and --finish into UTC
 * milliseconds before sending and check their input inside the same context. Under dry run they
 * therefore still fail on bad input, but they return an empty Sprint and print only their DRY-RUN
 * line.
 */
#include "vel/commands/sprint/sprint.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <variant>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/text.hpp"
#include "vel/overload.hpp"
#include "vel/presentation/json.hpp"
#include "velmora_client/api/agile.hpp"
#include "velmora_client/output.hpp"
#include "velmora_client/sprint_resolution.hpp"

namespace vel::commands::sprint {
namespace {

using velmora_client::models::Sprint;

// Absent text stays absent. Present text is read as YYYY-MM-DD into UTC milliseconds, and a parse
// failure carries the option name, such as "--start", as its context.
std::optional<std::int64_t> date_option(const std::optional<std::string>& text, const char* option) {
  if (!text) return std::nullopt;
  return velmora::with_context(option, [&] { return velmora_client::output::parse_ymd_to_ms_utc(*text); });
}

// True for empty text and for text that trim reduces to nothing, so "   " counts as blank.
bool blank(std::string_view text) {
  return velmora::text::trim(text).empty();
}

}  // namespace

// A blank --board such as "  " falls through to the configured board instead of being used as a
// name.
std::string resolve_board(const std::optional<std::string>& board, const velmora_config::Config& config) {
  if (board && !blank(*board)) return *board;
  if (!config.board_name.empty()) return config.board_name;
  throw velmora::Error("no board specified: pass --board <name> or set `config set board <name>`");
}

void render_sprint_list(std::ostream& out, std::string_view board, const std::vector<Sprint>& sprints) {
  out << fmt::format("Sprints in board '{}':\n", board);
  for (const auto& sprint : sprints) {
    if (sprint.is_current) {
      out << fmt::format("* {} [current]\n", sprint.name);
    } else {
      out << fmt::format("  {}\n", sprint.name);
    }
  }
}

void emit_sprint_result(std::ostream& out, const Sprint& sprint, std::string_view board, bool json,
                        std::string_view verb) {
  if (json) {
    presentation::print_json(out, velmora::codec::encode(sprint));
  } else {
    out << fmt::format("{} sprint '{}' on board '{}'.\n", verb, sprint.name, board);
  }
}

void list(const SprintListArgs& args, const velmora_config::Config& config, Context& ctx) {
  const auto client = ctx.client(config);
  const std::string board = resolve_board(args.board, config);
  const auto sprints = velmora::with_context(
      "list sprints", [&] { return velmora_client::api::list_sprints(*client, board); });
  if (args.json) {
    presentation::print_json(ctx.out, velmora::codec::encode(sprints));
  } else {
    render_sprint_list(ctx.out, board, sprints);
  }
}

void current(const SprintCurrentArgs& args, const velmora_config::Config& config, Context& ctx) {
  const auto client = ctx.client(config);
  const std::string board = resolve_board(args.board, config);
  const auto sprints = velmora::with_context(
      "list sprints", [&] { return velmora_client::api::list_sprints(*client, board); });
  // picked points into sprints, so it is valid only while sprints lives. It can be null, and both
  // output modes handle that case.
  const Sprint* picked = velmora_client::sprint_resolution::determine_current_sprint_now(sprints);
  if (args.json) {
    if (picked != nullptr) {
      presentation::print_json(ctx.out, velmora::codec::encode(*picked));
    } else {
      // The literal null keeps JSON output valid when no sprint is picked.
      ctx.out << "null\n";
    }
  } else if (picked != nullptr) {
    ctx.out << fmt::format("Current sprint for board '{}': {}\n", board, picked->name);
  } else {
    ctx.out << fmt::format("No sprints found for board '{}'.\n", board);
  }
}

void create(const SprintCreateArgs& args, const velmora_config::Config& config, Context& ctx) {
  const auto client = ctx.client(config);
  const std::string board = resolve_board(args.board, config);
  // Both dates are parsed before any request, so a malformed date fails even under dry run.
  const auto start = date_option(args.start, "--start");
  const auto finish = date_option(args.finish, "--finish");
  const Sprint created = velmora::with_context("create sprint", [&] {
    // The name check runs inside the context so the error reads as a create failure. Under dry run
    // the default Sprint returned here is never printed.
    if (blank(args.name)) throw velmora::Error("sprint name is required");
    if (ctx.dry_run) return Sprint{};
    return velmora_client::api::create_sprint(*client, board, args.name, start, finish);
  });
  if (ctx.dry_run) {
    ctx.out << fmt::format("DRY-RUN: would create sprint '{}' on board '{}'.\n", args.name, board);
    return;
  }
  emit_sprint_result(ctx.out, created, board, args.json, "Created");
}

void update(const SprintUpdateArgs& args, const velmora_config::Config& config, Context& ctx) {
  const auto client = ctx.client(config);
  const std::string board = resolve_board(args.board, config);
  const auto start = date_option(args.start, "--start");
  const auto finish = date_option(args.finish, "--finish");
  const Sprint updated = velmora::with_context("update sprint", [&] {
    // The sprint being addressed is not itself a change, so at least one new name or date must be
    // given.
    if (!args.name && !start && !finish) {
      throw velmora::Error("nothing to update: pass at least one of --name, --start, --finish");
    }
    // The tracker would accept it and leave the sprint without a name.
    if (args.name && blank(*args.name)) throw velmora::Error("the new sprint name must not be empty");
    // As in create, validation still runs under dry run and the empty Sprint is never printed.
    if (ctx.dry_run) return Sprint{};
    return velmora_client::api::update_sprint(*client, board, args.sprint, args.name, start, finish);
  });
  if (ctx.dry_run) {
    ctx.out << fmt::format("DRY-RUN: would update sprint '{}' on board '{}'.\n", args.sprint, board);
    return;
  }
  emit_sprint_result(ctx.out, updated, board, args.json, "Updated");
}

// The configuration is loaded once here and passed down, so the client and the board default in
// each runner come from the same configuration.
void run(const SprintCommand& command, Context& ctx) {
  const auto active = ctx.load_config();
  std::visit(Overload{
                 [&](const SprintListArgs& args) { list(args, active.config, ctx); },
                 [&](const SprintCurrentArgs& args) { current(args, active.config, ctx); },
                 [&](const SprintCreateArgs& args) { create(args, active.config, ctx); },
                 [&](const SprintUpdateArgs& args) { update(args, active.config, ctx); },
             },
             command);
}

}  // namespace vel::commands::sprint

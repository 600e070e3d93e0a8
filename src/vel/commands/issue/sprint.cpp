// sprint show and sprint set: the sprints an issue is on, and moving issues
// onto a sprint of an agile board.

#include <ostream>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/text.hpp"
#include "vel/commands/issue/bodies.hpp"
#include "vel/commands/issue/frame.hpp"
#include "vel/commands/issue/helpers.hpp"
#include "velmora_client/api/api.hpp"
#include "velmora_client/sprint_resolution.hpp"

namespace vel::commands::issue {

namespace api = velmora_client::api;
using velmora::with_context;

namespace sprint_show {
// Writes a heading, then one line per sprint in the order given. The current sprint is marked with
// a leading '*' and a trailing '[current]', and the others are indented by two spaces so the names
// line up. An empty list prints '(none)' under the heading.
void render(std::string_view issue_id, const std::vector<velmora_client::models::Sprint>& sprints,
            Context& ctx) {
  ctx.out << fmt::format("Sprints for issue '{}':\n", issue_id);
  if (sprints.empty()) {
    ctx.out << "  (none)\n";
    return;
  }
  for (const auto& sprint : sprints) {
    if (sprint.is_current) {
      ctx.out << fmt::format("* {} [current]\n", sprint.name);
    } else {
      ctx.out << fmt::format("  {}\n", sprint.name);
    }
  }
}

// The listing is the command's result: --quiet does not silence it.
void run(const IssueSprintShowArgs& args, const Config& config, Context& ctx) {
  const auto client = ctx.client(config);
  const auto sprints =
      with_context("list issue sprints", [&] { return api::list_issue_sprints(*client, args.issue_id); });
  // With --json the sprints are encoded as they came back, with no heading and no '(none)' line.
  if (args.json) {
    print_json(ctx,
               with_context("serialize sprints as JSON", [&] { return velmora::codec::encode(sprints); }));
  } else {
    render(args.issue_id, sprints, ctx);
  }
}
}  // namespace sprint_show

namespace sprint_set {
// Picks the sprint from the first of these that applies: a non-blank --sprint, the configured
// default sprint, then the sprint the resolver finds current among the board's sprints. Only the
// last of these makes a request. Throws when the resolver picks no sprint.
std::string resolve_sprint(const std::optional<std::string>& sprint, const Config& config,
                           const velmora_client::client::Client& client, const std::string& board) {
  // A blank value such as '  ' counts as absent and falls through to the default. A non-blank
  // value is returned as given, with its surrounding spaces kept.
  if (sprint && !velmora::text::trim(*sprint).empty()) return *sprint;
  if (!config.default_sprint.empty()) return config.default_sprint;
  const auto sprints = with_context("list sprints", [&] { return api::list_sprints(client, board); });
  const auto* current = velmora_client::sprint_resolution::determine_current_sprint_now(sprints);
  if (current == nullptr) {
    throw velmora::Error(fmt::format(
        "could not determine current sprint for board '{}' (no sprints found); pass --sprint <name>", board));
  }
  return current->name;
}

void run(const IssueSprintSetArgs& args, const Config& config, Context& ctx) {
  const auto client = ctx.client(config);
  const std::string board = pick_board(args.board, config);
  // Read in a dry run too, so the plan names the sprint a real run would use.
  const std::string sprint = resolve_sprint(args.sprint, config, *client, board);
  // Joined once and used in both text messages; for example, ids A-1 and A-2 give 'A-1, A-2'.
  const std::string issues = fmt::format("{}", fmt::join(args.issue_ids, ", "));
  // Board and sprint resolution above has already run in a dry run too, so only this write is
  // skipped.
  if (!ctx.dry_run) {
    with_context("apply sprint to issues",
                 [&] { api::set_issues_sprint(*client, args.issue_ids, board, sprint); });
  }
  if (args.json) {
    // The JSON result has the same shape with and without --dry-run.
    Json out = envelope("issues", args.issue_ids, "sprint-set");
    out["board"] = board;
    out["sprint"] = sprint;
    print_envelope(ctx, std::move(out));
  } else if (ctx.dry_run) {
    status(ctx, fmt::format("DRY-RUN: would move {} to sprint {} on board {}.", issues, sprint, board));
  } else {
    status(ctx, fmt::format("Sprint updated for {} -> {} ({}).", issues, sprint, board));
  }
}
}  // namespace sprint_set

}  // namespace vel::commands::issue

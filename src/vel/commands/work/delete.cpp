/*
 * Deletes one work item after an optional confirmation. run picks one of three outcomes: dry run,
 * declined prompt or real deletion. emit_outcome reports each of them as a JSON envelope or a text
 * line.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <ostream>

#include "common/error.hpp"
#include "vel/commands/work/work.hpp"
#include "vel/presentation/confirm.hpp"
#include "vel/presentation/json.hpp"
#include "velmora_client/api/comments.hpp"

namespace vel::commands::work::del {

// JSON is printed even when quiet; in the envelope, ok is false exactly when the user declined.
void emit_outcome(const WorkDeleteArgs& args, bool dry_run, bool aborted, Context& ctx) {
  if (args.json) {
    nlohmann::ordered_json envelope = {{"issue", args.issue_id},  {"action", "work-delete"},
                                       {"work_id", args.work_id}, {"dry_run", dry_run},
                                       {"ok", !aborted},          {"aborted", aborted}};
    presentation::print_json(ctx.out, envelope);
  } else if (ctx.quiet) {
    return;
  } else if (aborted) {
    ctx.out << "Aborted.\n";
  } else if (dry_run) {
    ctx.out << fmt::format("DRY-RUN: would delete work item {} from {}.\n", args.work_id, args.issue_id);
  } else {
    ctx.out << fmt::format("Deleted work item {} from {}.\n", args.work_id, args.issue_id);
  }
}

void run(const WorkDeleteArgs& args, const velmora_config::Config& config, Context& ctx) {
  const auto client = ctx.client(config);
  // A dry run never asks: there is nothing to confirm.
  if (ctx.dry_run) return emit_outcome(args, true, false, ctx);
  // --yes skips the prompt; a declined prompt reports an abort without calling the API.
  if (!args.yes &&
      !presentation::confirm(
          ctx.out, ctx.in, fmt::format("Delete work item {} from {}? [y/N] ", args.work_id, args.issue_id))) {
    return emit_outcome(args, false, true, ctx);
  }
  velmora::with_context(fmt::format("delete work item {}", args.work_id),
                        [&] { velmora_client::api::delete_work_item(*client, args.issue_id, args.work_id); });
  emit_outcome(args, false, false, ctx);
}

}  // namespace vel::commands::work::del

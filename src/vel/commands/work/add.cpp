/*
 * Logs time against an issue: the description words are joined with single blanks and validated,
 * the API call is made unless this is a dry run, and the outcome is printed as JSON or as text.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <ostream>

#include "common/error.hpp"
#include "vel/commands/work/work.hpp"
#include "vel/presentation/json.hpp"
#include "velmora_client/api/comments.hpp"

namespace vel::commands::work::add {

void run(const WorkAddArgs& args, const velmora_config::Config& config, Context& ctx) {
  const auto client = ctx.client(config);
  const std::string description = fmt::format("{}", fmt::join(args.description, " "));
  // The description is checked first: with both faults it is the one reported.
  if (description.empty()) throw velmora::Error("description is required");
  if (args.minutes == 0) throw velmora::Error("minutes must be a positive integer");

  // A dry run skips the call, yet the JSON envelope still says ok and the text output says what
  // would be logged.
  if (!ctx.dry_run) {
    velmora::with_context("add work item", [&] {
      velmora_client::api::add_work_item(*client, args.issue_id, args.minutes, description);
    });
  }

  // JSON is checked before quiet, so --json prints even in quiet mode.
  if (args.json) {
    nlohmann::ordered_json envelope = {{"issue", args.issue_id},  {"action", "work-add"},
                                       {"minutes", args.minutes}, {"description", description},
                                       {"dry_run", ctx.dry_run},  {"ok", true}};
    presentation::print_json(ctx.out, envelope);
  } else if (ctx.quiet) {
    return;
  } else if (ctx.dry_run) {
    ctx.out << fmt::format("DRY-RUN: would log {} minutes to {} ({}).\n", args.minutes, args.issue_id,
                           description);
  } else {
    ctx.out << "Work item added successfully.\n";
  }
}

}  // namespace vel::commands::work::add

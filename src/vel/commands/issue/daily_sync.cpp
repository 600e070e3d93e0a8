// daily-sync: log time, comment and move the state of one issue in one call.

#include <fmt/format.h>

#include "common/error.hpp"
#include "vel/commands/issue/bodies.hpp"
#include "vel/commands/issue/frame.hpp"
#include "velmora_client/api/api.hpp"

namespace vel::commands::issue::daily_sync {

namespace api = velmora_client::api;

void run(const IssueDailySyncArgs& args, const Config& config, Context& ctx) {
  const auto client = ctx.client(config);
  api::DailySyncRequest request;
  // Absent options become 0 or empty strings; the preview below treats those values as steps not
  // requested.
  request.minutes = args.minutes.value_or(0);
  request.work = args.work.value_or("");
  request.comment = args.comment.value_or("");
  request.state = args.state.value_or("");

  if (ctx.dry_run) {
    status(ctx, fmt::format("DRY-RUN: would run daily sync for {}:", args.issue_id));
    if (request.minutes != 0) {
      // The time entry is described by --work when given, otherwise by the comment text.
      status(ctx, fmt::format("- log {} minutes ({})", request.minutes,
                              request.work.empty() ? request.comment : request.work));
    }
    if (!request.comment.empty()) status(ctx, fmt::format("- add comment: {}", request.comment));
    if (!request.state.empty()) status(ctx, fmt::format("- set state to {}", request.state));
    return;
  }

  std::vector<std::string> done;
  try {
    done = api::daily_sync(*client, args.issue_id, request);
  } catch (const api::DailySyncFailure& failure) {
    // What was done stays done; list it before the error so nothing is
    // repeated by hand.
    if (!failure.completed.empty()) {
      status(ctx, fmt::format("Partial sync for {}:", args.issue_id));
      for (const auto& step : failure.completed) status(ctx, fmt::format("- {}", step));
    }
    // Rethrows the carried error after the partial list, so the command still fails.
    throw failure.error;
  }
  status(ctx, fmt::format("Daily sync completed for {}.", args.issue_id));
  // One line per step the API reports as done, in the order it returns them.
  for (const auto& step : done) status(ctx, fmt::format("- {}", step));
}

}  // namespace vel::commands::issue::daily_sync

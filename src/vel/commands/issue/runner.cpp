/*
 * Dispatches one `vel issue` subcommand. The configuration is loaded once. A visit over the
 * command variant then hands the configuration and the context to the run function of the matching
 * subcommand. The sprint group is a variant of its own and is visited a second time. Link and
 * unlink share one body and differ only in the unlink flag passed to it.
 */
#include "vel/commands/issue/runner.hpp"

#include "vel/commands/issue/attachment.hpp"
#include "vel/commands/issue/bodies.hpp"
#include "vel/commands/issue/history.hpp"
#include "vel/commands/issue/inspect.hpp"
#include "vel/commands/issue/link.hpp"
#include "vel/commands/issue/timeline.hpp"
#include "vel/overload.hpp"

namespace vel::commands::issue {

void run(const IssueCommand& command, Context& ctx) {
  // `active` must outlive the visit, because `config` is a reference into it and every branch
  // captures that reference.
  const auto active = ctx.load_config();
  const Config& config = active.config;
  // std::visit needs a branch callable for every alternative of IssueCommand, so adding a
  // subcommand without adding a branch here fails to compile.
  std::visit(Overload{
                 [&](const IssueCreateArgs& a) { create::run(a, config, ctx); },
                 [&](const IssueUpdateArgs& a) { update::run(a, config, ctx); },
                 [&](const IssueDeleteArgs& a) { delete_::run(a, config, ctx); },
                 [&](const IssueCommentArgs& a) { comment::run(a, config, ctx); },
                 [&](const IssueInspectArgs& a) { inspect::run(a, config, ctx); },
                 [&](const IssueHistoryArgs& a) { history::run(a, config, ctx); },
                 [&](const IssueSprintCommands& sprint_command) {
                   // The sprint group is itself a variant, so this inner visit picks show or set
                   // with the same config and context.
                   std::visit(Overload{
                                  [&](const IssueSprintShowArgs& a) { sprint_show::run(a, config, ctx); },
                                  [&](const IssueSprintSetArgs& a) { sprint_set::run(a, config, ctx); },
                              },
                              sprint_command);
                 },
                 [&](const IssueTagCommands& a) { tag::run(a, config, ctx); },
                 [&](const IssueLinkArgs& a) { link::run_link_inner(a, config, false, ctx); },
                 [&](const IssueUnlinkArgs& a) { link::run_link_inner(a, config, true, ctx); },
                 [&](const IssueAttachmentCommands& a) { attachment::run(a, config, ctx); },
                 [&](const IssueApplyArgs& a) { apply::run(a, config, ctx); },
                 [&](const IssueGetFieldArgs& a) { get_field::run(a, config, ctx); },
                 [&](const IssueSetFieldArgs& a) { set_field::run(a, config, ctx); },
                 [&](const IssueSetStateArgs& a) { set_state::run(a, config, ctx); },
                 [&](const IssueSetEstimationArgs& a) { set_estimation::run(a, config, ctx); },
                 [&](const IssueDailySyncArgs& a) { daily_sync::run(a, config, ctx); },
                 [&](const IssueTimelineArgs& a) { timeline::run(a, config, ctx); },
                 [&](const IssueScheduleArgs& a) { schedule::run(a, config, ctx); },
             },
             command);
}

}  // namespace vel::commands::issue

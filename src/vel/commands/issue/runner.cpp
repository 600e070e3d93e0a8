#include "vel/commands/issue/runner.hpp"

#include <fmt/format.h>

#include "common/error.hpp"
#include "vel/commands/issue/bodies.hpp"

namespace vel::commands::issue {
namespace {

// Stands in for a subcommand whose body is not built yet.
[[noreturn]] void not_available(std::string_view subcommand) {
  throw velmora::Error(fmt::format("`vel issue {}` is not available yet", subcommand));
}

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

void run(const IssueCommand& command, Context& ctx) {
  const auto active = ctx.load_config();
  const Config& config = active.config;
  std::visit(Overload{
                 [&](const IssueCreateArgs& a) { create::run(a, config, ctx); },
                 [&](const IssueUpdateArgs& a) { update::run(a, config, ctx); },
                 [&](const IssueDeleteArgs& a) { delete_::run(a, config, ctx); },
                 [&](const IssueCommentArgs& a) { comment::run(a, config, ctx); },
                 [&](const IssueInspectArgs&) { not_available("inspect"); },
                 [&](const IssueHistoryArgs&) { not_available("history"); },
                 [&](const IssueSprintCommands& a) {
                   if (const auto* show = std::get_if<IssueSprintShowArgs>(&a)) {
                     sprint_show::run(*show, config, ctx);
                   } else {
                     sprint_set::run(std::get<IssueSprintSetArgs>(a), config, ctx);
                   }
                 },
                 [&](const IssueTagCommands& a) { tag::run(a, config, ctx); },
                 [&](const IssueLinkArgs&) { not_available("link"); },
                 [&](const IssueUnlinkArgs&) { not_available("unlink"); },
                 [&](const IssueAttachmentCommands&) { not_available("attachment"); },
                 [&](const IssueApplyArgs& a) { apply::run(a, config, ctx); },
                 [&](const IssueGetFieldArgs& a) { get_field::run(a, config, ctx); },
                 [&](const IssueSetFieldArgs& a) { set_field::run(a, config, ctx); },
                 [&](const IssueSetStateArgs& a) { set_state::run(a, config, ctx); },
                 [&](const IssueSetEstimationArgs& a) { set_estimation::run(a, config, ctx); },
                 [&](const IssueDailySyncArgs& a) { daily_sync::run(a, config, ctx); },
                 [&](const IssueTimelineArgs&) { not_available("timeline"); },
                 [&](const IssueScheduleArgs& a) { schedule::run(a, config, ctx); },
             },
             command);
}

}  // namespace vel::commands::issue

#pragma once
// `vel issue timeline` (alias `gantt`): start, end, estimation, assignees,
// dependencies, parent and children of a set of issues, as a table or JSON.

#include "vel/commands/issue/args.hpp"
#include "vel/context.hpp"
#include "vel/presentation/table.hpp"
#include "velmora_client/models/timeline.hpp"
#include "velmora_config/config.hpp"

namespace vel::commands::issue::timeline {

void run(const IssueTimelineArgs& args, const velmora_config::Config& config, Context& ctx);

// One row per entry, in timeline order.
presentation::Table timeline_table(const velmora_client::models::Timeline& timeline);

}  // namespace vel::commands::issue::timeline

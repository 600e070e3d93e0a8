/*
 * Builds a timeline for issues chosen either by a query or by a list of ids. run turns the
 * arguments into a selector and a field configuration, then asks the API to build the timeline.
 * The result is printed as JSON or, through timeline_table, as a table. In the table, a missing
 * date, estimate, assignee, parent or list shows as '-'.
 */
#include "vel/commands/issue/timeline.hpp"

#include <ostream>
#include <string>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "vel/commands/issue/frame.hpp"
#include "vel/commands/issue/helpers.hpp"
#include "vel/presentation/compact_text.hpp"
#include "velmora_client/api/api.hpp"

namespace vel::commands::issue::timeline {

namespace api = velmora_client::api;
namespace models = velmora_client::models;

namespace {

// Length budget handed to compact_text for the SUMMARY column.
constexpr std::size_t kSummaryBudget = 40;

std::string or_dash(const std::optional<std::string>& text) {
  return text ? *text : "-";
}

}  // namespace

presentation::Table timeline_table(const models::Timeline& timeline) {
  presentation::Table table;
  table.header = {"ID",       "SUMMARY",    "START",  "END",     "EST (MIN)",
                  "ASSIGNEE", "DEPENDS ON", "PARENT", "CHILDREN"};
  for (const auto& entry : timeline.entries) {
    table.rows.push_back({
        entry.id,
        presentation::compact_text(entry.summary, kSummaryBudget),
        or_dash(entry.start_date),
        or_dash(entry.end_date),
        entry.estimation_minutes ? std::to_string(*entry.estimation_minutes) : "-",
        or_dash(entry.assignee),
        join_or_dash(entry.dependencies),
        or_dash(entry.parent),
        join_or_dash(entry.children),
    });
  }
  return table;
}

void run(const IssueTimelineArgs& args, const velmora_config::Config& config, Context& ctx) {
  api::TimelineSelector selector;
  // A query takes precedence over ids: when both are given, the ids are ignored.
  if (args.query) {
    selector = api::TimelineQuery{*args.query};
  } else if (!args.issue_ids.empty()) {
    selector = api::TimelineIds{args.issue_ids};
  } else {
    // With neither given, the command fails before any client is made or request is sent.
    throw velmora::Error("provide one or more issue ids or --query");
  }
  // The field names and link verbs are copied from the arguments unchanged, so the builder reads
  // start, estimation, due date, assignee, dependency and parent data under exactly these names.
  models::TimelineConfig timeline_config;
  timeline_config.start_date_field = args.start_field;
  timeline_config.estimation_field = args.estimation_field;
  timeline_config.due_date_field = args.due_field;
  timeline_config.assignee_field = args.assignee_field;
  timeline_config.dependency_verb = args.dependency_link;
  timeline_config.parent_verb = args.aggregation_link;
  timeline_config.minutes_per_day = args.minutes_per_day;

  const auto client = ctx.client(config);
  const auto result = velmora::with_context(
      "build timeline", [&] { return api::build_timeline(*client, selector, timeline_config); });
  if (args.json) {
    print_json(ctx, velmora::codec::encode(result));
  } else if (result.entries.empty()) {
    ctx.out << "No issues.\n";
  } else {
    presentation::print_table(ctx.out, timeline_table(result));
  }
}

}  // namespace vel::commands::issue::timeline

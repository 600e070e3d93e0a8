/*
 * Implements `vel work list`. It fetches every work item of one issue through the tracker client,
 * under with_context labelled "list work items". It prints the items either as encoded JSON or as
 * a five-column table, and prints a one-line message instead of a table when there are none.
 */
#include <fmt/format.h>

#include <ostream>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "vel/commands/work/work.hpp"
#include "vel/presentation/json.hpp"
#include "vel/presentation/table.hpp"
#include "velmora_client/api/comments.hpp"
#include "velmora_client/duration.hpp"
#include "velmora_client/output.hpp"

namespace vel::commands::work::list {
namespace {

// The tracker's own text when it sent one, else the minutes in short form;
// nothing for no time at all.
std::string duration_cell(const velmora_client::models::WorkDuration& duration) {
  // Order of preference: the tracker's own text, then humanized minutes. For example, an empty
  // text with minutes 90 gives humanize_minutes(90), and zero or negative minutes give an empty
  // cell.
  if (!duration.presentation.empty()) return duration.presentation;
  if (duration.minutes > 0) return velmora_client::duration::humanize_minutes(duration.minutes);
  return "";
}

}  // namespace

void run(const WorkListArgs& args, const velmora_config::Config& config, Context& ctx) {
  const auto client = ctx.client(config);
  const auto items = velmora::with_context(
      "list work items", [&] { return velmora_client::api::list_work_items_full(*client, args.issue_id); });

  // JSON is printed before the empty check, so an issue without items still gets encoded JSON
  // rather than the "No work items" line.
  if (args.json) {
    presentation::print_json(ctx.out, velmora::codec::encode(items));
    return;
  }
  if (items.empty()) {
    ctx.out << fmt::format("No work items on {}.\n", args.issue_id);
    return;
  }
  presentation::Table table{{"ID", "DATE", "DURATION", "AUTHOR", "TEXT"}, {}};
  table.rows.reserve(items.size());
  for (const auto& item : items) {
    table.rows.push_back({item.id, velmora_client::output::format_millis(item.date),
                          duration_cell(item.duration), velmora_client::output::author_name(item.author),
                          item.text});
  }
  presentation::print_table(ctx.out, table);
}

}  // namespace vel::commands::work::list

// get-field, set-field, set-state, set-estimation and schedule: one custom
// field of one issue at a time.

#include <ostream>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/text.hpp"
#include "vel/commands/issue/bodies.hpp"
#include "vel/commands/issue/frame.hpp"
#include "vel/commands/issue/helpers.hpp"
#include "velmora_client/api/api.hpp"
#include "velmora_client/output.hpp"

namespace vel::commands::issue {

namespace api = velmora_client::api;
using velmora::with_context;

namespace get_field {
// A read: neither --quiet nor --dry-run applies.
void run(const IssueGetFieldArgs& args, const Config& config, Context& ctx) {
  const auto client = ctx.client(config);
  const auto fields = with_context("fetch custom fields",
                                   [&] { return api::list_issue_custom_fields(*client, args.issue_id); });
  // The name match is exact and case-sensitive; when several fields share a name, the first one
  // wins.
  const auto it =
      std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.name == args.field; });
  if (it == fields.end()) {
    throw velmora::Error(fmt::format("custom field '{}' not found on {}", args.field, args.issue_id));
  }
  // The bare output and the JSON "value" both use this one presentation text.
  const std::string text = velmora_client::output::custom_field_value_presentation(*it);
  if (!args.json) {
    ctx.out << text << '\n';
    return;
  }
  Json out = Json::object();
  out["field"] = it->name;
  // A null raw value becomes JSON null rather than its presentation text; "raw" keeps the value
  // unconverted.
  out["value"] = it->value.is_null() ? Json(nullptr) : Json(text);
  out["type"] = value_type(it->value);
  out["raw"] = it->value;
  print_json(ctx, out);
}
}  // namespace get_field

namespace set_field {
void run(const IssueSetFieldArgs& args, const Config& config, Context& ctx) {
  const auto client = ctx.client(config);
  // Words are joined before the trim check, so a value made only of blank words still counts as
  // missing.
  const std::string value = join_words(args.value);
  // The value is validated before the field name, so with both blank the value error is the one
  // reported.
  if (velmora::text::trim(value).empty()) throw velmora::Error("value is required");
  if (velmora::text::trim(args.field).empty()) throw velmora::Error("field name is required");
  if (!ctx.dry_run) {
    // A dry run skips only the request; the output branch below still runs, so JSON reports the
    // intended change.
    with_context(phrase::set_on(args.field, args.issue_id),
                 [&] { api::update_enum_field(*client, args.issue_id, args.field, value); });
  }
  if (args.json) {
    Json out = envelope("issue", args.issue_id, "set-field");
    out["field"] = args.field;
    out["value"] = value;
    print_envelope(ctx, std::move(out));
  } else if (ctx.dry_run) {
    status(ctx, fmt::format("DRY-RUN: would set {} on {} to {}.", args.field, args.issue_id, value));
  } else {
    status(ctx, fmt::format("{} updated for {} -> {}.", args.field, args.issue_id, value));
  }
}
}  // namespace set_field

namespace set_state {
void run(const IssueSetStateArgs& args, const Config& config, Context& ctx) {
  const auto client = ctx.client(config);
  // Positional words are joined with single spaces, e.g. In and Progress give "In Progress".
  const std::string state = join_words(args.state);
  if (velmora::text::trim(state).empty()) throw velmora::Error("state value is required");
  if (!ctx.dry_run) {
    with_context("update state", [&] { api::update_state(*client, args.issue_id, state); });
  }
  if (args.json) {
    Json out = envelope("issue", args.issue_id, "set-state");
    out["state"] = state;
    print_envelope(ctx, std::move(out));
  } else if (ctx.dry_run) {
    status(ctx, fmt::format("DRY-RUN: would set state of {} to {}.", args.issue_id, state));
  } else {
    status(ctx, fmt::format("State updated for {} -> {}.", args.issue_id, state));
  }
}
}  // namespace set_state

namespace set_estimation {
void run(const IssueSetEstimationArgs& args, const Config& config, Context& ctx) {
  // Zero is rejected before the client is built, so this check needs no configuration.
  if (args.minutes == 0) throw velmora::Error("minutes must be a positive integer");
  const auto client = ctx.client(config);
  if (!ctx.dry_run) {
    with_context("update estimation", [&] { api::update_estimation(*client, args.issue_id, args.minutes); });
  }
  if (args.json) {
    Json out = envelope("issue", args.issue_id, "set-estimation");
    out["minutes"] = args.minutes;
    print_envelope(ctx, std::move(out));
  } else if (ctx.dry_run) {
    status(ctx,
           fmt::format("DRY-RUN: would set estimation of {} to {} minutes.", args.issue_id, args.minutes));
  } else {
    status(ctx, fmt::format("Estimation updated for {} -> {} minutes.", args.issue_id, args.minutes));
  }
}
}  // namespace set_estimation

namespace schedule {
void run(const IssueScheduleArgs& args, const Config& config, Context& ctx) {
  // Checked before the client is built; either date alone is enough.
  if (!args.start_date && !args.due_date)
    throw velmora::Error("pass at least one of --start-date / --due-date");
  const auto client = ctx.client(config);
  // Each date is its own request; a failure stops here and leaves the
  // earlier date set.
  std::vector<std::pair<std::string, std::string>> applied;
  // Skips an absent date; otherwise sends it (except in a dry run) and records field and date, so
  // the output lists only the dates asked for.
  auto set = [&](const std::string& field, const std::optional<std::string>& date) {
    if (!date) return;
    if (!ctx.dry_run) {
      with_context(phrase::set_on(field, args.issue_id),
                   [&] { api::set_date_field(*client, args.issue_id, field, *date); });
    }
    applied.emplace_back(field, *date);
  };
  set(args.start_field, args.start_date);
  set(args.due_field, args.due_date);

  if (args.json) {
    Json fields = Json::array();
    // Each applied date becomes an object holding the field name and the date as typed, start
    // first when both are given.
    for (const auto& [field, date] : applied) fields.push_back(Json{{"field", field}, {"date", date}});
    Json out = envelope("issue", args.issue_id, "schedule");
    out["fields"] = std::move(fields);
    print_envelope(ctx, std::move(out));
    return;
  }
  std::vector<std::string> list;
  // Each pair prints as field=date, and the pairs are joined with ", ".
  for (const auto& [field, date] : applied) list.push_back(fmt::format("{}={}", field, date));
  const std::string updates = fmt::format("{}", fmt::join(list, ", "));
  if (ctx.dry_run) {
    status(ctx, fmt::format("DRY-RUN: would set {} on {}.", updates, args.issue_id));
  } else {
    status(ctx, fmt::format("Scheduled {} ({}).", args.issue_id, updates));
  }
}
}  // namespace schedule

}  // namespace vel::commands::issue

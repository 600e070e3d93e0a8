/*
 * Reads one issue's inspection record with a single inspect_issue call and prints it either as
 * JSON or as a sectioned text report. render walks the record in a fixed order: the heading, the
 * description, the custom fields in kFieldRows, sprints, the last kRecent comments and work items,
 * links and, only when there are any, warnings. Long comment and work item texts are shortened to
 * kTextBudget. Empty sections print "(none)", so each printed heading has at least one line under
 * it.
 */
#include "vel/commands/issue/inspect.hpp"

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "vel/commands/issue/frame.hpp"
#include "vel/presentation/compact_text.hpp"
#include "velmora_client/api/api.hpp"
#include "velmora_client/duration.hpp"
#include "velmora_client/output.hpp"

namespace vel::commands::issue::inspect {

namespace api = velmora_client::api;
namespace models = velmora_client::models;
namespace output = velmora_client::output;

namespace {

// Only the entries that output::tail returns from each list are shown, at most this many.
constexpr std::size_t kRecent = 5;
constexpr std::size_t kTextBudget = 180;

// One line of the Fields section: the label printed and the custom field names handed to
// custom_field_presentation for it.
struct FieldRow {
  const char* label;
  std::vector<std::string> names;  // looked up in this order
};

const FieldRow kFieldRows[] = {
    {"Type", {"Type"}},
    {"State", {"State"}},
    {"Priority", {"Priority"}},
    {"Assignee", {"Assignee", "Assignee(s)"}},
    {"Estimation", {"Estimation"}},
    {"Spent time", {"Spent time"}},
};

bool non_empty(const std::optional<std::string>& text) {
  return text && !text->empty();
}

// Lines end at line feeds (a carriage return before one goes with it); a
// final line feed starts no further line.
void print_description(std::ostream& out, std::string_view text) {
  // For example, "a\r\nb\n" prints "  a" and "  b". A carriage return with no line feed after it
  // is printed as it is.
  if (text.empty()) {
    out << "  (none)\n";
    return;
  }
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out << "  " << line << '\n';
    // The last line had no line feed, so nothing follows it.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

std::string link_label(const std::optional<models::IssueLinkType>& link_type) {
  if (!link_type) return "linked";
  const models::IssueLinkType& type = *link_type;
  // The label prefers the localized name, then the plain name, then the target-to-source wording.
  // A link with no type, or with no usable name, reads "linked".
  if (non_empty(type.localized_name)) return *type.localized_name;
  if (!type.name.empty()) return type.name;
  if (non_empty(type.target_to_source)) return *type.target_to_source;
  return "linked";
}

std::string work_duration(const models::WorkDuration& duration) {
  if (!duration.presentation.empty()) return duration.presentation;
  // Under one minute with no presentation gives an empty text, which leaves a double blank in the
  // work item line.
  if (duration.minutes >= 1) return velmora_client::duration::humanize_minutes(duration.minutes);
  return "";
}

}  // namespace

void render(std::ostream& out, const models::IssueInspect& inspect) {
  const auto& issue = inspect.issue;
  out << fmt::format("{}: {}\n", issue.id_readable, issue.summary);

  out << "\nDescription:\n";
  print_description(out, issue.description);

  out << "\nFields:\n";
  for (const auto& row : kFieldRows) {
    std::string value = output::custom_field_presentation(issue.custom_fields, row.names);
    // A field missing from the issue or with an empty presentation shows "N/A". Labels are padded
    // to 12 columns so the values line up; the longest label with its colon takes 11.
    if (value.empty()) value = "N/A";
    out << fmt::format("  {:<12} {}\n", std::string(row.label) + ":", value);
  }

  out << "\nSprints:\n";
  if (inspect.sprints.empty()) out << "  (none)\n";
  for (const auto& sprint : inspect.sprints) {
    out << fmt::format("  - {}{}\n", sprint.name, sprint.is_current ? " [current]" : "");
  }

  out << "\nRecent comments:\n";
  if (inspect.comments.empty()) out << "  (none)\n";
  for (const auto& comment : output::tail(inspect.comments, kRecent)) {
    const std::string when = comment.created ? output::format_millis(*comment.created) : "-";
    out << fmt::format("  - {} {}: {}\n", when, output::author_name(comment.author),
                       presentation::compact_text(comment.text, kTextBudget));
  }

  out << "\nRecent work items:\n";
  if (inspect.work_items.empty()) out << "  (none)\n";
  for (const auto& item : output::tail(inspect.work_items, kRecent)) {
    out << fmt::format("  - {} {} {}: {}\n", output::format_millis(item.date), work_duration(item.duration),
                       output::author_name(item.author), presentation::compact_text(item.text, kTextBudget));
  }

  out << "\nLinks:\n";
  // This tracks printed lines, not link groups. A link type with an empty issue list adds nothing,
  // so links with no issues still end in "(none)".
  bool any_link = false;
  for (const auto& link : inspect.links) {
    const std::string label = link_label(link.link_type);
    for (const auto& linked : link.issues) {
      out << fmt::format("  - {}: {} {}{}\n", label, linked.id_readable, linked.summary,
                         linked.resolved ? " [resolved]" : "");
      any_link = true;
    }
  }
  if (!any_link) out << "  (none)\n";

  if (!inspect.warnings.empty()) {
    out << "\nWarnings:\n";
    for (const auto& warning : inspect.warnings) out << "  - " << warning << '\n';
  }
}

void run(const IssueInspectArgs& args, const velmora_config::Config& config, Context& ctx) {
  const auto client = ctx.client(config);
  const auto inspect =
      velmora::with_context("inspect issue", [&] { return api::inspect_issue(*client, args.issue_id); });
  // The text form returns here; the JSON path below encodes the whole record.
  if (!args.json) {
    render(ctx.out, inspect);
    return;
  }
  // The printed record leaves out the sprints: the text form shows them, the
  // JSON form never carried them.
  Json json =
      velmora::with_context("serialize inspect as JSON", [&] { return velmora::codec::encode(inspect); });
  json.erase("sprints");
  print_json(ctx, json);
}

}  // namespace vel::commands::issue::inspect

/*
 * Runs `vel list`. It builds the search text, then fetches the matching issues either page by page
 * or as the one page the user sized. Issues whose sprints could not be read get a warning on the
 * error stream. The issues are optionally sorted by project and number, then printed as a numbered
 * table or as flattened JSON. Grouping happens before either output, so both the table's row
 * numbers and the JSON order follow it.
 */
#include "vel/commands/list/list.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <ostream>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "vel/presentation/json.hpp"
#include "vel/presentation/table.hpp"
#include "velmora_client/api/api.hpp"
#include "velmora_client/output.hpp"
#include "velmora_client/query.hpp"

namespace vel::commands::list {
namespace {

using velmora_client::models::Issue;
using Json = nlohmann::ordered_json;

// Number of issues requested per page when the whole result is read.
constexpr std::uint32_t kPageSize = 100;

std::string or_text(std::string value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

}  // namespace

std::string build_list_query(const ListArgs& args, const velmora_config::Config& config) {
  // A blank --query such as '   ' is ignored, and the filters build the query instead.
  if (args.query) {
    auto trimmed = velmora::text::trim(*args.query);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  std::optional<std::string_view> board;
  // An empty configured board adds no board filter.
  if (!config.board_name.empty()) board = config.board_name;
  return velmora_client::query::build_query(view_of(args.sprint), view_of(args.assignee),
                                            view_of(args.issue_type), board, args.include_resolved);
}

std::string_view project_prefix(std::string_view id) {
  // Splits at the last dash, so a prefix containing dashes stays whole: 'MY-APP-12' gives
  // 'MY-APP'.
  auto dash = id.rfind('-');
  return dash == std::string_view::npos ? id : id.substr(0, dash);
}

std::uint64_t issue_number(std::string_view id) {
  auto dash = id.rfind('-');
  if (dash == std::string_view::npos) return 0;
  auto rest = id.substr(dash + 1);
  // One leading '+' is dropped, so 'A-+7' gives 7. Both 'A-' and 'A-+' give 0.
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty() || rest.front() == '-') return 0;
  return velmora::text::parse_u64(rest).value_or(0);
}

void apply_grouping(std::vector<Issue>& issues, ListGroupBy group_by) {
  if (group_by == ListGroupBy::none) return;
  // The sort is stable, so issues with the same prefix and number (for example ids with no number,
  // which all count as 0) keep the tracker's order. Prefixes compare as bytes and numbers as
  // integers, so A-9 sorts before A-10.
  std::stable_sort(issues.begin(), issues.end(), [](const Issue& a, const Issue& b) {
    const auto pa = project_prefix(a.id_readable);
    const auto pb = project_prefix(b.id_readable);
    if (pa != pb) return pa < pb;
    return issue_number(a.id_readable) < issue_number(b.id_readable);
  });
}

void render_issues_table(std::ostream& out, const std::vector<Issue>& issues) {
  using velmora_client::output::custom_field_presentation;
  presentation::Table table;
  table.header = {"#", "ID", "Type", "State", "Estimation", "Spent Time", "Sprint", "Assignee", "Title"};
  // Row numbers count the issues in their final order, starting at 1.
  std::size_t row = 0;
  for (const auto& issue : issues) {
    const auto& fields = issue.custom_fields;
    std::string sprints;
    // Sprint names are joined with ', ' in the issue's own order.
    for (const auto& sprint : issue.sprints) {
      if (!sprints.empty()) sprints += ", ";
      sprints += sprint.name;
    }
    // An empty lookup shows 'N/A' in each column, except the assignee column, which shows
    // 'unassigned' when the lookup over 'Assignee' and 'Assignee(s)' gives empty text.
    table.rows.push_back({
        std::to_string(++row),
        issue.id_readable,
        or_text(custom_field_presentation(fields, {"Type"}), "N/A"),
        or_text(custom_field_presentation(fields, {"State"}), "N/A"),
        or_text(custom_field_presentation(fields, {"Estimation"}), "N/A"),
        or_text(custom_field_presentation(fields, {"Spent time"}), "N/A"),
        issue.sprints.empty() ? std::string("N/A") : sprints,
        or_text(custom_field_presentation(fields, {"Assignee", "Assignee(s)"}), "unassigned"),
        issue.summary,
    });
  }
  presentation::print_table(out, table);
  // Prints '1 issue', '0 issues' or '2 issues' as the count requires.
  out << issues.size() << " issue" << (issues.size() == 1 ? "" : "s") << "\n";
}

Json flatten_issues_for_json(const std::vector<Issue>& issues, bool custom_fields) {
  Json rows = Json::array();
  for (const auto& issue : issues) {
    Json row = Json::object();
    row["idReadable"] = issue.id_readable;
    row["summary"] = issue.summary;
    for (const auto& field : issue.custom_fields) {
      const auto& name = field.name;
      // Nameless fields have no key, and the reserved names would land on the fixed keys. For
      // example, a custom field called 'summary' cannot replace the issue's summary.
      if (name.empty() || name == "idReadable" || name == "summary" || name == "sprints" ||
          name == "customFields") {
        continue;
      }
      // Assigning to an existing key keeps its position.
      row[name] = velmora_client::output::custom_field_value_presentation(field);
    }
    // These keys are written after the custom fields, so in each object 'sprints' (and, when
    // requested, 'customFields') come last.
    row["sprints"] = velmora::codec::encode(issue.sprints);
    if (custom_fields) row["customFields"] = velmora::codec::encode(issue.custom_fields);
    rows.push_back(std::move(row));
  }
  return rows;
}

void print_unread_sprints(std::ostream& err, const std::vector<velmora_client::api::SkippedIssue>& unread) {
  // Each issue that was skipped for sprints gives one warning line on the error stream, apart from
  // the listing on the output stream.
  for (const auto& skipped : unread)
    err << "Warning: " << velmora_client::api::unread_sprints_warning(skipped) << '\n';
  err << std::flush;
}

void run(const ListArgs& args, Context& ctx) {
  // The configuration and client come before the query, so a configuration failure ends the
  // command before any request is made.
  auto active = ctx.load_config();
  auto client = ctx.client(active.config);
  const std::string query = build_list_query(args, active.config);
  velmora::log::debug("vel::commands::list", "issue query", {{"query", query}});

  velmora_client::api::IssueSearch search;
  // Without `--top` or `--skip` the whole result is wanted, and the tracker
  // answers only 42 issues to a read without `$top`: read it page by page.
  // Either option pages by hand: one request with what was given.
  if (!args.top && !args.skip) {
    search = velmora::with_context(
        "fetch issues", [&] { return velmora_client::api::fetch_issues_all(*client, query, kPageSize); });
  } else {
    search = velmora::with_context("fetch issues page", [&] {
      return velmora_client::api::fetch_issues_page(*client, query, args.top, args.skip);
    });
  }
  // Warnings are printed before the listing, in both table and JSON mode.
  print_unread_sprints(ctx.err, search.unread_sprints);
  std::vector<Issue>& issues = search.issues;
  // Sorted in place inside the search result, before either kind of output.
  apply_grouping(issues, args.group_by);

  if (args.json) {
    const auto json = velmora::with_context(
        "serialize issues as JSON", [&] { return flatten_issues_for_json(issues, args.custom_fields); });
    presentation::print_json(ctx.out, json);
    return;
  }
  render_issues_table(ctx.out, issues);
}

}  // namespace vel::commands::list

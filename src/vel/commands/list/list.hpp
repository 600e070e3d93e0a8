#pragma once
// `vel list`: the issues matching a query built from a few filters (by
// default the unresolved issues assigned to the current user) or a raw query,
// as a table or as flattened JSON.

#include <cstdint>
#include <iosfwd>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vel/commands/list/args.hpp"
#include "vel/context.hpp"
#include "velmora_client/api/issues.hpp"
#include "velmora_client/models/issue.hpp"

namespace vel::commands::list {

void run(const ListArgs& args, Context& ctx);

// The search text: the trimmed `--query` when it is not blank, else the
// query builder's filter over the options and the configured board.
std::string build_list_query(const ListArgs& args, const velmora_config::Config& config);

// The text before the last '-' of an issue id, or the whole id without one.
std::string_view project_prefix(std::string_view id);

// The decimal number after the last '-' (one leading '+' allowed); 0 when
// there is no '-', nothing after it, or no number that fits 64 bits.
std::uint64_t issue_number(std::string_view id);

// `project`: stable sort by (project prefix as bytes, issue number);
// `none`: the tracker's order.
void apply_grouping(std::vector<velmora_client::models::Issue>& issues, ListGroupBy group_by);

// One "Warning: could not fetch sprints for ..." line per issue whose sprints
// could not be read (the issue is still listed).
void print_unread_sprints(std::ostream& err, const std::vector<velmora_client::api::SkippedIssue>& unread);

// The issue table and the count line ("1 issue", "0 issues").
void render_issues_table(std::ostream& out, const std::vector<velmora_client::models::Issue>& issues);

// One object per issue: idReadable, summary, each named custom field's display
// text (reserved keys skipped, a repeated name keeps its first position),
// sprints, and with `custom_fields` the raw customFields array.
nlohmann::ordered_json flatten_issues_for_json(const std::vector<velmora_client::models::Issue>& issues,
                                               bool custom_fields);

}  // namespace vel::commands::list

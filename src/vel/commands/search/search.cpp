/*
 * Joins the search words with single spaces into one query, fetches the matching issues through
 * the tracker client and prints them as JSON, as a "no match" line, or as one tab-separated id and
 * summary line per issue. Sprint notices that come back with the issues go to the error stream
 * first, in every output mode.
 */
#include "vel/commands/search/search.hpp"

#include <nlohmann/json.hpp>

#include <ostream>

#include "common/error.hpp"
#include "vel/commands/list/list.hpp"
#include "vel/presentation/json.hpp"
#include "velmora_client/api/api.hpp"

namespace vel::commands::search {

void run(const SearchArgs& args, Context& ctx) {
  auto active = ctx.load_config();
  auto client = ctx.client(active.config);
  std::string query;
  for (std::size_t i = 0; i < args.query.size(); ++i) {
    if (i > 0) query += ' ';
    query += args.query[i];
  }
  // A set top fetches a single page of that size through fetch_issues_page; otherwise fetch_issues
  // is used.
  auto [issues, unread_sprints] = velmora::with_context("search", [&] {
    if (args.top) return velmora_client::api::fetch_issues_page(*client, query, args.top, std::nullopt);
    return velmora_client::api::fetch_issues(*client, query);
  });
  list::print_unread_sprints(ctx.err, unread_sprints);

  if (args.json) {
    presentation::print_json(ctx.out, velmora::codec::encode(issues));
    return;
  }
  if (issues.empty()) {
    ctx.out << "No issues match `" << query << "`.\n";
    return;
  }
  for (const auto& issue : issues) ctx.out << issue.id_readable << '\t' << issue.summary << '\n';
}

}  // namespace vel::commands::search

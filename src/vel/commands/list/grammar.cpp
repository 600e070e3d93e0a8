/*
 * Declares the `vel list` options on a CLI11 app, binding each option to a field of one shared
 * ListArgs record. It returns a reader that, once parsing has succeeded, checks the one conflict
 * left to it and hands back the record. The record is held by a shared_ptr that the reader
 * captures, so the bindings stay valid for as long as the reader lives.
 */
#include "vel/commands/list/grammar.hpp"

#include <memory>

#include <fmt/format.h>

#include "common/error.hpp"
#include "vel/cli/options.hpp"

namespace vel::commands::list {
namespace {

namespace opt = vel::cli::opt;

}  // namespace

std::function<ListArgs()> declare(CLI::App& command) {
  auto p = std::make_shared<ListArgs>();
  auto& a = *p;
  auto* sprint = opt::text(command, "-s,--sprint", a.sprint, "Sprint name to filter by");
  auto* assignee = opt::text(command, "-a,--assignee", a.assignee,
                             "Assignee filter (\"me\", \"unassigned\", or a username)");
  auto* type = opt::text(command, "-t,--type", a.issue_type, "Issue type filter (e.g. Bug, Task)");
  type->type_name("ISSUE_TYPE");
  auto* query = opt::text(command, "-q,--query", a.query,
                          "Raw YouTrack search query (bypasses --sprint / --assignee / --type)");
  // --query may not be combined with any of the three filters, and CLI11 rejects such a command
  // line during parsing.
  query->excludes(sprint)->excludes(assignee)->excludes(type);
  opt::u32(command, "--top", a.top,
           "Return at most this many issues in a single request (disables auto-pagination)");
  opt::u32(command, "--skip", a.skip,
           "Skip this many issues before returning the page (disables auto-pagination)");
  auto* all = opt::flag(command, "--all", a.all,
                        "No-op: auto-pagination is now the default. Kept for backwards compatibility");
  // An empty group name keeps --all out of the help text while it still parses.
  all->group("");  // hidden; its conflicts are checked by the reader
  opt::flag(command, "--include-resolved", a.include_resolved,
            "Include resolved (closed) issues. Default hides them via the `#Unresolved` filter");
  opt::choice(command, "--group-by", a.group_by,
              opt::Choices<ListGroupBy>{
                  {"project", ListGroupBy::project,
                   "Group rows by project (extracted from the issue id prefix). Default"},
                  {"none", ListGroupBy::none, "Preserve the server's response order; no grouping"}},
              "Group rows by the given key before rendering. Default groups by project");
  opt::flag(command, "--custom-fields", a.custom_fields,
            "In --json output, also include the raw `customFields` array per issue. Custom fields are "
            "always emitted as flattened top-level keys; this flag adds the original array on top, it does "
            "not replace the flattened keys");
  opt::flag(command, "--json", a.json, "Emit JSON instead of a table");
  return [p] {
    const auto& args = *p;
    // Checked here rather than with CLI11's excludes, whose message would
    // name the hidden option with an empty name.
    if (args.all && (args.top || args.skip)) {
      throw velmora::UsageError(fmt::format("the argument '--all' cannot be used with '{}'",
                                            args.top ? "--top <TOP>" : "--skip <SKIP>"));
    }
    // Returns a copy, so the reader can be called more than once.
    return args;
  };
}

}  // namespace vel::commands::list

/*
 * Logs the name of the top-level command at debug level, then hands the command to the runner for
 * its variant alternative. Every runner shares the one Context. Nothing is caught here.
 */
#include "vel/dispatch.hpp"

#include <type_traits>

#include "common/error.hpp"
#include "common/log.hpp"
#include "vel/commands/article/article.hpp"
#include "vel/commands/auth/auth.hpp"
#include "vel/commands/board/board.hpp"
#include "vel/commands/completions/completions.hpp"
#include "vel/commands/config/config.hpp"
#include "vel/commands/issue/runner.hpp"
#include "vel/commands/list/list.hpp"
#include "vel/commands/mcp/run.hpp"
#include "vel/commands/open/open.hpp"
#include "vel/commands/project/project.hpp"
#include "vel/commands/search/search.hpp"
#include "vel/commands/sprint/sprint.hpp"
#include "vel/commands/user/user.hpp"
#include "vel/commands/version/version.hpp"
#include "vel/commands/work/work.hpp"
#include "vel/overload.hpp"

namespace vel::commands {

void dispatch(const cli::Commands& command, Context& ctx) {
  // Names follow the order of the alternatives in cli::Commands, because the variant index picks
  // the name. Reordering one list without the other would log the wrong command name.
  static constexpr const char* kNames[] = {"auth",   "list",   "board",       "sprint",  "issue",
                                           "config", "work",   "user",        "project", "article",
                                           "open",   "search", "completions", "version", "mcp"};
  // Fails the build when an alternative is added or removed without updating the names, which
  // keeps the index lookup below in range.
  static_assert(std::size(kNames) == std::variant_size_v<cli::Commands>);
  velmora::log::debug("vel", "dispatching command", {{"command", kNames[command.index()]}});
  // std::visit needs a lambda callable for each alternative, so a new command without a lambda
  // here is a compile error rather than a silent skip.
  std::visit(Overload{
                 [&](const auth::AuthCommand& c) { auth::run(c, ctx); },
                 [&](const list::ListArgs& a) { list::run(a, ctx); },
                 [&](const board::BoardCommand& c) { board::run(c, ctx); },
                 [&](const sprint::SprintCommand& c) { sprint::run(c, ctx); },
                 [&](const issue::IssueCommand& c) { issue::run(c, ctx); },
                 [&](const config::ConfigCommand& c) { config::run(c, ctx); },
                 [&](const work::WorkCommand& c) { work::run(c, ctx); },
                 [&](const user::UserCommand& c) { user::run(c, ctx); },
                 [&](const project::ProjectCommand& c) { project::run(c, ctx); },
                 [&](const article::ArticleCommand& c) { article::run(c, ctx); },
                 [&](const open::OpenArgs& a) { open::run(a, ctx); },
                 [&](const search::SearchArgs& a) { search::run(a, ctx); },
                 [&](const completions::CompletionsArgs& a) { completions::run(a, ctx); },
                 [&](const version::VersionArgs& args) { version::run(args, ctx); },
                 [&](const mcp::McpCommand& c) { mcp::run(c, ctx); },
             },
             command);
}

}  // namespace vel::commands

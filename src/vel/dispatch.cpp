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
#include "vel/commands/open/open.hpp"
#include "vel/commands/search/search.hpp"
#include "vel/commands/user/user.hpp"
#include "vel/commands/mcp/run.hpp"
#include "vel/commands/project/project.hpp"
#include "vel/commands/sprint/sprint.hpp"
#include "vel/commands/version/version.hpp"
#include "vel/commands/work/work.hpp"
#include "vel/overload.hpp"

namespace vel::commands {

void dispatch(const cli::Commands& command, Context& ctx) {
  static constexpr const char* kNames[] = {"auth",   "list",   "board",       "sprint",  "issue",
                                           "config", "work",   "user",        "project", "article",
                                           "open",   "search", "completions", "version", "mcp"};
  static_assert(std::size(kNames) == std::variant_size_v<cli::Commands>);
  velmora::log::debug("vel", "dispatching command", {{"command", kNames[command.index()]}});
  std::visit(Overload{
                 [&](const cli::AuthCommands& c) { auth::run(c, ctx); },
                 [&](const cli::ListArgs& a) { list::run(a, ctx); },
                 [&](const cli::BoardCommands& c) { board::run(c, ctx); },
                 [&](const cli::SprintCommands& c) { sprint::run(c, ctx); },
                 [&](const cli::IssueCommands& c) { issue::run(c, ctx); },
                 [&](const cli::ConfigCommands& c) { config::run(c, ctx); },
                 [&](const cli::WorkCommands& c) { work::run(c, ctx); },
                 [&](const cli::UserCommands& c) { user::run(c, ctx); },
                 [&](const cli::ProjectCommands& c) { project::run(c, ctx); },
                 [&](const cli::ArticleCommands& c) { article::run(c, ctx); },
                 [&](const cli::OpenArgs& a) { open::run(a, ctx); },
                 [&](const cli::SearchArgs& a) { search::run(a, ctx); },
                 [&](const cli::CompletionsArgs& a) { completions::run(a, ctx); },
                 [&](const cli::VersionArgs& args) { version::run_version(args, ctx); },
                 [&](const cli::McpCommands& c) { mcp::run(c, ctx); },
             },
             command);
}

}  // namespace vel::commands

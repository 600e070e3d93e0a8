#include "vel/dispatch.hpp"

#include <type_traits>

#include "common/error.hpp"
#include "common/log.hpp"
#include "vel/commands/article/article.hpp"
#include "vel/commands/config/config.hpp"
#include "vel/commands/mcp/run.hpp"
#include "vel/commands/project/project.hpp"
#include "vel/commands/version/version.hpp"

namespace vel::commands {
namespace {

// Stands in for a group whose runner is not built yet.
[[noreturn]] void not_available(std::string_view command) {
  throw velmora::Error(fmt::format("`vel {}` is not available yet", command));
}

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

void dispatch(const cli::Commands& command, Context& ctx) {
  static constexpr const char* kNames[] = {"auth", "list",    "board", "sprint", "issue",  "config",      "work",   "user",
                                           "project", "article", "open", "search", "completions", "version", "mcp"};
  static_assert(std::size(kNames) == std::variant_size_v<cli::Commands>);
  velmora::log::debug("vel", "dispatching command", {{"command", kNames[command.index()]}});
  std::visit(Overload{
                 [&](const cli::AuthCommands&) { not_available("auth"); },
                 [&](const cli::ListArgs&) { not_available("list"); },
                 [&](const cli::BoardCommands&) { not_available("board"); },
                 [&](const cli::SprintCommands&) { not_available("sprint"); },
                 [&](const cli::IssueCommands&) { not_available("issue"); },
                 [&](const cli::ConfigCommands& c) { config::run(c, ctx); },
                 [&](const cli::WorkCommands&) { not_available("work"); },
                 [&](const cli::UserCommands&) { not_available("user"); },
                 [&](const cli::ProjectCommands& c) { project::run(c, ctx); },
                 [&](const cli::ArticleCommands& c) { article::run(c, ctx); },
                 [&](const cli::OpenArgs&) { not_available("open"); },
                 [&](const cli::SearchArgs&) { not_available("search"); },
                 [&](const cli::CompletionsArgs&) { not_available("completions"); },
                 [&](const cli::VersionArgs& args) { version::run_version(args, ctx); },
                 [&](const cli::McpCommands& c) { mcp::run(c, ctx); },
             },
             command);
}

}  // namespace vel::commands

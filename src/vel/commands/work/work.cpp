/*
 * Routes a parsed `vel work` command to its subcommand runner, loading the active configuration
 * once and passing its config to whichever runner the variant holds.
 */
#include "vel/commands/work/work.hpp"

#include <variant>

#include "vel/commands/work/check.hpp"
#include "vel/overload.hpp"

namespace vel::commands::work {

void run(const WorkCommand& command, Context& ctx) {
  const auto active = ctx.load_config();
  std::visit(Overload{
                 [&](const WorkAddArgs& args) { add::run(args, active.config, ctx); },
                 [&](const WorkCheckArgs& args) { check::run(args, active.config, ctx); },
                 [&](const WorkListArgs& args) { list::run(args, active.config, ctx); },
                 [&](const WorkDeleteArgs& args) { del::run(args, active.config, ctx); },
             },
             command);
}

}  // namespace vel::commands::work

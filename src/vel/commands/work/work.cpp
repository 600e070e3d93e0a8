#include "vel/commands/work/work.hpp"

#include <type_traits>
#include <variant>

#include "vel/commands/work/check.hpp"

namespace vel::commands::work {

void run(const WorkCommand& command, Context& ctx) {
  const auto active = ctx.load_config();
  std::visit(
      [&](const auto& args) {
        using T = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<T, WorkAddArgs>) {
          add::run(args, active.config, ctx);
        } else if constexpr (std::is_same_v<T, WorkCheckArgs>) {
          check::run(args, active.config, ctx);
        } else if constexpr (std::is_same_v<T, WorkListArgs>) {
          list::run(args, active.config, ctx);
        } else {
          del::run(args, active.config, ctx);
        }
      },
      command);
}

}  // namespace vel::commands::work

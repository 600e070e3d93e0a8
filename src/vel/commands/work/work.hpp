#pragma once
// `vel work add|check|list|delete`: spent time on tracker issues.

#include <string>

#include "vel/commands/work/args.hpp"
#include "vel/context.hpp"
#include "velmora_config/config.hpp"

namespace vel::commands::work {

// Loads the active configuration and runs the subcommand.
void run(const WorkCommand& command, Context& ctx);

namespace add {
// Logs a work item; under --dry-run only says what it would log.
void run(const WorkAddArgs& args, const velmora_config::Config& config, Context& ctx);
}  // namespace add

namespace list {
// The work items as a table, or as JSON.
void run(const WorkListArgs& args, const velmora_config::Config& config, Context& ctx);
}  // namespace list

namespace del {
// Deletes one work item after a confirmation (unless --yes); under --dry-run
// neither asks nor sends.
void run(const WorkDeleteArgs& args, const velmora_config::Config& config, Context& ctx);

// Prints the one outcome of `work delete`: its JSON envelope, or (unless
// quiet) "Aborted.", the dry-run line or the success line.
void emit_outcome(const WorkDeleteArgs& args, bool dry_run, bool aborted, Context& ctx);
}  // namespace del

}  // namespace vel::commands::work

#pragma once
// `vel issue inspect`: one issue with its fields, sprints, latest comments
// and work items, and links; side parts that could not be read are listed
// as warnings.

#include <iosfwd>

#include "vel/commands/issue/args.hpp"
#include "vel/context.hpp"
#include "velmora_client/models/inspect.hpp"
#include "velmora_config/config.hpp"

namespace vel::commands::issue::inspect {

void run(const IssueInspectArgs& args, const velmora_config::Config& config, Context& ctx);

// The text form, every section separated by an empty line.
void render(std::ostream& out, const velmora_client::models::IssueInspect& inspect);

}  // namespace vel::commands::issue::inspect

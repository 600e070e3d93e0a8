#pragma once
// The bodies of the `issue` subcommands. Every body takes its argument
// record, the configuration the runner loaded and the context, and builds
// its own tracker client from the configuration. A new subcommand is a new
// source file with its body and one arm in runner.cpp.

#include <optional>
#include <string>
#include <vector>

#include "vel/commands/issue/args.hpp"
#include "vel/context.hpp"
#include "velmora_client/models/issue.hpp"
#include "velmora_config/config.hpp"

namespace velmora_client::client {
class Client;
}

namespace vel::commands::issue {

using velmora_config::Config;

namespace create {
void run(const IssueCreateArgs& args, const Config& config, Context& ctx);
}

namespace update {
void run(const IssueUpdateArgs& args, const Config& config, Context& ctx);
// The tracker command for --state, --priority, --type and --assignee
// ("state {} priority {} type {} for {}", each when given and not empty);
// empty when there is none.
std::string build_field_command(const IssueUpdateArgs& args);
}  // namespace update

namespace delete_ {
void run(const IssueDeleteArgs& args, const Config& config, Context& ctx);
}

namespace comment {
void run(const IssueCommentArgs& args, const Config& config, Context& ctx);
}

namespace tag {
void run(const IssueTagCommands& args, const Config& config, Context& ctx);
}

namespace apply {
void run(const IssueApplyArgs& args, const Config& config, Context& ctx);
}

namespace sprint_show {
void run(const IssueSprintShowArgs& args, const Config& config, Context& ctx);
// "Sprints for issue '{}':" and one line per sprint, the current one marked.
void render(std::string_view issue_id, const std::vector<velmora_client::models::Sprint>& sprints,
            Context& ctx);
}  // namespace sprint_show

namespace sprint_set {
void run(const IssueSprintSetArgs& args, const Config& config, Context& ctx);
// --sprint when given and not blank, else the configured default sprint,
// else the current sprint of the board as the tracker reports it.
std::string resolve_sprint(const std::optional<std::string>& sprint, const Config& config,
                           const velmora_client::client::Client& client, const std::string& board);
}  // namespace sprint_set

namespace get_field {
void run(const IssueGetFieldArgs& args, const Config& config, Context& ctx);
}
namespace set_field {
void run(const IssueSetFieldArgs& args, const Config& config, Context& ctx);
}
namespace set_state {
void run(const IssueSetStateArgs& args, const Config& config, Context& ctx);
}
namespace set_estimation {
void run(const IssueSetEstimationArgs& args, const Config& config, Context& ctx);
}
namespace schedule {
void run(const IssueScheduleArgs& args, const Config& config, Context& ctx);
}

namespace daily_sync {
void run(const IssueDailySyncArgs& args, const Config& config, Context& ctx);
}

}  // namespace vel::commands::issue

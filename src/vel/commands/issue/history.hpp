#pragma once
// `vel issue history`: an issue's activity stream, one line per activity.

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "vel/commands/issue/args.hpp"
#include "vel/context.hpp"
#include "velmora_client/models/activity.hpp"
#include "velmora_config/config.hpp"

namespace vel::commands::issue::history {

void run(const IssueHistoryArgs& args, const velmora_config::Config& config, Context& ctx);

// One JSON value (an activity's `added` or `removed`) as at most 60 bytes on
// one line; "-" when there is nothing to show.
std::string summarize(const velmora_client::models::Json& value);

// One value reduced to a text, not shortened: an object's first non-empty
// `shortName`, `localizedName`, `name` or `text`, else its presentation.
std::string summarize_one(const velmora_client::models::Json& value);

// The text form: a heading and a blank line, then per activity its time,
// author, category, field and the removed and added values.
void render(std::ostream& out, std::string_view issue_id,
            const std::vector<velmora_client::models::Activity>& activities);

}  // namespace vel::commands::issue::history

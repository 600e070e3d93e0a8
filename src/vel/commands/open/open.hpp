#pragma once
// `vel open`: the tracker URL of an issue, optionally opened in the browser.

#include <string>

#include "vel/commands/open/args.hpp"
#include "vel/context.hpp"

namespace vel::commands::open {

void run(const OpenArgs& args, Context& ctx);

// "<url without trailing slashes>/issue/<percent-encoded id>"; fails for an
// empty URL and for the ids "." and "..".
std::string issue_url(const std::string& base_url, const std::string& issue_id);

// Opens `url` in the default browser without waiting for it.
void spawn_browser(const std::string& url);

}  // namespace vel::commands::open

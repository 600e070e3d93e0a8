#pragma once
// `vel issue link` and `vel issue unlink`: a link type named by the user
// becomes a verb of the tracker's command language.

#include <string>
#include <string_view>
#include <vector>

#include "vel/commands/issue/args.hpp"
#include "vel/context.hpp"
#include "velmora_client/models/link.hpp"
#include "velmora_config/config.hpp"

namespace vel::commands::issue::link {

// Links (or with `unlink` removes the link of) the issue to the target
// through the verb the link type resolves to, by a tracker command. The
// types are looked up as they arrive (api::find_link_type), by the rules
// of `resolve_link_verb`.
void run_link_inner(const IssueLinkArgs& args, const velmora_config::Config& config, bool unlink,
                    Context& ctx);

// The verb the tracker's commands understand for `requested` (trimmed; ASCII
// letters compared without case): first any outward or inward verb of the
// types in order, then a type name, which gives its outward verb or else its
// name in lower case. Throws velmora::Error "link type must not be empty" or
// "link type '<requested>' not found; available: <the distinct outward
// verbs in byte order>" (api::VerbList: 64 KiB of them at most, then how
// many more).
std::string resolve_link_verb(std::string_view requested,
                              const std::vector<velmora_client::models::IssueLinkType>& types);

}  // namespace vel::commands::issue::link

#pragma once
// `vel user me|list|show`: tracker users.

#include <iosfwd>

#include "vel/commands/user/args.hpp"
#include "vel/context.hpp"
#include "velmora_client/models/user.hpp"

namespace vel::commands::user {

void run(const UserCommand& command, Context& ctx);

// "login (Full Name)", or the login alone when the full name is empty.
void print_user_line(std::ostream& out, const velmora_client::models::User& user);

}  // namespace vel::commands::user

#pragma once
// `vel auth`: log in (check a token and store it), list the stored
// instances, switch the default, log out, and verify the active token.

#include <optional>
#include <string>
#include <string_view>

#include "common/codec.hpp"
#include "vel/commands/auth/args.hpp"
#include "vel/context.hpp"

namespace velmora_client::client {
class Client;
}

namespace vel::commands::auth {

void run(const AuthCommand& command, Context& ctx);

namespace login {

// The tracker's answer about the token's user.
struct Me {
  std::string login;
  std::optional<std::string> full_name;
};

// Trims white space and removes every trailing '/'.
std::string normalize_base_url(std::string_view base_url);

// "login (Full Name)", or the login alone without a full name.
std::string display_name(std::string_view login, std::string_view full_name);

// One GET of <base>/api/users/me?fields=login,fullName through `client`
// (the tracker client, with its time limits); fails with "token rejected by
// ..." on 401 and 403 and "unexpected response from ..." on any other
// non-2xx status. URLs in messages are shown without a password.
Me verify_token(const velmora_client::client::Client& client, const std::string& base_url);

void run(const AuthLoginArgs& args, Context& ctx);

}  // namespace login

}  // namespace vel::commands::auth

VELMORA_CODEC_RECORD(vel::commands::auth::login::Me)

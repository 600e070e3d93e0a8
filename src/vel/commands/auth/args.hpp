#pragma once
// Argument records of the `auth` command group.

#include <optional>
#include <string>
#include <variant>

namespace vel::commands::auth {

struct AuthLoginArgs {
  std::string base_url;
};
struct AuthListArgs {
  bool json = false;
};
struct AuthUseArgs {
  std::string name;
};
struct AuthLogoutArgs {
  std::optional<std::string> name;
  bool force = false;
};
struct AuthVerifyArgs {
  bool json = false;
};

// One auth subcommand: login, list, use, logout, verify.
using AuthCommand = std::variant<AuthLoginArgs, AuthListArgs, AuthUseArgs, AuthLogoutArgs, AuthVerifyArgs>;

}  // namespace vel::commands::auth

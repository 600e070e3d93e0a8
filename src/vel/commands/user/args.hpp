#pragma once
// Argument records of the `user` command group.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace vel::commands::user {

struct UserMeArgs {
  bool json = false;
};
struct UserListArgs {
  std::optional<std::string> query;
  std::uint32_t top = 50;
  bool json = false;
};
struct UserShowArgs {
  std::string login;
  bool json = false;
};

// One user subcommand: me, list, show.
using UserCommand = std::variant<UserMeArgs, UserListArgs, UserShowArgs>;

}  // namespace vel::commands::user

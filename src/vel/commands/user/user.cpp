/*
 * Runs the user subcommands. run dispatches on the variant, and each handler loads the active
 * configuration itself, builds a client, fetches inside an error context and prints either JSON or
 * text. In text mode, me prints a one-line summary through print_user_line, list prints a LOGIN,
 * FULL NAME, EMAIL table, and show prints an aligned key-value listing.
 */
#include "vel/commands/user/user.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <ostream>

#include "common/error.hpp"
#include "vel/overload.hpp"
#include "vel/presentation/json.hpp"
#include "vel/presentation/table.hpp"
#include "velmora_client/api/api.hpp"

namespace vel::commands::user {
namespace {

using velmora_client::models::User;

using presentation::print_json;

void me(const UserMeArgs& args, Context& ctx) {
  auto active = ctx.load_config();
  auto client = ctx.client(active.config);
  auto user =
      velmora::with_context("fetch /users/me", [&] { return velmora_client::api::get_user_me(*client); });
  if (args.json) {
    print_json(ctx.out, velmora::codec::encode(user));
  } else {
    print_user_line(ctx.out, user);
  }
}

void list(const UserListArgs& args, Context& ctx) {
  auto active = ctx.load_config();
  auto client = ctx.client(active.config);
  auto users = velmora::with_context(
      "list users", [&] { return velmora_client::api::list_users(*client, args.query, args.top); });
  if (args.json) {
    print_json(ctx.out, velmora::codec::encode(users));
    return;
  }
  // This message is for text mode only; JSON mode has already returned after printing the encoded
  // list, even when that list is empty.
  if (users.empty()) {
    ctx.out << "No users matched.\n";
    return;
  }
  presentation::Table table;
  table.header = {"LOGIN", "FULL NAME", "EMAIL"};
  for (const auto& u : users) table.rows.push_back({u.login, u.full_name, u.email});
  presentation::print_table(ctx.out, table);
}

void show(const UserShowArgs& args, Context& ctx) {
  auto active = ctx.load_config();
  auto client = ctx.client(active.config);
  // The context includes the login, so a failure reads "get user <login>" with the name that was
  // asked for.
  auto user = velmora::with_context(fmt::format("get user {}", args.login),
                                    [&] { return velmora_client::api::get_user(*client, args.login); });
  if (args.json) {
    print_json(ctx.out, velmora::codec::encode(user));
    return;
  }
  // Labels are left-aligned in 11 columns. The longest label, "full name:", is 10 characters, so
  // every value starts in the same column after at least one space.
  ctx.out << fmt::format("{:<11}{}\n", "login:", user.login);
  ctx.out << fmt::format("{:<11}{}\n", "full name:", user.full_name);
  ctx.out << fmt::format("{:<11}{}\n", "email:", user.email);
  ctx.out << fmt::format("{:<11}{}\n", "banned:", user.banned ? "true" : "false");
  ctx.out << fmt::format("{:<11}{}\n", "id:", user.id);
}

}  // namespace

void print_user_line(std::ostream& out, const User& user) {
  if (user.full_name.empty()) {
    out << user.login << "\n";
  } else {
    out << fmt::format("{} ({})\n", user.login, user.full_name);
  }
}

void run(const UserCommand& command, Context& ctx) {
  std::visit(Overload{
                 [&](const UserMeArgs& args) { me(args, ctx); },
                 [&](const UserListArgs& args) { list(args, ctx); },
                 [&](const UserShowArgs& args) { show(args, ctx); },
             },
             command);
}

}  // namespace vel::commands::user

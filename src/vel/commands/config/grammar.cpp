/*
 * Declares the set, view and show subcommands of `vel config` and returns a reader that turns
 * whichever one was parsed into the matching ConfigCommand alternative.
 */
#include "vel/commands/config/grammar.hpp"

#include <memory>

#include "vel/cli/options.hpp"

namespace vel::commands::config {
namespace {

namespace opt = vel::cli::opt;

}  // namespace

std::function<ConfigCommand()> declare(CLI::App& group) {
  // Only set has arguments, so only its record needs shared storage; key and value are parsed into
  // it and copied when the set arm runs.
  auto p = std::make_shared<ConfigSetArgs>();
  auto* set = opt::command(group, "set", "Set a config value (key: url, token, sprint, board)");
  opt::required_text(*set, "key", p->key, "");
  opt::required_text(*set, "value", p->value, "");
  auto* view = opt::command(group, "view", "Print raw config (token masked)");
  auto* show = opt::command(group, "show", "Print config with the token masked");
  // view and show carry no data, so their arms build empty records.
  opt::Arms<ConfigCommand> arms{{set, [p] { return ConfigCommand{*p}; }},
                                {view, [] { return ConfigCommand{ConfigViewArgs{}}; }},
                                {show, [] { return ConfigCommand{ConfigShowArgs{}}; }}};
  return opt::group_reader<ConfigCommand>(group, std::move(arms));
}

}  // namespace vel::commands::config

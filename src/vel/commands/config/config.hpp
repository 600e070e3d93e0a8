#pragma once
// `vel config set|view|show`: read and change the active configuration.

#include "vel/commands/config/args.hpp"
#include "vel/context.hpp"
#include "velmora_config/config.hpp"

namespace vel::commands::config {

// The token as shown to the user: never in full. A token of more than 8
// characters keeps its first and last four characters around "..."; a
// shorter one is replaced entirely; an empty one stays empty.
std::string mask_token(std::string_view token);

namespace set {
// Sets one value and saves the file; with --dry-run only says what it would do.
void run(const ConfigSetArgs& args, velmora_config::Config& config,
         const velmora_config::ConfigSource& source, Context& ctx);
}  // namespace set

namespace view {
// The settings as YAML, as the file holds them, with the token masked.
void run(const velmora_config::Config& config, Context& ctx);
}  // namespace view

namespace show {
// The settings as labelled lines, with the token masked.
void run(const velmora_config::Config& config, Context& ctx);
}  // namespace show

// Loads the active configuration and runs the subcommand.
void run(const ConfigCommand& command, Context& ctx);

}  // namespace vel::commands::config

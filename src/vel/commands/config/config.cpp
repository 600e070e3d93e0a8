/*
 * Implements `vel config set|view|show` over the loaded configuration. set changes one value and
 * saves it to the source the configuration came from, unless this is a dry run. view and show
 * print the settings with the URL redacted and the token masked. mask_token counts UTF-8
 * characters rather than bytes, so the head and tail it keeps never split a character.
 */
#include "vel/commands/config/config.hpp"

#include <fmt/format.h>

#include <ostream>

#include "common/error.hpp"
#include "vel/overload.hpp"
#include "velmora_client/url.hpp"

namespace vel::commands::config {
namespace {

// Byte offsets of each character (Unicode scalar value) of UTF-8 text;
// stray bytes count as one character each.
std::vector<std::size_t> char_starts(std::string_view s) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A byte starts a new character unless it is a continuation byte (10xxxxxx). A continuation
    // byte at the very start, or four or more bytes after the last start, also counts as its own
    // character. Example: "é" (C3 A9) gives starts {0}.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 || starts.empty() || i - starts.back() >= 4) {
      starts.push_back(i);
    }
  }
  return starts;
}

}  // namespace

std::string mask_token(std::string_view token) {
  if (token.empty()) return "";
  auto starts = char_starts(token);
  // Eight characters or fewer are replaced entirely, so a kept head and tail of four never
  // overlap. Example: "abcdefghi" has 9 starts, head_end = 4 and tail_start = starts[5] = 5,
  // giving "abcd...fghi".
  if (starts.size() <= 8) return "********";
  std::size_t head_end = starts[4];
  std::size_t tail_start = starts[starts.size() - 4];
  return fmt::format("{}...{}", token.substr(0, head_end), token.substr(tail_start));
}

namespace set {
void run(const ConfigSetArgs& args, velmora_config::Config& config,
         const velmora_config::ConfigSource& source, Context& ctx) {
  // The value is applied in memory before the dry-run check, so a dry run still goes through
  // set_value; only the save is skipped.
  config.set_value(args.key, args.value);
  if (ctx.dry_run) {
    ctx.out << fmt::format("DRY-RUN: would set {} in {}\n", args.key, source.label());
    return;
  }
  config.save_to(source);
  ctx.out << fmt::format("Set {} in {}\n", args.key, source.label());
}
}  // namespace set

namespace view {
void run(const velmora_config::Config& config, Context& ctx) {
  // A copy, so redacting the URL and masking the token leave the caller's configuration unchanged.
  velmora_config::Config shown = config;
  shown.url = velmora_client::client::redact_url(config.url);
  shown.token.assign(mask_token(config.token.view()));
  ctx.out << velmora::with_context("serialize config", [&] { return shown.to_yaml(); });
}
}  // namespace view

namespace show {
void run(const velmora_config::Config& config, Context& ctx) {
  ctx.out << "YouTrack URL: " << velmora_client::client::redact_url(config.url) << "\n";
  ctx.out << "API Token: " << mask_token(config.token.view()) << "\n";
  ctx.out << "Default Board: " << config.board_name << "\n";
  ctx.out << "Default Sprint: " << config.default_sprint << "\n";
}
}  // namespace show

void run(const ConfigCommand& command, Context& ctx) {
  // The configuration is loaded once for every subcommand; set writes back to the same source it
  // was loaded from.
  auto active = ctx.load_config();
  std::visit(Overload{
                 [&](const ConfigSetArgs& args) { set::run(args, active.config, active.source, ctx); },
                 [&](const ConfigViewArgs&) { view::run(active.config, ctx); },
                 [&](const ConfigShowArgs&) { show::run(active.config, ctx); },
             },
             command);
}

}  // namespace vel::commands::config

#pragma once
// `vel version update`: replaces the running executable with a build from the
// package registry.
//
// Nothing is installed that could not be verified: the build must come with
// a ".sha256" sidecar that matches it, and it must run `--version`
// successfully before it takes the place of the old executable. The new file
// is written beside the old one, takes over its permissions and is renamed
// over it in one step, so a failure at any point leaves the old executable
// as it was.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vel/commands/version/args.hpp"
#include "vel/context.hpp"

namespace vel::commands::version::update {

// Runs the update, printing to `ctx.out`. Besides the command's own
// `--dry-run`, the global one (`ctx.dry_run`) stops it before the download.
void run(const UpdateArgs& args, Context& ctx);

// The given train, else `release` when the build train is exactly "release",
// else `latest`.
Train resolve_train(std::optional<Train> given, std::string_view build_train);

// The release asset of the platform this executable was built for; throws
// when none is published.
std::string asset_name();

// Fails unless a file can be created in `dir`.
void check_writable(const std::filesystem::path& dir);

// Fetches "<download_url>.sha256" and compares its digest with the bytes';
// fails when the sidecar is missing, unreadable, has no digest or differs.
void verify_checksum(const std::string& download_url, std::string_view bytes);

// The digest of a sidecar: the tagged form "SHA256 (file) = <hex>", a
// "<hex>  <file>" line or a line holding only the digest.
std::optional<std::string> parse_sha256_sidecar(std::string_view text);

// The first word of `text` when it is 64 hexadecimal digits, lower-cased.
std::optional<std::string> first_hex_64(std::string_view text);

// Runs `executable --version` and returns its banner; fails when it cannot
// start, fails, prints nothing or does not finish in time.
std::string verify_installed_binary(const std::filesystem::path& executable);

// "Updated {path} {from} -> {to}" when the first words differ, else the
// three-line form with both full texts.
std::string format_update_result(const std::filesystem::path& path, std::string_view from,
                                 std::string_view to);

}  // namespace vel::commands::version::update

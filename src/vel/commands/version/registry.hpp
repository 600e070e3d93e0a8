#pragma once
// The package registry: version-list lookup and the download URLs of
// published builds.
//
// A package is addressed by a base URL
// "https://<host>/api/packages/<owner>/generic/<name>"; each published version
// lives in "<base>/v<version>/", the moving build in "<base>/latest/", and the
// version list is served by "<host>/api/v1/packages/<owner>?type=generic&q=<name>".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vel/commands/version/semver.hpp"

namespace vel::commands::version {

struct PackageEntry {
  std::string name;
  std::string version;
};

// The version-list URL for a package base URL; fails when the base is not
// of the form above.
std::string build_version_list_url(std::string_view base);

// The package name: the last path segment of the base.
std::string base_package_name(std::string_view base);

// Reads a version-list reply: a JSON array of objects whose `name` and
// `version` are strings (other keys are ignored). Throws on anything else.
std::vector<PackageEntry> parse_version_list(std::string_view body);

// "v1.2.3" or "1.2.3" as a semantic version; absent otherwise (an upper-case
// "V" is not a prefix).
std::optional<Semver> parse_published_version(std::string_view text);

// The highest version among the entries named `name` (all entries when no
// name is given); unparseable versions are skipped and the later of two
// equal versions wins.
std::optional<Semver> max_published_version(const std::vector<PackageEntry>& entries,
                                            const std::optional<std::string>& name);

// Reads the version list of the package at `base` (one GET, with a time
// limit) and returns its highest published version.
std::optional<Semver> fetch_latest_version(std::string_view base);

// "<base>/latest/<asset>".
std::string build_download_url(std::string_view base, std::string_view asset);

// "<base>/v<version>/<asset>".
std::string build_release_url(std::string_view base, const Semver& version, std::string_view asset);

}  // namespace vel::commands::version

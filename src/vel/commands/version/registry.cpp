/*
 * Builds the package registry URLs from a base URL and reads the version list.
 * fetch_latest_version chains the steps: it derives the list URL, sends one GET and turns a 4xx or
 * 5xx reply into an error. It then parses the JSON entries and keeps the highest semantic version
 * among entries named after the base's last segment. The download and release URL builders only
 * trim trailing slashes from the base and append a path.
 */
#include "vel/commands/version/registry.hpp"

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "vel/commands/version/http_get.hpp"

namespace vel::commands::version {

namespace {

// Removes every trailing slash, so "a//" becomes "a" and "///" becomes empty.
std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string build_version_list_url(std::string_view base) {
  const std::string_view trimmed = trim_trailing_slashes(base);
  constexpr std::string_view marker = "/api/packages/";
  // The first occurrence of the marker splits the base. Everything before it is kept as the
  // origin, scheme and host included.
  const std::size_t at = trimmed.find(marker);
  if (at == std::string_view::npos) {
    throw velmora::Error(
        fmt::format("update base {} is not a Generic Package URL (missing /api/packages/)", base));
  }
  const std::string_view origin = trimmed.substr(0, at);
  const std::string_view tail = trimmed.substr(at + marker.size());

  // Splits the tail on every slash and keeps empty parts, so "owner//generic/name" gives four
  // parts and is rejected.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = tail.find('/', start);
    parts.push_back(
        tail.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() != 3 || parts[0].empty() || parts[1] != "generic" || parts[2].empty()) {
    throw velmora::Error(fmt::format(
        "update base {} is not of the form https://<host>/api/packages/<owner>/generic/<name>", base));
  }
  return fmt::format("{}/api/v1/packages/{}?type=generic&q={}", origin, parts[0], parts[2]);
}

std::string base_package_name(std::string_view base) {
  const std::string_view trimmed = trim_trailing_slashes(base);
  const std::size_t slash = trimmed.rfind('/');
  // With no slash, the whole trimmed text is the name; ".../generic/vel/" gives "vel".
  return std::string(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
}

std::vector<PackageEntry> parse_version_list(std::string_view body) {
  const auto json = velmora::codec::parse_value(body);
  if (!json.is_array())
    throw velmora::codec::DecodeError(fmt::format("invalid type: {}, expected a sequence", json.type_name()));
  std::vector<PackageEntry> entries;
  entries.reserve(json.size());
  for (const auto& item : json) {
    if (!item.is_object()) {
      throw velmora::codec::DecodeError(
          fmt::format("invalid type: {}, expected struct PackageEntry", item.type_name()));
    }
    PackageEntry entry;
    // Only these two keys are read, and each must be present and a string. Because "name" is
    // checked first, a missing name is reported before any problem with the version.
    for (const char* key : {"name", "version"}) {
      const auto it = item.find(key);
      if (it == item.end()) throw velmora::codec::DecodeError(fmt::format("missing field `{}`", key));
      if (!it->is_string())
        throw velmora::codec::DecodeError(
            fmt::format("invalid type: {}, expected a string", it->type_name()));
      (std::string_view(key) == "name" ? entry.name : entry.version) = it->get<std::string>();
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::optional<Semver> parse_published_version(std::string_view text) {
  // Only a lowercase "v" is stripped, and only once, so "vv1.0.0" fails to parse.
  if (text.starts_with('v')) text.remove_prefix(1);
  return Semver::parse(text);
}

std::optional<Semver> max_published_version(const std::vector<PackageEntry>& entries,
                                            const std::optional<std::string>& name) {
  std::optional<Semver> best;
  for (const auto& entry : entries) {
    if (name && entry.name != *name) continue;
    auto version = parse_published_version(entry.version);
    if (!version) continue;
    // Using >= lets a later entry replace an equal one. Build metadata does not affect ordering,
    // so "1.0.0+a" followed by "1.0.0+b" keeps "+b".
    if (!best || *version >= *best) best = std::move(version);
  }
  return best;
}

std::optional<Semver> fetch_latest_version(std::string_view base) {
  const std::string list_url = build_version_list_url(base);
  const GetReply reply =
      velmora::with_context(fmt::format("GET {}", list_url), [&] { return http_get(list_url); });
  // Only 4xx and 5xx replies fail here; any other status goes on to parsing.
  if (reply.is_error()) {
    // The throwing lambda raises the status error inside a "version list" context, like the other
    // steps.
    velmora::with_context(fmt::format("version list {}", list_url),
                          [&] { throw status_error(reply, list_url); });
  }
  const auto entries = velmora::with_context(fmt::format("parse version list from {}", list_url),
                                             [&] { return parse_version_list(reply.body); });
  // The result is absent when no entry of that name has a parseable version.
  return max_published_version(entries, base_package_name(base));
}

std::string build_download_url(std::string_view base, std::string_view asset) {
  return fmt::format("{}/latest/{}", trim_trailing_slashes(base), asset);
}

std::string build_release_url(std::string_view base, const Semver& version, std::string_view asset) {
  // to_string includes the pre-release and build parts, so 1.2.3-rc.1 gives
  // "<base>/v1.2.3-rc.1/<asset>".
  return fmt::format("{}/v{}/{}", trim_trailing_slashes(base), version.to_string(), asset);
}

}  // namespace vel::commands::version

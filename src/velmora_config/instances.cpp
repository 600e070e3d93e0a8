/*
 * Manages named instances, each stored as config-<name>.yml in a velmora-cli directory under the
 * config home, plus config.yml, which points to the default instance. Every name is checked by
 * `validate_instance_name` before it becomes part of a path. `resolve` takes the first non-blank
 * of the explicit name, VELMORA_CLI_INSTANCE and the pointer. `derive_instance_from_url` proposes
 * a name from the first label of a URL's host. Files are read with context on each error and
 * written with `write_secure`.
 */
#include "velmora_config/instances.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cstdlib>
#include <system_error>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/read_file.hpp"
#include "common/text.hpp"
#include "common/yaml_scalar.hpp"
#include "velmora_config/config.hpp"
#include "velmora_config/yaml_text.hpp"

namespace velmora_config::instances {
namespace {

namespace fs = std::filesystem;

// The first Unicode scalar value of UTF-8 text (invalid bytes one each).
std::string_view first_char(std::string_view s) {
  if (s.empty()) return s;
  auto lead = static_cast<unsigned char>(s[0]);
  // The lead byte sets the length: below 0x80 one byte, from 0xF0 four, from 0xE0 three, from 0xC0
  // two; a stray continuation byte counts as one.
  std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // A sequence cut off by the end of the text is clamped to what is there.
  n = std::min(n, s.size());
  for (std::size_t i = 1; i < n; ++i) {
    // A byte that is not a continuation (10xxxxxx) makes only the lead byte count. "é", bytes C3
    // A9, stays two bytes.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return s.substr(0, 1);
  }
  return s.substr(0, n);
}

}  // namespace

void validate_instance_name(std::string_view name) {
  if (name.empty()) throw velmora::Error("instance name cannot be empty");
  // A leading digit or '-' is rejected here, though both are allowed later.
  if (!(name[0] >= 'a' && name[0] <= 'z')) {
    throw velmora::Error(fmt::format("instance name must start with a lowercase letter: '{}'", name));
  }
  // `i` advances only on an accepted character; any other character throws, so the loop ends
  // either way.
  for (std::size_t i = 1; i < name.size();) {
    char c = name[i];
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      ++i;
      continue;
    }
    // `first_char` lets the message show the whole offending character rather than one byte of it.
    throw velmora::Error(fmt::format(
        "instance name contains invalid character '{}': only lowercase letters, digits, and '-' allowed",
        velmora::text::lossy_utf8(first_char(name.substr(i)))));
  }
}

std::string derive_instance_from_url(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) {
    // The parser's message is thrown inside `with_context` so it carries the "parse URL" context.
    velmora::with_context(fmt::format("parse URL {}", url),
                          [&] { throw velmora::Error(parsed.error().message()); });
  }
  const auto& u = *parsed;
  if (!u.has_authority() || u.encoded_host().empty())
    throw velmora::Error(fmt::format("URL has no host: {}", url));
  auto type = u.host_type();
  // IP literals have no subdomain to use as a name, so they are rejected.
  if (type == boost::urls::host_type::ipv4 || type == boost::urls::host_type::ipv6 ||
      type == boost::urls::host_type::ipvfuture) {
    throw velmora::Error(fmt::format("cannot derive instance name from IP address {}; pass --instance <name>",
                                     std::string_view(u.encoded_host())));
  }
  std::string host = velmora::text::ascii_lower(std::string(u.encoded_host()));
  auto dot = host.find('.');
  // Host "tracker.example.com" gives "tracker". "localhost" has no dot and ".x" starts with one,
  // so both fail.
  if (dot == std::string::npos || dot == 0) {
    throw velmora::Error(
        fmt::format("cannot derive instance name from single-label host {}; pass --instance <name>", host));
  }
  std::string label = host.substr(0, dot);
  // The label must still pass the name rule: a host starting "my_host." lowercases to "my_host"
  // and fails on '_'.
  velmora::with_context(fmt::format("subdomain {} is not a valid instance name", label),
                        [&] { validate_instance_name(label); });
  return label;
}

std::optional<std::string> resolve_instance_name(const std::optional<std::string>& explicit_name,
                                                 const std::optional<std::string>& env_value,
                                                 const std::optional<std::string>& pointer) {
  // Blank or whitespace-only values are skipped rather than ending the search, so a blank explicit
  // name falls through to the environment.
  for (const auto* candidate : {&explicit_name, &env_value, &pointer}) {
    if (!*candidate) continue;
    auto trimmed = velmora::text::trim(**candidate);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

Instances Instances::on_disk() {
  return Instances(xdg_config_home() / "velmora-cli");
}

fs::path Instances::instance_path(std::string_view name) const {
  // The name becomes part of a path: only names of the rule may get here.
  validate_instance_name(name);
  // Name "work" maps to <dir>/config-work.yml.
  return dir_ / ("config-" + std::string(name) + ".yml");
}

bool Instances::instance_exists(std::string_view name) const {
  std::error_code ec;
  // A filesystem error while checking counts as not existing.
  return fs::exists(instance_path(name), ec);
}

fs::path Instances::default_pointer_path() const {
  return dir_ / "config.yml";
}

std::optional<std::string> Instances::read_default_pointer() const {
  auto path = default_pointer_path();
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  std::string text = velmora::with_context(fmt::format("read {}", path.string()),
                                           [&] { return velmora::fs::read_utf8_file(path); });
  // An empty or blank pointer file means no default.
  if (velmora::text::trim(text).empty()) return std::nullopt;
  std::string name;
  velmora::with_context(fmt::format("parse {}", path.string()), [&] {
    // Only the key "default" is accepted in the pointer file.
    for (const auto& [key, value] : yaml_text::read_flat_mapping(text, {"default"})) {
      if (key == "default") name = value;
    }
  });
  // The value is trimmed, and a blank one counts as no default.
  auto trimmed = std::string(velmora::text::trim(name));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

void Instances::write_default_pointer(std::string_view name) const {
  validate_instance_name(name);
  // The pointer is written 0600 through `write_secure`, with the name quoted by `flat_scalar`
  // where needed.
  write_secure(default_pointer_path(), "default: " + velmora::yaml::flat_scalar(name) + "\n");
}

std::vector<std::string> Instances::list() const {
  std::error_code ec;
  if (!fs::exists(dir_, ec)) return {};
  std::vector<std::string> names;
  fs::directory_iterator it;
  velmora::with_context(fmt::format("read {}", dir_.string()), [&] { it = fs::directory_iterator(dir_); });
  for (const auto& entry : it) {
    auto file = entry.path().filename().string();
    // File names that are not valid UTF-8 are skipped.
    if (!velmora::text::is_valid_utf8(file)) continue;
    constexpr std::string_view prefix = "config-", suffix = ".yml";
    // At least one character must lie between "config-" and ".yml". Listed names are not checked
    // against the name rule.
    if (file.size() <= prefix.size() + suffix.size()) continue;
    if (file.compare(0, prefix.size(), prefix) != 0) continue;
    if (file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    names.push_back(file.substr(prefix.size(), file.size() - prefix.size() - suffix.size()));
  }
  // Names are sorted by byte value.
  std::sort(names.begin(), names.end());
  return names;
}

void Instances::remove(std::string_view name) const {
  validate_instance_name(name);
  auto path = instance_path(name);
  std::error_code ec;
  // A missing instance is an error rather than a silent no-op.
  if (!fs::exists(path, ec)) throw velmora::Error(fmt::format("instance '{}' does not exist", name));
  velmora::with_context(fmt::format("remove {}", path.string()), [&] {
    // `::remove` reports failure through `errno`, which becomes the thrown OS error.
    if (::remove(path.c_str()) != 0) throw velmora::os_error(errno);
  });
}

std::string Instances::resolve(const std::optional<std::string>& explicit_name) const {
  // The pointer is read before the choice is made, so a pointer file that cannot be read or parsed
  // fails `resolve` even when a name is passed.
  auto pointer = read_default_pointer();
  auto name = resolve_instance_name(explicit_name, velmora::env::text("VELMORA_CLI_INSTANCE"), pointer);
  if (!name) {
    throw velmora::Error("no instance configured. Run `vel auth login --base-url <url>` to create one.");
  }
  // Names from the environment or the pointer file are checked against the name rule too.
  validate_instance_name(*name);
  return *name;
}

}  // namespace velmora_config::instances

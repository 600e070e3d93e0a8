/*
 * Loads, edits and saves one instance's settings, stored as a flat YAML file. Loading reads the
 * file into a `velmora::Secret` and parses four known keys. Saving renders `to_yaml` into a
 * `Secret` and writes it through `write_secure`, which creates owner-only directories and an
 * owner-only file by atomic replace. `load_active` picks an explicit file or a named instance, and
 * `save_to` writes back to whichever source is given.
 */
#include "velmora_config/config.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/error.hpp"
#include "common/read_file.hpp"
#include "common/text.hpp"
#include "common/yaml_scalar.hpp"
#include "velmora_config/instances.hpp"
#include "velmora_config/yaml_text.hpp"

namespace velmora_config {
namespace {

namespace fs = std::filesystem;

Config parse_config(std::string_view text) {
  Config config;
  // Only these four keys are accepted by the reader. Values are bound by reference so the token
  // text can be moved out below.
  for (auto& [key, value] :
       yaml_text::read_flat_mapping(text, {"url", "token", "default_sprint", "board_name"})) {
    if (key == "url") {
      config.url = value;
    } else if (key == "token") {
      config.token.assign(value);
      velmora::Secret wipe(std::move(value));  // the parsed copy goes too
    } else if (key == "default_sprint") {
      config.default_sprint = value;
    } else if (key == "board_name") {
      config.board_name = value;
    }
  }
  return config;
}

}  // namespace

fs::path xdg_config_home() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An empty XDG_CONFIG_HOME counts as unset.
  if (xdg != nullptr && *xdg != '\0') return fs::path(xdg);
  const char* home = std::getenv("HOME");
  if (home == nullptr) throw velmora::Error("HOME not set");
  return fs::path(home) / ".config";
}

void write_secure(const fs::path& path, std::string_view text) {
  auto parent = path.parent_path();
  // A bare file name has no parent, so no directory is created.
  if (!parent.empty()) {
    velmora::with_context(fmt::format("create {}", parent.string()),
                          [&] { velmora::fs::create_directories(parent, fs::perms::owner_all); });
  }
  velmora::with_context(fmt::format("write {}", path.string()), [&] {
    // The file is written 0600; its directory was created 0700 above.
    velmora::fs::write_atomic(path, text, fs::perms::owner_read | fs::perms::owner_write);
  });
}

std::string ConfigSource::label() const {
  // The variant has exactly two alternatives, so `get<Path>` is reached only when the value is not
  // an `Instance`.
  if (const auto* i = std::get_if<Instance>(&value_)) return fmt::format("instance '{}'", i->name);
  return std::get<Path>(value_).path.string();
}

Config Config::load(const fs::path& path) {
  velmora::Secret text(velmora::with_context(
      fmt::format("config file not found at {}, please run 'vel auth login --base-url <url>'", path.string()),
      [&] { return velmora::fs::read_utf8_file(path); }));
  return velmora::with_context(fmt::format("parse {}", path.string()),
                               [&] { return parse_config(text.view()); });
}

Config Config::load_or_default(const fs::path& path) {
  std::error_code ec;
  // `symlink_status` sees a link even when its target is missing, so a dangling link goes to
  // `load` and fails instead of silently giving defaults.
  if (!fs::exists(fs::symlink_status(path, ec)) && !fs::exists(path, ec)) return Config{};
  return load(path);
}

ActiveConfig Config::load_active(const std::optional<fs::path>& config_path,
                                 const std::optional<std::string>& instance) {
  // An explicit file bypasses the instance store, the environment variable and the default pointer
  // entirely.
  if (config_path) return ActiveConfig{load(*config_path), ConfigSource::file(*config_path)};
  auto store = instances::Instances::on_disk();
  // `resolve` throws when no instance name can be found, before any path is built.
  auto name = store.resolve(instance);
  auto path = store.instance_path(name);
  auto config = velmora::with_context(fmt::format("load instance '{}' from {}", name, path.string()),
                                      [&] { return load(path); });
  return ActiveConfig{std::move(config), ConfigSource::instance(name)};
}

std::string Config::to_yaml() const {
  std::string out;
  // The YAML keys are url, token, default_sprint and board_name. `set_value` uses the shorter
  // names "sprint" and "board" for the last two.
  out += "url: " + velmora::yaml::flat_scalar(url) + "\n";
  out += "token: " + velmora::yaml::flat_scalar(token.view()) + "\n";
  if (!default_sprint.empty()) out += "default_sprint: " + velmora::yaml::flat_scalar(default_sprint) + "\n";
  if (!board_name.empty()) out += "board_name: " + velmora::yaml::flat_scalar(board_name) + "\n";
  return out;
}

void Config::save(const fs::path& path) const {
  // The rendered text contains the token, so it is held in a `Secret` while it is written.
  velmora::Secret text(to_yaml());
  write_secure(path, text.view());
}

void Config::save_to(const ConfigSource& source) const {
  if (const auto* i = std::get_if<ConfigSource::Instance>(&source.value())) {
    // The instance path is rebuilt through `instance_path`, which validates the name again.
    save(instances::Instances::on_disk().instance_path(i->name));
  } else {
    save(std::get<ConfigSource::Path>(source.value()).path);
  }
}

void Config::set_value(std::string_view key, std::string_view value) {
  if (key == "url") {
    url = value;
  } else if (key == "token") {
    token.assign(value);
  } else if (key == "sprint") {
    default_sprint = value;
  } else if (key == "board") {
    board_name = value;
  } else {
    throw velmora::Error(fmt::format("unknown config key: {} (valid: url, token, sprint, board)", key));
  }
}

}  // namespace velmora_config

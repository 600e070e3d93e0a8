#pragma once
// One instance's connection settings (`Config`), where they came from
// (`ConfigSource`), and loading the active one for a command.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/secret.hpp"

namespace velmora_config {

// The base configuration directory: $XDG_CONFIG_HOME when set and non-empty,
// else $HOME/.config; fails with "HOME not set".
std::filesystem::path xdg_config_home();

// Writes a file that may hold a secret: missing parent directories are
// created 0700, the file is written 0600 through a temporary file and a
// rename. Contexts "create {}" and "write {}".
void write_secure(const std::filesystem::path& path, std::string_view text);

// Where a loaded `Config` came from: a named instance or an explicit file.
class ConfigSource {
 public:
  struct Instance {
    std::string name;
  };
  struct Path {
    std::filesystem::path path;
  };

  static ConfigSource instance(std::string name) { return ConfigSource(Instance{std::move(name)}); }
  static ConfigSource file(std::filesystem::path path) { return ConfigSource(Path{std::move(path)}); }

  // "instance '{}'" or the path as displayed.
  std::string label() const;

  const std::variant<Instance, Path>& value() const { return value_; }

 private:
  explicit ConfigSource(std::variant<Instance, Path> v) : value_(std::move(v)) {}
  std::variant<Instance, Path> value_;
};

struct ActiveConfig;

struct Config {
  std::string url;
  velmora::Secret token;
  std::string default_sprint;  // empty: unset
  std::string board_name;      // empty: unset

  // Reads and parses one instance file. Contexts: "config file not found at
  // {}, please run 'vel auth login --base-url <url>'" (read) and "parse {}".
  static Config load(const std::filesystem::path& path);
  // The default `Config` when `path` does not exist, else `load`.
  static Config load_or_default(const std::filesystem::path& path);
  // The configuration a command works on: the explicit file when given,
  // else the instance from `instance`, VELMORA_CLI_INSTANCE or the default
  // pointer.
  static ActiveConfig load_active(const std::optional<std::filesystem::path>& config_path,
                                  const std::optional<std::string>& instance);

  // The YAML text `save` writes: url and token always, default_sprint and
  // board_name when non-empty; values quoted where a plain scalar would not
  // read back as the same text.
  std::string to_yaml() const;

  void save(const std::filesystem::path& path) const;
  void save_to(const ConfigSource& source) const;

  // Sets "url", "token", "sprint" or "board" (case-sensitive) to `value`
  // unchanged; does not save.
  void set_value(std::string_view key, std::string_view value);
};

struct ActiveConfig {
  Config config;
  ConfigSource source;
};

}  // namespace velmora_config

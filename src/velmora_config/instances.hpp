#pragma once
// The instance store: one `config-<name>.yml` per named instance and the
// default pointer `config.yml`, in <config home>/velmora-cli.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_config::instances {

// The instance-name rule: [a-z][a-z0-9-]*. Throws with the rule's message.
// Every name that reaches a path is checked with it, so no name can point
// outside the store.
void validate_instance_name(std::string_view name);

// The first host label of `url`, lower-cased, when it is a valid name.
std::string derive_instance_from_url(std::string_view url);

// The first of explicit, environment, pointer that is non-blank, trimmed.
std::optional<std::string> resolve_instance_name(const std::optional<std::string>& explicit_name,
                                                 const std::optional<std::string>& env_value,
                                                 const std::optional<std::string>& pointer);

struct DefaultPointer {
  std::string default_name;  // YAML key `default`
};

class Instances {
 public:
  explicit Instances(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // The store under the user's configuration directory.
  static Instances on_disk();

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path instance_path(std::string_view name) const;
  bool instance_exists(std::string_view name) const;
  std::filesystem::path default_pointer_path() const;

  std::optional<std::string> read_default_pointer() const;
  // Validates the name, then writes the pointer (0600, atomically).
  void write_default_pointer(std::string_view name) const;
  // Instance names found in the store, sorted.
  std::vector<std::string> list() const;
  void remove(std::string_view name) const;
  // The active instance's name; the pointer is read (and must parse) first.
  std::string resolve(const std::optional<std::string>& explicit_name) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace velmora_config::instances

#pragma once
// What systemd makes of a unit file, through `systemd-analyze verify` (the
// Debian `systemd` package): its complaints, and its dump of the settings it
// read.

#include <filesystem>
#include <optional>
#include <string>

namespace velmora::testing {

struct SystemdReading {
  int exit_code = -1;
  // Everything a plain `verify` printed: systemd warns about a setting it
  // ignores but still exits 0, so a clean unit prints nothing at all.
  std::string complaints;
  // The unit as loaded (the manager's debug dump: "\t\tEnvironmentFile: ...",
  // "\t\tEnvironment: ..."); empty when this systemd prints no dump.
  std::string dump;
};

// Nullopt when systemd-analyze is not installed.
std::optional<SystemdReading> systemd_verify(const std::filesystem::path& unit_file);

}  // namespace velmora::testing

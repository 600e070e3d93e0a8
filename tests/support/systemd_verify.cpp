/*
 * Runs systemd-analyze verify twice on one unit file with only PATH in the environment. The plain
 * run gives the exit code and complaints, and the unit's dump is cut from the debug-level run.
 */
#include "support/systemd_verify.hpp"

#include "support/process_runner.hpp"
#include "support/spawn_env.hpp"

namespace velmora::testing {

std::optional<SystemdReading> systemd_verify(const std::filesystem::path& unit_file) {
  const auto analyze = find_on_path("systemd-analyze");
  if (!analyze) return std::nullopt;
  ProcessOptions options;
  options.argv = {analyze->string(), "verify", unit_file.string()};
  options.env = {{"PATH", inherited_path()}};
  const ProcessResult plain = run_process(options);

  options.env["SYSTEMD_LOG_LEVEL"] = "debug";
  const ProcessResult debug = run_process(options);
  SystemdReading reading{plain.exit_code, plain.out + plain.err, {}};
  const std::string unit_header = "-> Unit " + unit_file.filename().string() + ":\n";
  const std::string printed = debug.out + debug.err;
  // When the header never appears, dump stays empty; otherwise it runs from the header to the end
  // of the debug output.
  if (const auto at = printed.find(unit_header); at != std::string::npos) reading.dump = printed.substr(at);
  return reading;
}

}  // namespace velmora::testing

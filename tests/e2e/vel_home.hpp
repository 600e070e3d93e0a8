#pragma once
// How the end-to-end tests run the built `vel`: as a user whose home is a
// temporary directory, settings under home/xdg, without colour and with only
// the system PATH; nothing else of the test's own environment reaches it.
// And what such a run changed on the fake tracker.

#include <filesystem>
#include <string>
#include <vector>

#include "support/build_paths.hpp"
#include "support/fake_tracker.hpp"
#include "support/process_runner.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {

// `vel args...` for the user at `home`; callers add stdin, cwd or variables.
inline ProcessOptions vel_options(const std::filesystem::path& home, const std::vector<std::string>& args) {
  ProcessOptions options;
  options.argv = {velmora::testing::vel_binary()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = {{"HOME", home.string()},
                 {"XDG_CONFIG_HOME", (home / "xdg").string()},
                 {"NO_COLOR", "1"},
                 {"PATH", "/usr/bin:/bin"}};
  return options;
}

// The settings folder of the user at `home`.
inline std::filesystem::path vel_store(const std::filesystem::path& home) {
  return home / "xdg" / "velmora-cli";
}

// Instance "work" at `url` with `token` (and `extra` YAML settings), made the
// default, for the user at `home`.
inline void write_work_instance(const std::filesystem::path& home, const std::string& url,
                                const std::string& token, const std::string& extra = "") {
  const auto store = vel_store(home);
  std::filesystem::create_directories(store);
  write_file(store / "config-work.yml", "url: " + url + "\ntoken: " + token + "\n" + extra);
  write_file(store / "config.yml", "default: work\n");
}

// The requests `tracker` received that could change something (every method
// but GET), in order, as "METHOD path".
inline std::vector<std::string> changes_on(const FakeTracker& tracker) {
  std::vector<std::string> out;
  for (const auto& r : tracker.requests()) {
    if (r.method != "GET") out.push_back(r.method + " " + r.path);
  }
  return out;
}

}  // namespace velmora::testing

#pragma once
// Fixture of the end-to-end tests that run the built `vel` against the fake
// tracker: a temporary home with one configured instance ("work", the
// default) pointing at the fake.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/fake_tracker.hpp"
#include "support/process_runner.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {

class TrackerCli : public ::testing::Test {
 protected:
  ProcessResult vel(std::vector<std::string> args, std::optional<std::string> stdin_bytes = std::nullopt,
                    std::map<std::string, std::string> extra_env = {}) {
    ProcessOptions options;
    options.argv = {VEL_BINARY};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = {{"HOME", home_.path().string()},
                   {"XDG_CONFIG_HOME", (home_.path() / "xdg").string()},
                   {"NO_COLOR", "1"},
                   {"PATH", "/usr/bin:/bin"}};
    for (auto& [k, v] : extra_env) options.env[k] = v;
    options.stdin_bytes = std::move(stdin_bytes);
    options.cwd = home_.path();
    return run_process(options);
  }

  std::filesystem::path store() const { return home_.path() / "xdg" / "velmora-cli"; }

  // Instance "work" on the fake, made the default; `extra` is appended YAML.
  void configure(const std::string& extra = "") {
    std::filesystem::create_directories(store());
    write_file(store() / "config-work.yml",
               "url: " + tracker_.base_url() + "\ntoken: " + tracker_.token() + "\n" + extra);
    write_file(store() / "config.yml", "default: work\n");
  }

  // The requests to `path` (GET), in order.
  std::vector<HttpRequest> gets(std::string_view path) { return tracker_.requests("GET", path); }

  FakeTracker tracker_;
  TempDir home_;
};

}  // namespace velmora::testing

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
#include "e2e/vel_home.hpp"

namespace velmora::testing {

class TrackerCli : public ::testing::Test {
 protected:
  ProcessResult vel(std::vector<std::string> args, std::optional<std::string> stdin_bytes = std::nullopt,
                    std::map<std::string, std::string> extra_env = {}) {
    auto options = vel_options(home_.path(), args);
    for (auto& [k, v] : extra_env) options.env[k] = v;
    options.stdin_bytes = std::move(stdin_bytes);
    options.cwd = home_.path();
    return run_process(options);
  }

  std::filesystem::path store() const { return vel_store(home_.path()); }

  // Instance "work" on the fake, made the default; `extra` is appended YAML.
  void configure(const std::string& extra = "") {
    write_work_instance(home_.path(), tracker_.base_url(), tracker_.token(), extra);
  }

  // The requests to `path` (GET), in order.
  std::vector<HttpRequest> gets(std::string_view path) { return tracker_.requests("GET", path); }

  FakeTracker tracker_;
  TempDir home_;
};

}  // namespace velmora::testing

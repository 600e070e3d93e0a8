#pragma once
// A time-tracking user session against the fake tracker: a temporary HOME with one
// configured instance ("work", the default) pointing at the fake, and `vel`
// run as a user's shell would run it.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/vel_home.hpp"
#include "support/fake_tracker.hpp"
#include "support/process_runner.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {

class TimeSession : public ::testing::Test {
 protected:
  TimeSession() { configure(""); }

  // Rewrites the instance file; `extra_yaml` adds settings such as
  // "board_name: Team\n".
  void configure(const std::string& extra_yaml) {
    write_work_instance(home_.path(), tracker.base_url(), tracker.token(), extra_yaml);
  }

  ProcessResult vel(const std::vector<std::string>& args,
                    std::optional<std::string> stdin_bytes = std::nullopt,
                    const std::map<std::string, std::string>& extra_env = {}) {
    auto options = vel_options(home_.path(), args);
    options.env["TZ"] = "UTC";
    for (const auto& [k, v] : extra_env) options.env[k] = v;
    options.stdin_bytes = std::move(stdin_bytes);
    options.cwd = home_.path();
    return run_process(options);
  }

  // Requests that change something.
  std::size_t writes() const {
    std::size_t n = 0;
    for (const auto& r : tracker.requests()) n += r.method != "GET";
    return n;
  }

  FakeTracker tracker;

 private:
  TempDir home_;
};

}  // namespace velmora::testing

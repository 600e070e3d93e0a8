#pragma once
// A user session for the article and project e2e tests: a fake tracker, a
// configured instance pointing at it, and a working directory for files.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e/vel_home.hpp"
#include "support/fake_tracker.hpp"
#include "support/process_runner.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {

class TrackerSession : public ::testing::Test {
 protected:
  TrackerSession() {
    write_work_instance(home_.path(), tracker_.base_url(), tracker_.token());
    std::filesystem::create_directories(cwd());
  }

  // Runs `vel args...` in the working directory.
  ProcessResult vel(std::vector<std::string> args, std::optional<std::string> stdin_bytes = std::nullopt) {
    auto options = vel_options(home_.path(), args);
    options.cwd = cwd();
    options.stdin_bytes = std::move(stdin_bytes);
    return run_process(options);
  }

  std::filesystem::path cwd() const { return home_.path() / "work"; }
  std::string file(const std::string& name) const { return read_file(cwd() / name); }
  void put(const std::string& name, const std::string& bytes) const { write_file(cwd() / name, bytes); }

  // Requests other than GET received so far ("POST /api/articles/...").
  std::vector<std::string> changes() const { return changes_on(tracker_); }

  TempDir home_;
  FakeTracker tracker_;
};

}  // namespace velmora::testing

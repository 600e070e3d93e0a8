#pragma once
// Shared fixture of the `vel issue` end-to-end tests: the real `vel` with a
// configured instance pointing at the stateful fake tracker.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_tracker.hpp"
#include "support/process_runner.hpp"
#include "support/temp_dir.hpp"
#include "e2e/vel_home.hpp"

namespace velmora::testing {

class IssueE2E : public ::testing::Test {
 protected:
  using Json = nlohmann::ordered_json;

  IssueE2E() { configure(tracker.base_url(), tracker.token()); }

  // Writes the instance "work" (the default) with these settings.
  void configure(const std::string& url, const std::string& token, const std::string& extra = "") {
    write_work_instance(home.path(), url, token, extra);
  }

  // Runs `vel` with these arguments and, when given, these stdin bytes.
  ProcessResult vel(std::vector<std::string> args, std::optional<std::string> stdin_bytes = std::nullopt) {
    auto options = vel_options(home.path(), args);
    options.stdin_bytes = std::move(stdin_bytes);
    options.cwd = home.path();
    return run_process(options);
  }

  // `vel --dry-run issue <args>` prints `line`, nothing more with --quiet, and
  // with --quiet --json `envelope` marked "dry_run" and "ok".
  void expect_dry_run(const std::vector<std::string>& args, const std::string& line, Json envelope) {
    std::vector<std::string> full = {"--dry-run", "issue"};
    full.insert(full.end(), args.begin(), args.end());
    SCOPED_TRACE(line);
    auto plain = vel(full);
    EXPECT_EQ(plain.out, line) << plain.err;
    full.insert(full.begin(), "--quiet");
    EXPECT_EQ(vel(full).out, "");
    full.push_back("--json");
    envelope["dry_run"] = true;
    envelope["ok"] = true;
    EXPECT_EQ(vel(full).out, envelope.dump(2) + "\n");
  }

  // Every request the tracker received, as "METHOD path?query".
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& r : tracker.requests())
      out.push_back(r.method + " " + (r.query.empty() ? r.path : r.path + "?" + r.query));
    return out;
  }
  // The requests that could change something (every method but GET).
  std::vector<std::string> changes() const { return changes_on(tracker); }
  // The bodies of the requests with that method and path, as JSON text.
  std::vector<std::string> bodies(std::string_view method, std::string_view path) const {
    std::vector<std::string> out;
    for (const auto& r : tracker.requests(method, path)) out.push_back(r.body);
    return out;
  }

  FakeTracker tracker;
  TempDir home;
};

}  // namespace velmora::testing

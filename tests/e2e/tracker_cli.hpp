#pragma once
// Fixture of the end-to-end tests that run the built `vel` against the fake
// tracker: a temporary home with one instance ("work", the default) that
// `configure` points at the fake. `IssueE2E` configures it up front.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/vel_home.hpp"
#include "support/fake_tracker.hpp"
#include "support/process_runner.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {

class TrackerCli : public ::testing::Test {
 protected:
  using Json = nlohmann::ordered_json;

  // Runs `vel` in the home with these arguments and, when given, these stdin
  // bytes and extra environment variables.
  ProcessResult vel(std::vector<std::string> args, std::optional<std::string> stdin_bytes = std::nullopt,
                    std::map<std::string, std::string> extra_env = {}) {
    auto options = vel_options(home.path(), args);
    for (auto& [k, v] : extra_env) options.env[k] = v;
    options.stdin_bytes = std::move(stdin_bytes);
    options.cwd = home.path();
    return run_process(options);
  }

  std::filesystem::path store() const { return vel_store(home.path()); }

  // Instance "work" on the fake, made the default; `extra` is appended YAML.
  void configure(const std::string& extra = "") { configure(tracker.base_url(), tracker.token(), extra); }
  void configure(const std::string& url, const std::string& token, const std::string& extra = "") {
    write_work_instance(home.path(), url, token, extra);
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

  // The requests to `path` (GET), in order.
  std::vector<HttpRequest> gets(std::string_view path) { return tracker.requests("GET", path); }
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

// The `vel issue` tests: the instance is configured before each test.
class IssueE2E : public TrackerCli {
 protected:
  IssueE2E() { configure(); }
};

}  // namespace velmora::testing

// The MCP conformance suite (pinned in tests/peers/mcp_conformance) against
// the test-only server, which mounts /mcp of the HTTP service without the
// bearer check: the server scenarios that apply to the service pass; the
// others are listed with the reason they do not apply.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/build_paths.hpp"
#include "support/fake_tracker.hpp"
#include "support/peer_skip.hpp"
#include "support/process_runner.hpp"
#include "support/spawn_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using velmora::testing::base_env;
using velmora::testing::FakeTracker;
using velmora::testing::find_on_path;
using velmora::testing::ProcessOptions;
using velmora::testing::run_process;
using velmora::testing::RunningProcess;
using velmora::testing::TempDir;

const fs::path conformance_peer = velmora::testing::source_dir() / "tests/peers/mcp_conformance";

// Every server scenario of the pinned conformance suite, and whether it
// applies to the service: those that do must pass; the others need the
// suite's own fixture tools, resources or prompts, or a capability the
// service does not declare.
struct Scenario {
  const char* name;
  // Checks that must succeed; empty for a scenario that does not apply.
  std::vector<std::string> must_succeed;
  const char* not_applicable = "";
};

// Lets GoogleTest print a parameter by its scenario name in failure output and test listings,
// rather than as raw bytes.
void PrintTo(const Scenario& scenario, std::ostream* os) {
  *os << scenario.name;
}

const std::vector<Scenario>& scenarios() {
  // A function-local static is built on its first call. Both the classification test and the
  // instantiation at the bottom use this one table, so a scenario added here is both checked
  // against the suite's list and run.
  static const std::vector<Scenario> table = {
      {"server-initialize", {"server-initialize"}},
      {"ping", {"ping"}},
      {"tools-list", {"tools-list"}},
      {"dns-rebinding-protection", {"localhost-host-rebinding-rejected", "localhost-host-valid-accepted"}},
      {"server-sse-polling", {"server-sse-priming-event"}},
      {"server-sse-multiple-streams",
       {"server-accepts-multiple-post-streams", "server-sse-streams-functional"}},
      {"json-schema-2020-12",
       {},
       "reads the fixture tool `json_schema_2020_12_tool` with `$defs` and `additionalProperties`; the "
       "service's own 38 schemas are checked against the 2020-12 meta-schema over HTTP instead"},
      {"logging-set-level", {}, "the service declares no `logging` capability"},
      {"completion-complete", {}, "the service declares no `completions` capability and has no prompts"},
      {"tools-call-simple-text", {}, "calls the suite's fixture tool `test_simple_text`"},
      {"tools-call-image", {}, "calls the suite's fixture tool `test_image_content`"},
      {"tools-call-audio", {}, "calls the suite's fixture tool `test_audio_content`"},
      {"tools-call-embedded-resource", {}, "calls the suite's fixture tool `test_embedded_resource`"},
      {"tools-call-mixed-content", {}, "calls the suite's fixture tool `test_multiple_content_types`"},
      {"tools-call-with-logging", {}, "calls the suite's fixture tool `test_tool_with_logging`"},
      {"tools-call-error", {}, "calls the suite's fixture tool `test_error_handling`"},
      {"tools-call-with-progress", {}, "calls the suite's fixture tool `test_tool_with_progress`"},
      {"tools-call-sampling",
       {},
       "calls the suite's fixture tool `test_sampling`; the service never samples"},
      {"tools-call-elicitation",
       {},
       "calls the suite's fixture tool `test_elicitation`; the service never elicits"},
      {"elicitation-sep1034-defaults",
       {},
       "calls the suite's fixture tool `test_elicitation_sep1034_defaults`; the service never elicits"},
      {"elicitation-sep1330-enums",
       {},
       "calls the suite's fixture tool `test_elicitation_sep1330_enums`; the service never elicits"},
      {"resources-list", {}, "the service declares no `resources` capability"},
      {"resources-read-text", {}, "reads the suite's fixture resource test://static-text"},
      {"resources-read-binary", {}, "reads the suite's fixture resource test://static-binary"},
      {"resources-templates-read",
       {},
       "reads the suite's fixture resource template test://template/{id}/data"},
      {"resources-subscribe", {}, "subscribes to the suite's fixture resource test://watched-resource"},
      {"resources-unsubscribe", {}, "subscribes to the suite's fixture resource test://watched-resource"},
      {"prompts-list", {}, "the service declares no `prompts` capability"},
      {"prompts-get-simple", {}, "gets the suite's fixture prompt `test_simple_prompt`"},
      {"prompts-get-with-args", {}, "gets the suite's fixture prompt `test_prompt_with_arguments`"},
      {"prompts-get-embedded-resource",
       {},
       "gets the suite's fixture prompt `test_prompt_with_embedded_resource`"},
      {"prompts-get-with-image", {}, "gets the suite's fixture prompt `test_prompt_with_image`"},
  };
  return table;
}

// The conformance suite's command line under Node: on Node 20 it needs the
// fs.globSync preload.
ProcessOptions conformance(const TempDir& home, std::vector<std::string> args) {
  // Precondition: `node` must be on the path, because the lookup is dereferenced without a check.
  // Both tests call `conformance_unavailable` before they get here.
  ProcessOptions p;
  // The preload and entry script are relative paths, so they resolve only because `cwd` is set to
  // the peer directory below.
  p.argv = {find_on_path("node")->string(), "--import", "./fs_glob_shim.mjs",
            "node_modules/@modelcontextprotocol/conformance/dist/index.js"};
  // The subcommand and its flags follow the fixed prefix, e.g. `list --server` or `server --url
  // ... --scenario ping -o ...`.
  p.argv.insert(p.argv.end(), args.begin(), args.end());
  p.env = base_env(home);
  p.cwd = conformance_peer;
  // A single scenario run or listing that passes this limit is reported as `timed_out` and not as
  // a failed exit.
  p.timeout = std::chrono::seconds(120);
  return p;
}

// Returns the reason to skip, or nothing when both `node` and the installed suite are present.
std::optional<std::string> conformance_unavailable() {
  if (!find_on_path("node")) return "node is not installed";
  if (!fs::exists(conformance_peer / "node_modules/@modelcontextprotocol/conformance")) {
    return "the MCP conformance suite is not installed; run scripts/install-test-peers.sh";
  }
  return std::nullopt;
}

TEST(McpConformance, EveryServerScenarioOfTheSuiteIsClassified) {
  if (auto why = conformance_unavailable()) SKIP_WITHOUT_PEER(*why);
  TempDir home;
  const auto listed = run_process(conformance(home, {"list", "--server"}));
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  std::set<std::string> suite;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    // Keeps only lines that start with two spaces and a dash. It takes the text up to the next
    // space, so `  - ping  description` yields `ping`. If no space follows, `npos - 4` is larger
    // than the rest of the line, so `substr` takes the whole remainder.
    if (line.rfind("  - ", 0) == 0) suite.insert(line.substr(4, line.find(' ', 4) - 4));
  }
  std::set<std::string> known;
  for (const auto& s : scenarios()) known.insert(s.name);
  // The sets must match exactly. A scenario the suite adds, or one it drops from the table, fails
  // here until the table is updated.
  EXPECT_EQ(suite, known);
}

class McpConformanceScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(McpConformanceScenario, PassesAgainstTheTestServer) {
  const Scenario& scenario = GetParam();
  // This is checked before peer availability, so scenarios that do not apply always skip with
  // their stated reason, even where node is missing.
  if (scenario.must_succeed.empty()) GTEST_SKIP() << "not applicable: " << scenario.not_applicable;
  if (auto why = conformance_unavailable()) SKIP_WITHOUT_PEER(*why);
  TempDir home;
  FakeTracker tracker;
  ProcessOptions p;
  // Port 0 lets the system pick a free port, which is why the URL has to be read back from the
  // server's output.
  p.argv = {velmora::testing::mcp_test_server(), "127.0.0.1:0"};
  p.env = base_env(home);
  // The server is pointed at an in-process fake tracker, so tool calls need no real backend.
  p.env["YOUTRACK_BASE_URL"] = tracker.base_url();
  p.env["YOUTRACK_TOKEN"] = tracker.token();
  RunningProcess server(p);
  // It prints its endpoint once it listens.
  ASSERT_TRUE(server.wait_for_stdout("/mcp\n", std::chrono::seconds(30))) << server.err();
  // The first stdout line is the endpoint URL. The wait above guarantees that it ends in `/mcp`
  // and a newline.
  const std::string url = server.out().substr(0, server.out().find('\n'));

  const fs::path results = home / "results";
  const auto run = run_process(
      conformance(home, {"server", "--url", url, "--scenario", scenario.name, "-o", results.string()}));
  // A timeout is checked first. Its output shows where the run stalled, and the results directory
  // may not exist yet.
  ASSERT_FALSE(run.timed_out) << run.out;
  // The suite writes the checks to results/server-<scenario>-<time>/.
  std::optional<Json> checks;
  if (fs::exists(results)) {
    // If more than one `checks.json` is found, the last one visited wins. Directory iteration
    // order is unspecified.
    for (const auto& entry : fs::recursive_directory_iterator(results)) {
      if (entry.path().filename() == "checks.json") {
        checks = Json::parse(velmora::testing::read_file(entry.path()));
      }
    }
  }
  // When no checks file was written, the suite's stdout and stderr are the only evidence, so both
  // are shown.
  ASSERT_TRUE(checks) << run.out << run.err;
  // Every check the scenario emitted is covered, not only the listed ones. Any status other than
  // `FAILURE` is tolerated here. The server's stderr is attached to help locate the fault.
  for (const auto& check : *checks) {
    EXPECT_NE(check["status"], "FAILURE") << check.dump(2) << "\n" << server.err();
  }
  // Each listed check must be present and report `SUCCESS`. This catches a scenario that silently
  // skipped its checks, which the loop above would accept.
  for (const auto& id : scenario.must_succeed) {
    const auto found =
        std::find_if(checks->begin(), checks->end(), [&](const Json& c) { return c["id"] == id; });
    // This assertion stops the test, so `found` is never dereferenced at `end()`.
    ASSERT_NE(found, checks->end()) << id << " missing:\n" << checks->dump(2);
    EXPECT_EQ((*found)["status"], "SUCCESS") << found->dump(2);
  }
  // The exit code is checked last, so check-level details are reported before the overall status.
  EXPECT_EQ(run.exit_code, 0) << run.out;
}

INSTANTIATE_TEST_SUITE_P(ServerScenarios, McpConformanceScenario, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                           std::string name = info.param.name;
                           // Test names may contain only letters, digits and underscores, so
                           // `server-sse-polling` becomes `server_sse_polling`.
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace

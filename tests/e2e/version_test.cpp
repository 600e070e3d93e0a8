// `vel version check` and `vel version update` against the fake package
// registry, run on a copy of the built executable in a temporary directory
// (self-update replaces the executable that runs it).

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "support/build_paths.hpp"
#include "support/fake_registry.hpp"
#include "support/process_runner.hpp"
#include "support/temp_dir.hpp"
#include "vel/build_info.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The asset file name every published build in these tests is stored under and downloaded as; the
// expected download URLs join it after the release folder.
constexpr const char* kAsset = "vel-linux-x86_64";

// A stand-in for a published build: prints a version banner like vel does.
std::string build_printing(const std::string& banner, int exit_code = 0) {
  // The script echoes the banner and exits with `exit_code`, so the update's smoke test of the new
  // build can be made to pass, fail or print nothing.
  return "#!/bin/sh\necho '" + banner + "'\nexit " + std::to_string(exit_code) + "\n";
}

// Returns only the permission bits (mask 07777, which includes setuid, setgid and sticky), so a
// file set with 0750 compares equal to 0750u; a failed stat is reported as a test failure and
// yields the bits of a zeroed struct.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Sorted so the comparison with an expected list does not depend on directory iteration order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The built executable without its debug information, made once per test
// run: every test copies, reads and rewrites it several times, and the full
// build is over 100 MB. Falls back to the build itself without objcopy.
const fs::path& executable_to_copy() {
  // Both statics are set up once on first call; the TempDir lives to the end of the run so the
  // stripped copy stays valid for every later test.
  static TempDir dir;
  static const fs::path path = [] {
    const fs::path stripped = dir.path() / "vel";
    ProcessOptions options;
    options.argv = {"/usr/bin/objcopy", "--strip-debug", velmora::testing::vel_binary(), stripped.string()};
    options.env = {{"PATH", "/usr/bin:/bin"}};
    const auto result = run_process(options);
    // Any objcopy failure, or a missing output file, selects the unstripped build, so the tests
    // still run, only slower.
    return result.exit_code == 0 && fs::exists(stripped) ? stripped
                                                         : fs::path(velmora::testing::vel_binary());
  }();
  return path;
}

// Each test gets its own copy of the executable under home_/bin, a FakeRegistry, and the bytes of
// the copy as they stood before vel ran, for expect_unchanged.
class VersionE2ETest : public ::testing::Test {
 protected:
  // Every test starts from an untouched copy; tests that bake a URL more than once call fresh_copy
  // again themselves.
  void SetUp() override { fresh_copy(); }

  // A new copy of the built executable in an otherwise empty directory.
  void fresh_copy() {
    // Removing the whole folder first also drops a stale vel.new or any other file an earlier run
    // left, which expect_unchanged would count.
    fs::remove_all(home_.path() / "bin");
    fs::create_directories(home_.path() / "bin");
    // Resolved once here so the path compared with what vel prints after "Updated " is the same
    // string vel_.string() yields.
    vel_ = fs::canonical(home_.path() / "bin") / "vel";
    fs::copy_file(executable_to_copy(), vel_);
    // 0750 is the mode the update tests expect to find again afterwards, checking the new build
    // keeps the old file's permissions.
    fs::permissions(vel_, static_cast<fs::perms>(0750));
    original_ = read_file(vel_);
  }

  // Rewrites the default package location baked into the copy, as a build
  // with VELMORA_CLI_UPDATE_URL=`url` would have it.
  void bake_update_url(const std::string& url) {
    const std::string baked = vel::build::default_update_url();
    ASSERT_LE(url.size(), baked.size()) << "the test URL must fit in place of the built-in one";
    std::string bytes = read_file(vel_);
    // The trailing NUL makes only the whole built-in string match, not a longer string that starts
    // with it; the replacement is padded with NULs to the same length so no byte after it moves.
    // Example: a 40-byte built-in URL gives a 41-byte needle, and a 30-byte test URL gets 11 NULs.
    const std::string needle = baked + '\0';
    std::string replacement = url;
    replacement.resize(needle.size(), '\0');
    // The executable carries debug information (over 100 MB): search it with
    // a skipping searcher rather than character by character.
    const std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
    std::size_t hits = 0;
    // After each hit the search resumes past the replaced span, so every copy of the string in the
    // file is rewritten.
    for (auto at = std::search(bytes.begin(), bytes.end(), searcher); at != bytes.end();
         at = std::search(at + static_cast<std::ptrdiff_t>(needle.size()), bytes.end(), searcher)) {
      std::copy(replacement.begin(), replacement.end(), at);
      ++hits;
    }
    // After one bake the built-in string is gone from this copy, which is why a second bake needs
    // fresh_copy first.
    ASSERT_GT(hits, 0u) << "the built-in package location was not found in the executable";
    write_file(vel_, bytes);
    // The baked bytes become the reference, so expect_unchanged compares against the rewritten
    // executable rather than the plain copy.
    original_ = bytes;
  }

  ProcessResult vel(std::vector<std::string> args) {
    ProcessOptions options;
    options.argv = {vel_.string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    // Only these four variables reach vel; settings go under home_/.config, so nothing from the
    // developer's own setup is read.
    options.env = {{"HOME", home_.path().string()},
                   {"XDG_CONFIG_HOME", (home_.path() / ".config").string()},
                   {"PATH", "/usr/bin:/bin"},
                   {"NO_COLOR", "1"}};
    options.cwd = home_.path();
    return run_process(options);
  }

  // Checks content, mode and that the folder holds only `vel`, so a leftover staging file such as
  // vel.new also fails the test.
  void expect_unchanged() {
    EXPECT_EQ(read_file(vel_), original_);
    EXPECT_EQ(mode_of(vel_), 0750u);
    EXPECT_EQ(names_in(vel_.parent_path()), std::vector<std::string>{"vel"});
  }

  // Counts fetches of published files; the version list request carries "generic" only in its
  // query, not in its path, so it is not counted.
  std::size_t downloads() {
    std::size_t n = 0;
    for (const auto& r : registry_.server().requests()) n += r.path.find("/generic/") != std::string::npos;
    return n;
  }

  TempDir home_;
  FakeRegistry registry_;
  fs::path vel_;
  std::string original_;
};

TEST_F(VersionE2ETest, ShowPrintsTheBannerAndTheHintUnlessQuiet) {
  const std::string banner = "vel " + vel::build::long_version() + "\n";
  const std::string hint = "Check for a new version with `vel version check`\n";
  // Both spellings of the command print banner and hint; either -q before the subcommand or
  // --quiet after it drops the hint.
  for (const auto& [args, expected] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"version"}, banner + hint},
           {{"version", "show"}, banner + hint},
           {{"-q", "version"}, banner},
           {{"version", "show", "--quiet"}, banner}}) {
    const auto result = vel(args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, expected) << args.back();
  }
  EXPECT_EQ(vel({"--version"}).out, banner);
  // `version check` rejects --force, ending with exit status 2.
  EXPECT_EQ(vel({"version", "check", "--force"}).exit_code, 2);
}

TEST_F(VersionE2ETest, CheckReportsWhetherANewerReleaseIsPublished) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;
    std::string expected;
  };
  // Running version is 0.10.0. The last case traces the choice: v0.11.0 and 0.12.0-rc.1 are both
  // newer and the pre-release is highest, while v9.0.0 belongs to another package name and is
  // ignored. In the second case V1.0.0 does not count as newer.
  const std::vector<Case> cases = {
      {{{"velmora-cli", "v0.10.0"}}, "Up to date (running: 0.10.0).\n"},
      {{{"velmora-cli", "v0.9.0"}, {"velmora-cli", "V1.0.0"}}, "Up to date (running: 0.10.0).\n"},
      {{}, "Up to date (running: 0.10.0).\n"},
      {{{"velmora-cli", "v0.11.0"}, {"velmora-cli", "0.12.0-rc.1"}, {"velmora-cli-extra", "v9.0.0"}},
       "New version available: 0.12.0-rc.1 (running: 0.10.0)\nRun `vel version update` to install.\n"},
  };
  for (const auto& c : cases) {
    // A registry per case keeps the request count at one per case; the copy must be fresh because
    // the previous bake removed the built-in URL.
    FakeRegistry registry;
    for (const auto& [name, version] : c.entries) registry.list(name, version);
    fresh_copy();
    bake_update_url(registry.base_url());
    const auto result = vel({"version", "check"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, c.expected);
    ASSERT_EQ(registry.server().requests().size(), 1u);
    EXPECT_EQ(registry.server().requests()[0].target, "/api/v1/packages/quillfen?type=generic&q=velmora-cli");
  }
}

TEST_F(VersionE2ETest, CheckReportsAnUnreachableOrFailingRegistryAndSucceeds) {
  // A 503 on the version list is reported on standard output and the check still exits 0.
  registry_.server().script("GET", registry_.list_path(), {HttpResponse::text(503, "down")});
  bake_update_url(registry_.base_url());
  auto result = vel({"version", "check"});
  EXPECT_EQ(result.exit_code, 0);
  const std::string list_url =
      registry_.server().origin() + "/api/v1/packages/quillfen?type=generic&q=velmora-cli";
  EXPECT_EQ(result.out, "Could not check for updates from the package registry: version list " + list_url +
                            ": HTTP status 503 Service Unavailable for url (" + list_url + ")\n");

  // Nothing listens on port 1.
  fresh_copy();
  // Port 1 on the loopback address gives a connection failure rather than an HTTP error, so only
  // the start of the message is fixed.
  bake_update_url("http://127.0.0.1:1/api/packages/quillfen/generic/velmora-cli");
  result = vel({"version", "check"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_THAT(result.out,
              StartsWith("Could not check for updates from the package registry: GET "
                         "http://127.0.0.1:1/api/v1/packages/quillfen?type=generic&q=velmora-cli: "));
  EXPECT_THAT(result.out, HasSubstr("127.0.0.1"));
}

TEST_F(VersionE2ETest, UpdateInstallsTheHighestReleaseIncludingPreReleasesAndKeepsPermissions) {
  const std::string build = build_printing("vel 0.12.0-rc.1 (abcdefabcdef, built 2026-08-01T00:00:00Z)");
  registry_.publish("v0.11.0", kAsset, build_printing("vel 0.11.0 (x)"));
  registry_.publish("0.12.0-rc.1", kAsset, build);

  // The trailing slash on --url does not double in the download URL, and the release published as
  // "0.12.0-rc.1" is fetched from the folder "v0.12.0-rc.1".
  const auto result = vel({"version", "update", "--url", registry_.base_url() + "/"});

  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::string url = registry_.base_url() + "/v0.12.0-rc.1/" + kAsset;
  EXPECT_EQ(result.out, "Downloading " + url + "\nVerifying checksum\nUpdated " + vel_.string() +
                            " 0.10.0 -> 0.12.0-rc.1\n");
  EXPECT_EQ(read_file(vel_), build);
  EXPECT_EQ(mode_of(vel_), 0750u);
  EXPECT_EQ(names_in(vel_.parent_path()), std::vector<std::string>{"vel"});
}

TEST_F(VersionE2ETest, UpdateStopsWhenAlreadyUpToDateUnlessForced) {
  const std::string same = build_printing("vel 0.10.0 (bbbbbbbbbbbb, built 2026-08-01T00:00:00Z)");
  // With the same version published as the newest, update downloads nothing unless --force, which
  // then reports the full from and to banners.
  registry_.publish("v0.10.0", kAsset, same);
  registry_.publish("v0.9.0", kAsset, build_printing("vel 0.9.0"));

  auto result = vel({"version", "update", "--url", registry_.base_url()});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "Already up to date (running: 0.10.0). Pass `--force` to reinstall anyway.\n");
  EXPECT_EQ(downloads(), 0u);
  expect_unchanged();

  result = vel({"version", "update", "--url", registry_.base_url(), "--force"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("Updated " + vel_.string() + "\n  from: " + vel::build::long_version() +
                                    "\n  to:   0.10.0 (bbbbbbbbbbbb, built 2026-08-01T00:00:00Z)\n"));
  EXPECT_EQ(read_file(vel_), same);
}

TEST_F(VersionE2ETest, UpdateRefusesABuildItCannotVerifyAndLeavesTheExecutableAlone) {
  const std::string folder = "v0.11.0";
  const std::string url = registry_.base_url() + "/" + folder + "/" + kAsset;
  const std::string sidecar = url + ".sha256";
  struct Case {
    std::string name;
    // nullopt makes set_file leave the registry without a sidecar, giving the 404 case.
    std::optional<std::string> sidecar_text;  // absent: the registry has none
    std::string error;
  };
  const std::vector<Case> cases = {
      {"mismatch", std::string(64, 'a') + "  " + kAsset,
       "checksum mismatch: expected " + std::string(64, 'a') + " (from " + sidecar + "), got "},
      {"missing", std::nullopt,
       "no checksum sidecar at " + sidecar +
           " (HTTP 404 Not Found); refusing to install an unverified binary"},
      {"no digest", "not a digest",
       "sidecar at " + sidecar + " did not contain a SHA-256 digest: not a digest"},
  };
  registry_.publish(folder, kAsset, build_printing("vel 0.11.0 (x)"));
  for (const auto& c : cases) {
    registry_.set_file(folder, std::string(kAsset) + ".sha256", c.sidecar_text);
    const auto result = vel({"version", "update", "--url", registry_.base_url()});
    EXPECT_EQ(result.exit_code, 1) << c.name;
    EXPECT_THAT(result.err, HasSubstr(c.error)) << c.name;
    expect_unchanged();
  }

  // An unreachable sidecar is no better than a missing one.
  registry_.server().script("GET", registry_.file_path(folder, std::string(kAsset) + ".sha256"),
                            {HttpResponse::dropped()});
  registry_.set_file(folder, std::string(kAsset) + ".sha256", FakeRegistry::sha256_hex("x"));
  const auto result = vel({"version", "update", "--url", registry_.base_url()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_THAT(result.err, HasSubstr("checksum fetch from " + sidecar +
                                    " failed; refusing to install an unverified binary"));
  expect_unchanged();
}

TEST_F(VersionE2ETest, UpdateKeepsTheOldExecutableWhenTheNewBuildDoesNotRun) {
  // The smoke test runs the downloaded file as vel.new; exiting 3 fails it, and the second build
  // exits 0 but prints no banner, which also fails it.
  registry_.publish("v0.11.0", kAsset, build_printing("boom", 3));
  auto result = vel({"version", "update", "--url", registry_.base_url()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_THAT(result.err,
              HasSubstr("smoke test of the new binary at " + (vel_.parent_path() / "vel.new").string() +
                        " failed; nothing was replaced"));
  EXPECT_THAT(result.err, HasSubstr("--version exited with exit status: 3: no stderr"));
  expect_unchanged();

  registry_.publish("v0.12.0", kAsset, "#!/bin/sh\nexit 0\n");
  result = vel({"version", "update", "--url", registry_.base_url()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_THAT(result.err, HasSubstr("--version produced no output (expected the version banner)"));
  expect_unchanged();
}

TEST_F(VersionE2ETest, DryRunsChangeNothing) {
  registry_.publish("v0.11.0", kAsset, build_printing("vel 0.11.0 (x)"));
  const std::string url = registry_.base_url() + "/v0.11.0/" + kAsset;

  // --dry-run after the subcommand and the global --dry-run print different wording; neither
  // downloads anything.
  auto result = vel({"version", "update", "--url", registry_.base_url(), "--dry-run"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "Downloading " + url + "\n(dry-run) would download and replace the running binary\n");

  result = vel({"--dry-run", "version", "update", "--url", registry_.base_url()});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "Downloading " + url + "\nDRY-RUN: would download and replace the running binary\n");

  EXPECT_EQ(downloads(), 0u);
  expect_unchanged();
}

TEST_F(VersionE2ETest, LatestTrainDownloadsTheMovingBuildWithoutAVersionList) {
  registry_.publish_latest(kAsset,
                           build_printing("vel 0.11.0-dev (cccccccccccc, built 2026-08-02T00:00:00Z)"));
  // The spaces around --url are trimmed, and the latest train fetches from the "latest" folder
  // without asking for the version list.
  const auto result =
      vel({"version", "update", "--train", "latest", "--url", "  " + registry_.base_url() + "  "});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "Downloading " + registry_.base_url() + "/latest/" + kAsset +
                            "\nVerifying checksum\nUpdated " + vel_.string() + " 0.10.0 -> 0.11.0-dev\n");
  EXPECT_TRUE(registry_.server().requests("GET", registry_.list_path()).empty());
}

// Network faults while fetching the version list or the new build: the
// update fails naming what broke, and the executable stays as it was.
TEST_F(VersionE2ETest, UpdateSurvivesNetworkFaultsAndLeavesTheExecutableAlone) {
  const std::string folder = "v0.11.0";
  // Long enough to be cut in the middle.
  registry_.publish(folder.substr(1), kAsset,
                    build_printing("vel 0.11.0 (x)") + "#" + std::string(64 * 1024, 'x') + "\n");
  const std::string asset = registry_.file_path(folder, kAsset);
  const std::string url = registry_.base_url() + "/" + folder + "/" + kAsset;
  const std::string body(64 * 1024, 'b');
  auto three = [](const HttpResponse& answer) { return std::vector<HttpResponse>(3, answer); };
  struct Case {
    std::string name;
    std::string path;
    std::vector<HttpResponse> answers;
    std::vector<std::string> named;  // what the message must hold
  };
  // An HTML body served as the build is taken as bytes and fails the checksum rather than a type
  // check; the last two cases fault the version list instead.
  const std::vector<Case> cases = {
      {"reset before the answer", asset, three(HttpResponse::reset_connection()), {url, "reset by peer"}},
      {"reset in the middle",
       asset,
       three(HttpResponse::bytes(200, body, "application/octet-stream").reset_after(1000)),
       {url, "reset by peer"}},
      {"cut short",
       asset,
       three(HttpResponse::bytes(200, body, "application/octet-stream").truncated(1000)),
       {url, "bytes remaining"}},
      {"5xx storm", asset, three(HttpResponse::text(503, "maintenance")), {url, "503"}},
      {"HTML instead of the build",
       asset,
       three(HttpResponse::html(200, "<!DOCTYPE html><html></html>")),
       {"checksum mismatch"}},
      {"version list not JSON",
       registry_.list_path(),
       three(HttpResponse::text(200, "not json")),
       {registry_.list_path()}},
      {"version list as HTML",
       registry_.list_path(),
       three(HttpResponse::html(200, "<html>Sign in</html>")),
       {registry_.list_path()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    registry_.server().script("GET", c.path, c.answers);
    const auto result = vel({"version", "update", "--url", registry_.base_url()});
    EXPECT_EQ(result.exit_code, 1) << result.out;
    EXPECT_THAT(result.err, StartsWith("Error: "));
    for (const auto& text : c.named) EXPECT_THAT(result.err, HasSubstr(text));
    expect_unchanged();
    // Scripts a case left unused are cleared so they cannot answer the next case's requests.
    registry_.server().clear_scripts();
  }
}

TEST_F(VersionE2ETest, UpdateReportsAFailedDownload) {
  // Only the list entry exists; the asset path gives 404, and the error names the download URL.
  registry_.list("velmora-cli", "v0.11.0");  // listed, but the file is gone
  const auto result = vel({"version", "update", "--url", registry_.base_url()});
  EXPECT_EQ(result.exit_code, 1);
  const std::string url = registry_.base_url() + "/v0.11.0/" + kAsset;
  EXPECT_THAT(result.err, HasSubstr("download " + url));
  EXPECT_THAT(result.err, HasSubstr("404 Not Found"));
  expect_unchanged();
}

}  // namespace
}  // namespace velmora::testing

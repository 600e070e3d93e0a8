/*
 * Covers the pure helpers behind the version commands: building list, download and release URLs
 * from a Generic Package base, reading the registry's version list and picking its highest
 * version, wording the check result, reading SHA-256 sidecar text, formatting the update report
 * and choosing the release train. No server is involved; each helper gets literal inputs.
 */
#include <gtest/gtest.h>

#include "common/error.hpp"
#include "vel/commands/version/registry.hpp"
#include "vel/commands/version/update.hpp"
#include "vel/commands/version/version.hpp"

namespace vel::commands::version {
namespace {

TEST(VersionRegistryTest, BuildsTheVersionListUrl) {
  // The list URL replaces /api/packages/<owner>/generic/<name> with
  // /api/v1/packages/<owner>?type=generic&q=<name>, keeps any path before /api and drops trailing
  // slashes.
  EXPECT_EQ(build_version_list_url("https://pk.example/api/packages/o/generic/n"),
            "https://pk.example/api/v1/packages/o?type=generic&q=n");
  EXPECT_EQ(build_version_list_url("https://pk.example/sub/api/packages/o/generic/n///"),
            "https://pk.example/sub/api/v1/packages/o?type=generic&q=n");
}

TEST(VersionRegistryTest, RefusesBasesOfTheWrongForm) {
  struct Case {
    const char* base;
    const char* message;
  };
  // Each base must be refused with its exact message: no /api/packages/ part, generic in another
  // case, an empty owner, or an extra segment after the name.
  for (const Case& c : {
           Case{"https://pk.example/packages/o/generic/n/",
                "update base https://pk.example/packages/o/generic/n/ is not a Generic Package URL (missing "
                "/api/packages/)"},
           Case{"https://pk.example/api/packages/o/Generic/n",
                "update base https://pk.example/api/packages/o/Generic/n is not of the form "
                "https://<host>/api/packages/<owner>/generic/<name>"},
           Case{"https://pk.example/api/packages//generic/n/",
                "update base https://pk.example/api/packages//generic/n/ is not of the form "
                "https://<host>/api/packages/<owner>/generic/<name>"},
           Case{"https://pk.example/api/packages/o/generic/n/extra",
                "update base https://pk.example/api/packages/o/generic/n/extra is not of the form "
                "https://<host>/api/packages/<owner>/generic/<name>"},
       }) {
    try {
      build_version_list_url(c.base);
      // ADD_FAILURE rather than FAIL lets the loop go on to the remaining bases.
      ADD_FAILURE() << c.base;
    } catch (const velmora::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(VersionRegistryTest, BuildsDownloadUrls) {
  EXPECT_EQ(base_package_name("https://h/api/packages/o/generic/velmora-cli//"), "velmora-cli");
  // Trailing slashes are trimmed before joining; the download URL uses the latest path and the
  // release URL the version with a leading v.
  EXPECT_EQ(build_download_url("https://h/p//", "vel-linux-x86_64"), "https://h/p/latest/vel-linux-x86_64");
  EXPECT_EQ(build_release_url("https://h/p/", *Semver::parse("0.11.0-rc.1"), "a"),
            "https://h/p/v0.11.0-rc.1/a");
}

TEST(VersionRegistryTest, PicksTheHighestPublishedVersionOfThePackage) {
  const std::vector<PackageEntry> entries = {{"velmora-cli", "v0.11.0"},
                                             {"velmora-cli", "0.12.0-rc.1"},
                                             {"velmora-cli", "latest"},
                                             {"velmora-cli-extra", "9.0.0"},
                                             {"velmora-cli", "V13.0.0"}};
  // Only entries of the given name compete, a lower-case v prefix is accepted while upper-case V
  // and latest are not, and with no name every entry competes, so 9.0.0 wins.
  EXPECT_EQ(max_published_version(entries, "velmora-cli")->to_string(), "0.12.0-rc.1");
  EXPECT_EQ(max_published_version(entries, std::nullopt)->to_string(), "9.0.0");
  EXPECT_FALSE(max_published_version({{"velmora-cli", "V1.0.0"}}, "velmora-cli").has_value());
  EXPECT_FALSE(max_published_version({}, "velmora-cli").has_value());
  // Of two versions of equal precedence the later entry wins.
  EXPECT_EQ(max_published_version({{"n", "v1.0.0+a"}, {"n", "1.0.0+b"}}, "n")->to_string(), "1.0.0+b");
}

TEST(VersionRegistryTest, ReadsTheVersionListStrictly) {
  const auto entries =
      parse_version_list(R"([{"name":"n","version":"v1.0.0","id":7},{"version":"2","name":"m"}])");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].name, "m");
  EXPECT_EQ(entries[1].version, "2");
  EXPECT_TRUE(parse_version_list("[]").empty());
  for (const char* body : {R"({"name":"n","version":"1.0.0"})", R"([{"name":"n"}])",
                           R"([{"name":"n","version":1}])", R"([1])", "not json", "[] []"}) {
    EXPECT_ANY_THROW(parse_version_list(body)) << body;
  }
}

TEST(VersionRegistryTest, DescribesTheCheckResult) {
  const Semver running = *Semver::parse("0.10.0");
  EXPECT_EQ(check::describe(running, Semver::parse("0.11.0")),
            "New version available: 0.11.0 (running: 0.10.0)\nRun `vel version update` to install.");
  EXPECT_EQ(check::describe(running, Semver::parse("0.10.0")), "Up to date (running: 0.10.0).");
  // Build metadata alone is not newer, and an older or absent latest also reports up to date.
  EXPECT_EQ(check::describe(running, Semver::parse("0.10.0+build.5")), "Up to date (running: 0.10.0).");
  EXPECT_EQ(check::describe(running, Semver::parse("0.9.9")), "Up to date (running: 0.10.0).");
  EXPECT_EQ(check::describe(running, std::nullopt), "Up to date (running: 0.10.0).");
}

const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";  // "test"

TEST(VersionUpdateTest, ReadsTheDigestOfEverySidecarForm) {
  std::string upper = kDigest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The digest may stand alone, be followed by a file name, follow the tagged form's equals sign,
  // be upper case or sit among blank and CRLF lines; it always comes back lower case.
  for (const std::string& text :
       {kDigest, kDigest + "\n", kDigest + "  vel-linux-x86_64\n",
        "SHA256 (vel-linux-x86_64) = " + kDigest + "\n", upper, "\n" + kDigest, "\r\n" + kDigest + "\r\n"}) {
    EXPECT_EQ(update::parse_sha256_sidecar(text), kDigest) << text;
  }
  // Wrong length, an extra digit, a glued prefix and non-hex letters are all refused.
  for (const std::string& text :
       {std::string(), kDigest.substr(1), kDigest + "0", "sha256:" + kDigest, std::string(64, 'g')}) {
    EXPECT_FALSE(update::parse_sha256_sidecar(text).has_value()) << text;
  }
}

TEST(VersionUpdateTest, FormatsTheUpdateReport) {
  // The short arrow form appears only when both leading version words are present and differ;
  // equal or blank ones give the full from and to lines.
  EXPECT_EQ(update::format_update_result("/opt/vel", "0.10.0 (e1de9e6fcf8b, built 2026-07-05T22:07:04Z)",
                                         "0.11.0 (aaaaaaaaaaaa, built 2026-08-01T00:00:00Z)"),
            "Updated /opt/vel 0.10.0 -> 0.11.0");
  EXPECT_EQ(update::format_update_result("/opt/vel", "0.10.0 (a)", "0.10.0 (b)"),
            "Updated /opt/vel\n  from: 0.10.0 (a)\n  to:   0.10.0 (b)");
  EXPECT_EQ(update::format_update_result("/opt/vel", "0.10.0 (a)", "   "),
            "Updated /opt/vel\n  from: 0.10.0 (a)\n  to:      ");
}

TEST(VersionUpdateTest, ResolvesTheTrain) {
  // An explicit train wins, and the configured text means release only when exactly lower-case
  // release; anything else means latest.
  EXPECT_EQ(update::resolve_train(std::nullopt, "release"), Train::release);
  EXPECT_EQ(update::resolve_train(std::nullopt, "Release"), Train::latest);
  EXPECT_EQ(update::resolve_train(Train::latest, "release"), Train::latest);
}

}  // namespace
}  // namespace vel::commands::version

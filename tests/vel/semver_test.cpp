/*
 * Exercises the semantic-version value: parsing into three numeric core fields plus dot-separated
 * pre-release and build identifiers, printing back, refusing malformed text, and the comparison
 * operators. The helper v records a failed parse as a test failure and returns a default Semver
 * instead of aborting, so later comparisons still run.
 */
#include "vel/commands/version/semver.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vel::commands::version {
namespace {

Semver v(std::string_view text) {
  auto parsed = Semver::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(Semver{});
}

TEST(SemverTest, ParsesAndPrintsCanonicalForm) {
  const Semver s = v("1.20.3-rc.1.x-y+build.007");
  EXPECT_EQ(s.major, 1u);
  EXPECT_EQ(s.minor, 20u);
  EXPECT_EQ(s.patch, 3u);
  EXPECT_EQ(s.pre_release, (std::vector<std::string>{"rc", "1", "x-y"}));
  EXPECT_EQ(s.build, (std::vector<std::string>{"build", "007"}));
  EXPECT_EQ(s.to_string(), "1.20.3-rc.1.x-y+build.007");
  // The largest 64-bit unsigned value still parses as a major number, while one more is refused
  // below.
  EXPECT_EQ(v("18446744073709551615.0.0").major, 18446744073709551615u);
}

TEST(SemverTest, RejectsInvalidTexts) {
  // Covers missing or extra core parts, leading zeros in numeric core fields and numeric
  // pre-release identifiers, empty identifiers, characters other than letters, digits and hyphen,
  // surrounding blanks, sign or letter prefixes, and an empty build part.
  for (const char* text :
       {"",           "1",          "1.2",       "1.2.3.4", "v1.2.3", " 1.2.3",   "1.2.3 ",
        "01.2.3",     "1.02.3",     "1.2.03",    "1.2.3-",  "1.2.3+", "1.2.3-01", "1.2.3-a..b",
        "1.2.3-a_b",  "1.2.3+a..b", "1.2.3+a b", "-1.2.3",  "1.2.x",  "+1.2.3",   "18446744073709551616.0.0",
        "1.2.3-rc.1+"}) {
    EXPECT_FALSE(Semver::parse(text).has_value()) << '"' << text << '"';
  }
}

// Leading zeros are allowed in build identifiers and in pre-release identifiers holding a letter,
// and a lone hyphen is a valid identifier.
TEST(SemverTest, AcceptsEdgeCasesOfTheGrammar) {
  for (const char* text :
       {"0.0.0", "1.2.3-0", "1.2.3-0a", "1.2.3-a.01b", "1.2.3+01", "1.2.3--", "1.2.3-x+y-z"}) {
    EXPECT_TRUE(Semver::parse(text).has_value()) << text;
  }
}

TEST(SemverTest, OrdersByPrecedence) {
  // The chain of the SemVer 2.0.0 specification, plus numeric fields
  // compared as numbers.
  const std::vector<const char*> ascending = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                              "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                              "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                                              "1.2.0",       "1.10.0",        "2.0.0-0",
                                              "2.0.0",       "10.0.0"};
  // Each adjacent pair is checked both ways, so operator< and operator> are tested separately.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(v(ascending[i]), v(ascending[i + 1])) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(v(ascending[i + 1]), v(ascending[i]));
  }
}

TEST(SemverTest, IgnoresBuildMetadataInPrecedence) {
  EXPECT_EQ(v("1.0.0+a"), v("1.0.0"));
  EXPECT_EQ(v("1.0.0+a"), v("1.0.0+b"));
  // A pre-release sorts below its release whatever the build parts say.
  EXPECT_LT(v("1.0.0-rc.1+zzz"), v("1.0.0+aaa"));
}

TEST(SemverTest, ComparesNumericPreReleaseIdentifiersBelowAlphanumericOnes) {
  EXPECT_LT(v("1.0.0-9"), v("1.0.0-a"));
  EXPECT_LT(v("1.0.0-99"), v("1.0.0-100"));
  EXPECT_LT(v("1.0.0-B"), v("1.0.0-a"));  // ASCII order
  EXPECT_LT(v("1.0.0-a"), v("1.0.0-a.0"));
}

}  // namespace
}  // namespace vel::commands::version

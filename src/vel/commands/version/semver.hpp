#pragma once
// Semantic versions (https://semver.org, 2.0.0): parsing, precedence and the
// canonical text.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vel::commands::version {

struct Semver {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // Dot-separated identifiers after "-"; empty for a release.
  std::vector<std::string> pre_release;
  // Dot-separated identifiers after "+"; never part of precedence.
  std::vector<std::string> build;

  // Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]" strictly: no leading "v", no
  // blanks, no leading zeros in numbers or numeric pre-release identifiers,
  // no empty identifiers. Absent for anything else.
  static std::optional<Semver> parse(std::string_view text);

  // The canonical text, without a leading "v".
  std::string to_string() const;

  // Precedence: major, minor and patch numerically, then a pre-release is
  // below its release, then pre-release identifiers left to right (numeric
  // ones numerically and below alphanumeric ones, which compare as ASCII; a
  // shorter list of equal identifiers is lower). Build metadata is ignored,
  // so 1.0.0+a and 1.0.0+b are equivalent.
  friend std::weak_ordering operator<=>(const Semver& a, const Semver& b);
  friend bool operator==(const Semver& a, const Semver& b) { return (a <=> b) == 0; }
};

}  // namespace vel::commands::version

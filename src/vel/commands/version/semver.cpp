/*
 * Parses, prints and orders semantic versions. parse first splits off build metadata after the
 * first "+", then the pre-release after the first "-", and only then checks the three numeric core
 * parts. operator<=> compares the core numbers, then the pre-release identifiers, and ignores
 * build metadata.
 */
#include "vel/commands/version/semver.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace vel::commands::version {

namespace {

// Empty text is not digits, so an empty identifier never counts as numeric.
bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Only ASCII letters, digits and hyphens are allowed. Empty parts, as in "1.0.0-a..b", fail here.
bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
  // Leading zeros are refused, so "01" fails while "0" itself passes.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  return velmora::text::parse_u64(s);
}

// The result always has at least one part: "a..b" gives "a", "", "b", and empty text gives one
// empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

std::string join_dots(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += '.';
    out += part;
  }
  return out;
}

// Numeric identifiers rank below alphanumeric ones. Two alphanumeric identifiers compare byte by
// byte, so "B" ranks below "a".
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_numeric = is_digits(a);
  const bool b_numeric = is_digits(b);
  if (a_numeric && b_numeric) {
    // Numeric identifiers have no leading zeros, so the longer is larger.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<Semver> Semver::parse(std::string_view text) {
  Semver v;
  std::string_view rest = text;

  // Build metadata is removed first, so the "-" in "1.0.0+x-y" is not taken as the start of a
  // pre-release.
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    for (auto part : split_dots(rest.substr(plus + 1))) {
      if (!is_identifier(part)) return std::nullopt;
      v.build.emplace_back(part);
    }
    rest = rest.substr(0, plus);
  }
  // The first "-" starts the pre-release and later hyphens stay inside it, so "1.0.0-rc-1" has the
  // single identifier "rc-1".
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto part : split_dots(rest.substr(dash + 1))) {
      if (!is_identifier(part)) return std::nullopt;
      // Numeric pre-release identifiers may not have leading zeros. Build identifiers may, so
      // "+001" is accepted.
      if (is_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
      v.pre_release.emplace_back(part);
    }
    rest = rest.substr(0, dash);
  }

  const auto core = split_dots(rest);
  if (core.size() != 3) return std::nullopt;
  const auto major = parse_number(core[0]);
  const auto minor = parse_number(core[1]);
  const auto patch = parse_number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string Semver::to_string() const {
  std::string out = std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
  if (!pre_release.empty()) out += '-' + join_dots(pre_release);
  if (!build.empty()) out += '+' + join_dots(build);
  return out;
}

// The ordering is weak because versions that differ only in build metadata rank equal but are not
// identical.
std::weak_ordering operator<=>(const Semver& a, const Semver& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above any of its pre-releases.
  if (a.pre_release.empty() || b.pre_release.empty()) return a.pre_release.empty() <=> b.pre_release.empty();
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  // When all shared identifiers are equal, the longer list ranks higher, so 1.0.0-alpha <
  // 1.0.0-alpha.1.
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace vel::commands::version

// Versions from the package registry: parsing is strict, the canonical text
// reads back as the same version, and precedence is a consistent order.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vel/commands/version/semver.hpp"

using vel::commands::version::Semver;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Two versions separated by a NUL byte, or one.
  const auto cut = input.find('\0');
  const auto a = Semver::parse(input.substr(0, cut));
  if (a) {
    const std::string text = a->to_string();
    if (text != input.substr(0, cut)) std::abort();
    const auto again = Semver::parse(text);
    if (!again || !(*again == *a) || again->build != a->build) std::abort();
  }
  if (cut == std::string_view::npos) return 0;
  const auto b = Semver::parse(input.substr(cut + 1));
  if (a && b) {
    const auto ab = *a <=> *b;
    const auto ba = *b <=> *a;
    if ((ab < 0) != (ba > 0) || (ab == 0) != (ba == 0)) std::abort();
  }
  return 0;
}

#pragma once
// Texts put together by appending. g++ 12 under precompiled headers warns
// (-Warray-bounds, an error in CI) on a temporary string followed by `+`,
// such as `std::string(64, 'a') + "..."`: tests build such texts with this.

#include <initializer_list>
#include <string>
#include <string_view>

namespace velmora::testing {

inline std::string joined(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (const auto part : parts) text += part;
  return text;
}

}  // namespace velmora::testing

#pragma once
// Argument record of `vel search`.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vel::commands::search {

struct SearchArgs {
  std::vector<std::string> query;
  std::optional<std::uint32_t> top;
  bool json = false;
};

}  // namespace vel::commands::search

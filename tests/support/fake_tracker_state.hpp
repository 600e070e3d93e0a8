#pragma once
// The fake tracker's in-memory data. Each area of the fake adds its members
// here; they are only touched under the tracker's mutex (`with_state`).

#include <cstdint>
#include <string>

namespace velmora::testing {

struct TrackerState {
  // Source of the internal ids the fake hands out ("2-1", "2-2", ...).
  std::uint64_t next_id = 1;
  std::string new_id(const std::string& type_prefix = "2") {
    return type_prefix + "-" + std::to_string(next_id++);
  }
};

}  // namespace velmora::testing

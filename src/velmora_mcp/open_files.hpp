#pragma once
// The process's open-file limit. A service for a whole team holds one
// descriptor per connection: the usual soft limit of 1,024 would let a
// thousand idle connections lock everyone out.

#include <cstdint>

namespace velmora_mcp {

struct OpenFileLimit {
  std::uint64_t before = 0;  // the soft limit found
  std::uint64_t now = 0;     // the soft limit after raising it
};

// Raises the soft limit on open files to the hard limit (to the kernel's
// ceiling when the hard limit is unlimited). When raising fails
// the soft limit stays as it was (`now` == `before`).
OpenFileLimit raise_open_file_limit();

}  // namespace velmora_mcp

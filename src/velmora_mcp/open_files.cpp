#include "velmora_mcp/open_files.hpp"

#include <sys/resource.h>

#include <fstream>

namespace velmora_mcp {
namespace {

// The most a process may open when its hard limit is "unlimited": the
// kernel's own ceiling.
rlim_t kernel_open_file_ceiling() {
  std::ifstream in("/proc/sys/fs/nr_open");
  rlim_t value = 0;
  if (in >> value && value > 0) return value;
  return rlim_t{1} << 20;  // the kernel's default
}

}  // namespace

OpenFileLimit raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
  OpenFileLimit out{limit.rlim_cur, limit.rlim_cur};
  const rlim_t target = limit.rlim_max == RLIM_INFINITY ? kernel_open_file_ceiling() : limit.rlim_max;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= target) return out;
  rlimit raised{target, limit.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) out.now = target;
  return out;
}

}  // namespace velmora_mcp

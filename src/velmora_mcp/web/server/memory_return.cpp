#include "velmora_mcp/web/server/memory_return.hpp"

#include <malloc.h>

#include "velmora_mcp/worker_pool.hpp"

namespace velmora_mcp::web {

bool CrowdWatch::note(std::size_t open, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (open > peak_) peak_ = open;
  if (peak_ < kCrowd || open * kGoneFraction > peak_) return false;
  // Too soon after the last time: a later close gives it back.
  if (trimmed_ && now - last_ < kMinInterval) return false;
  // The next crowd is measured from what is left of this one.
  peak_ = open;
  last_ = now;
  trimmed_ = true;
  return true;
}

void connection_closed(std::size_t open, WorkerPool& pool) {
  static CrowdWatch watch;
  if (!watch.note(open, CrowdWatch::Clock::now())) return;
  // Not on an I/O thread: trimming a large heap takes a while.
  pool.submit([] { ::malloc_trim(0); });
}

}  // namespace velmora_mcp::web

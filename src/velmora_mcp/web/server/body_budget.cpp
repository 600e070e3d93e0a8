#include "velmora_mcp/web/server/body_budget.hpp"

#include <cstdio>
#include <cstdlib>

namespace velmora_mcp::web {

BodyShare::BodyShare(std::size_t bound) : bound_(bound) {}

BodyShare::~BodyShare() {
  if (holds_ != 0) {
    std::fputs("a request body's hold outlived its share\n", stderr);
    std::abort();
  }
}

BodyHold::BodyHold(BodyShare& share) : share_(share) {
  ++share_.holds_;
}

BodyHold::~BodyHold() {
  release();
  --share_.holds_;
}

bool BodyHold::hold(std::size_t bytes) {
  if (bytes <= held_) {
    share_.held_ -= held_ - bytes;
    held_ = bytes;
    return true;
  }
  const std::size_t more = bytes - held_;
  std::size_t now = share_.held_.load();
  do {
    if (now + more > share_.bound_) return false;
  } while (!share_.held_.compare_exchange_weak(now, now + more));
  held_ = bytes;
  return true;
}

}  // namespace velmora_mcp::web

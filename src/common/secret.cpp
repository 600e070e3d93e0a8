#include "common/secret.hpp"

#include <cstring>

namespace velmora {

void Secret::wipe() noexcept {
  // Overwrite the whole buffer, not just the used part: a shorter value may
  // sit where a longer one was.
  if (value_.capacity() > 0) {
    explicit_bzero(value_.data(), value_.capacity());
  }
  value_.clear();
}

}  // namespace velmora

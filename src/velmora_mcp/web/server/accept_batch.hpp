#pragma once
// Taking the connections waiting on the service's listener, none of it ever
// blocking: a connection that ended while it waited (ECONNABORTED, and
// EPROTO and the like for a network error pending on it) is simply gone,
// and the next is tried. A synchronous accept would instead wait for the
// next connection to arrive, holding an I/O thread and every timer of the
// listener's strand until it does.

#include <cstddef>
#include <functional>

namespace velmora_mcp::web {

// How a batch ended.
enum class BatchEnd {
  none_waiting,  // the listen queue is empty
  full,          // the batch's size was reached: more may wait
  out_of_files,  // the process or the system is out of descriptors (or memory)
  failed,        // the listener itself failed (`error`); closed, for one
};

struct AcceptBatch {
  std::size_t taken = 0;
  BatchEnd end = BatchEnd::none_waiting;
  int error = 0;  // the errno of `out_of_files` and `failed`
};

// One accept on a non-blocking listener: a descriptor, or -1 with errno.
using AcceptCall = std::function<int(int listener)>;

// ::accept4 with the new descriptor non-blocking and closed on exec.
int accept_now(int listener);

// Takes at most `limit` connections waiting on `listener` (non-blocking),
// handing each descriptor to `take`, which owns it from then on. A
// connection gone before it was taken counts against the batch, so that
// a listener failing without end is not tried without end either.
AcceptBatch accept_waiting(int listener, std::size_t limit, const std::function<void(int fd)>& take,
                           const AcceptCall& accept = accept_now);

}  // namespace velmora_mcp::web

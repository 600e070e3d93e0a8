#include "velmora_mcp/web/server/accept_batch.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace velmora_mcp::web {
namespace {

// Errors that end one waiting connection, not the listener: Linux hands
// the pending network errors of the new connection to accept (accept(2)).
bool connection_gone(int error) {
  switch (error) {
    case ECONNABORTED:
    case EPROTO:
    case EINTR:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
    case EPERM:  // a firewall rule refused it
    case ETIMEDOUT:
    case ECONNRESET:
      return true;
    default:
      return false;
  }
}

}  // namespace

int accept_now(int listener) {
  return ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

AcceptBatch accept_waiting(int listener, std::size_t limit, const std::function<void(int fd)>& take,
                           const AcceptCall& accept) {
  AcceptBatch batch;
  for (std::size_t tried = 0; tried < limit; ++tried) {
    const int fd = accept(listener);
    if (fd >= 0) {
      ++batch.taken;
      take(fd);
      continue;
    }
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) return batch;
    if (connection_gone(error)) continue;
    batch.error = error;
    batch.end = error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM
                    ? BatchEnd::out_of_files
                    : BatchEnd::failed;
    return batch;
  }
  batch.end = BatchEnd::full;
  return batch;
}

}  // namespace velmora_mcp::web

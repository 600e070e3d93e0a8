/*
 * Implements an output streambuf over a raw file descriptor with a 64 KiB buffer. StdStreams swaps
 * two such buffers in under std::cout and std::cerr for its lifetime. All output leaves through
 * drain, which writes the pending bytes, retries on EINTR and keeps the first failure's errno.
 * Once that failure is set, nothing more is written. write_failure flushes a stream and reports
 * the kept errno.
 */
#include "vel/platform/std_streams.hpp"

#include <cerrno>
#include <cstring>
#include <iostream>

#include "vel/platform/terminal.hpp"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace vel::platform {
namespace {

constexpr std::size_t kBufferSize = 64 * 1024;

// Windows _write takes an unsigned count. Both branches return long so drain can treat a negative
// result as an error alike.
long write_some(int fd, const char* data, std::size_t size) {
#ifdef _WIN32
  return ::_write(fd, data, static_cast<unsigned>(size));
#else
  return static_cast<long>(::write(fd, data, size));
#endif
}

}  // namespace

DescriptorBuf::DescriptorBuf(int fd, bool line_buffered)
    : fd_(fd), line_buffered_(line_buffered), buffer_(kBufferSize) {
  // The whole vector is the put area, so overflow is called only when it is full.
  setp(buffer_.data(), buffer_.data() + buffer_.size());
}

DescriptorBuf::~DescriptorBuf() {
  drain();
}

bool DescriptorBuf::drain() {
  const char* next = pbase();
  const char* end = pptr();
  // A short write advances next and loops. For example, with 100 bytes pending and a write of 60,
  // the next call sends the last 40.
  while (!failure_ && next < end) {
    const long n = write_some(fd_, next, static_cast<std::size_t>(end - next));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes counts as EIO, so the loop cannot spin forever.
      failure_ = n < 0 ? errno : EIO;
      break;
    }
    next += n;
  }
  // The put area is reset even after a failure, so later output is discarded instead of piling up.
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  return !failure_;
}

DescriptorBuf::int_type DescriptorBuf::overflow(int_type c) {
  if (!drain()) return traits_type::eof();
  // An eof argument only asks for a drain, which has just succeeded.
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  if (line_buffered_ && traits_type::to_char_type(c) == '\n' && !drain()) return traits_type::eof();
  return c;
}

std::streamsize DescriptorBuf::xsputn(const char* s, std::streamsize n) {
  // Putting nothing after a failure makes the ostream set badbit.
  if (failure_) return 0;
  const std::streamsize put = std::streambuf::xsputn(s, n);
  // Only the bytes actually put are searched. A newline anywhere in them drains the whole buffer.
  if (line_buffered_ && std::memchr(s, '\n', static_cast<std::size_t>(put)) != nullptr && !drain()) return 0;
  return put;
}

int DescriptorBuf::sync() {
  return drain() ? 0 : -1;
}

StdStreams::StdStreams()
    : out_(1, stdout_is_terminal()),
      err_(2, false),
      saved_out_(std::cout.rdbuf(&out_)),
      saved_err_(std::cerr.rdbuf(&err_)) {}

StdStreams::~StdStreams() {
  // Flushes before restoring the old buffers, so pending output reaches the descriptors while out_
  // and err_ still exist.
  std::cout.flush();
  std::cerr.flush();
  std::cout.rdbuf(saved_out_);
  std::cerr.rdbuf(saved_err_);
}

std::optional<int> write_failure(std::ostream& out) {
  out.flush();
  // A stream over any other buffer has no errno, so a failed state maps to EIO.
  if (const auto* file = dynamic_cast<const DescriptorBuf*>(out.rdbuf())) return file->failure();
  if (!out) return EIO;
  return std::nullopt;
}

}  // namespace vel::platform

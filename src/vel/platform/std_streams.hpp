#pragma once
// The process's standard output and standard error as C++ streams that
// remember why writing failed. The standard library's own buffers only set a
// stream state, so "No space left on device" and a reader that went away
// look the same, and by the time anyone checks, errno is long gone.

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <streambuf>
#include <vector>

namespace vel::platform {

// A buffer over an output file descriptor. After the first failed write it
// keeps that write's errno and drops all further output.
class DescriptorBuf : public std::streambuf {
 public:
  // `line_buffered`: written out at every line end, as on a terminal;
  // otherwise when full or flushed.
  DescriptorBuf(int fd, bool line_buffered);
  ~DescriptorBuf() override;
  DescriptorBuf(const DescriptorBuf&) = delete;
  DescriptorBuf& operator=(const DescriptorBuf&) = delete;

  // The errno of the first failed write, if one failed.
  std::optional<int> failure() const { return failure_; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  bool drain();

  int fd_;
  bool line_buffered_;
  std::vector<char> buffer_;
  std::optional<int> failure_;
};

// Puts descriptor buffers for file descriptors 1 and 2 under std::cout and
// std::cerr for its lifetime (standard output line-buffered on a terminal),
// and flushes them when it ends.
class StdStreams {
 public:
  StdStreams();
  ~StdStreams();
  StdStreams(const StdStreams&) = delete;
  StdStreams& operator=(const StdStreams&) = delete;

 private:
  DescriptorBuf out_;
  DescriptorBuf err_;
  std::streambuf* saved_out_;
  std::streambuf* saved_err_;
};

// Flushes `out` and tells why writing it failed: the errno of a descriptor
// buffer, EIO for another stream in a failed state, nothing when all was
// written.
std::optional<int> write_failure(std::ostream& out);

}  // namespace vel::platform

/*
 * Reads a whole file into memory through POSIX calls and turns each system failure into an
 * `os_error` carrying the errno value. `read_utf8_file` adds a UTF-8 check on top of that read.
 * The scope guard closes the descriptor on every path, including after a throw.
 */
#include "common/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/error.hpp"
#include "common/text.hpp"

namespace velmora::fs {
namespace {

[[noreturn]] void os_failure(int err) {
  throw os_error(err);
}

}  // namespace

std::string read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) os_failure(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info{};
  if (::fstat(fd, &info) != 0) os_failure(errno);
  // `fstat` runs before any read so that a directory fails as EISDIR.
  if (S_ISDIR(info.st_mode)) os_failure(EISDIR);
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A read cut short by a signal is retried, not reported.
      if (errno == EINTR) continue;
      os_failure(errno);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

std::string read_utf8_file(const std::filesystem::path& path) {
  std::string text = read_file(path);
  if (!text::is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
  return text;
}

}  // namespace velmora::fs

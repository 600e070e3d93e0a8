/*
 * Creates a uniquely named temporary file beside the target, sets its mode, writes every byte,
 * syncs and closes it, then renames it over the target. A scope guard unlinks the temporary if
 * anything throws before the rename. `Fd` closes the descriptor on early exits.
 * `create_directories` creates missing ancestors first, then sets each new directory's mode.
 */
#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "common/error.hpp"

namespace velmora::fs {
namespace {

// Callers must pass errno captured right after the failing call, before anything else can
// overwrite it.
[[noreturn]] void fail(int err) {
  throw os_error(err);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Gives up ownership so the caller can check close's own result; the destructor then skips the
  // close.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace

void write_atomic(const std::filesystem::path& path, std::string_view bytes,
                  std::optional<std::filesystem::perms> mode) {
  auto dir = path.parent_path();
  std::string tmpl =
      (dir.empty() ? std::filesystem::path(".") : dir) / ("." + path.filename().string() + ".tmp-XXXXXX");
  // mkostemp rewrites the XXXXXX of `tmpl` in place, so `tmpl` then names the temporary that
  // `Cleanup` unlinks and rename moves.
  Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (fd.get() < 0) fail(errno);

  bool renamed = false;
  struct Cleanup {
    const std::string& name;
    bool& done;
    ~Cleanup() {
      if (!done) ::unlink(name.c_str());
    }
  } cleanup{tmpl, renamed};

  mode_t target_mode;
  if (mode) {
    target_mode = static_cast<mode_t>(*mode);
  } else {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
      target_mode = st.st_mode & 07777;
    } else {
      // The umask can only be read by setting it, so it is restored at once; umask 022 gives 0666
      // & ~022 = 0644.
      mode_t mask = ::umask(0);
      ::umask(mask);
      target_mode = 0666 & ~mask;
    }
  }
  if (::fchmod(fd.get(), target_mode) != 0) fail(errno);

  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), data, left);
    if (n < 0) {
      // A write cut short by a signal is retried; a partial write advances and loops for the rest.
      if (errno == EINTR) continue;
      fail(errno);
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) fail(errno);
  // close can report a write error late, so it is checked before the rename makes the file
  // visible.
  if (::close(fd.release()) != 0) fail(errno);
  if (::rename(tmpl.c_str(), path.c_str()) != 0) fail(errno);
  renamed = true;
}

void create_directories(const std::filesystem::path& dir, std::filesystem::perms mode) {
  if (dir.empty()) return;
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return;
  auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir) create_directories(parent, mode);
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    // A directory made by someone else between the check and mkdir counts as success.
    if (err == EEXIST && std::filesystem::is_directory(dir, ec)) return;
    fail(err);
  }
  // mkdir applies the umask; the mode asked for is the mode meant.
  if (::chmod(dir.c_str(), static_cast<mode_t>(mode)) != 0) fail(errno);
}

}  // namespace velmora::fs

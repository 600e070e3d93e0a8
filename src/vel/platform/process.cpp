/*
 * Runs a child program directly with posix_spawn, with stdin from /dev/null and stdout and stderr
 * each on its own pipe. It then reads both pipes with poll until they close or a deadline passes.
 * On timeout the child gets SIGKILL. Either way it is reaped with waitpid and its exit code or
 * signal recorded. Small RAII holders close descriptors and destroy spawn actions on every exit
 * path, including throws.
 */
#include "vel/platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

extern char** environ;

namespace vel::platform {

namespace {

// Reads errno, so it must be called right after the failing call, before anything else can change
// it.
std::system_error os_error(const char* what) {
  return std::system_error(errno, std::generic_category(), what);
}

// Owns one descriptor. reset closes it and marks it -1, so the destructor never closes it twice.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Pipe {
  Fd read;
  Fd write;
  Pipe() {
    int fds[2];
    // O_CLOEXEC keeps these pipe ends out of the child. The dup2 actions still give the child
    // copies on 1 and 2, and dup2 copies do not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw os_error("pipe");
    read.fd = fds[0];
    write.fd = fds[1];
  }
};

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

}  // namespace

std::string CapturedRun::status_text() const {
  // Neither field set gives "unknown status". For example, a timed-out child that still exited
  // normally before the kill.
  if (exit_code) return "exit status: " + std::to_string(*exit_code);
  if (signal) return "signal: " + std::to_string(*signal);
  return "unknown status";
}

CapturedRun run_captured(const std::filesystem::path& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds time_limit) {
  Pipe out;
  Pipe err;
  SpawnActions spawn;
  posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&spawn.actions, out.write.fd, 1);
  posix_spawn_file_actions_adddup2(&spawn.actions, err.write.fd, 2);

  std::vector<std::string> argv_text;
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn rather than posix_spawnp: argv[0] is used as a path and PATH is not searched.
  const int rc = ::posix_spawn(&pid, argv_text[0].c_str(), &spawn.actions, nullptr, argv.data(), environ);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawn");
  // The parent's write ends must close here, or the reads below would never see end-of-file after
  // the child exits.
  out.write.reset();
  err.write.reset();

  CapturedRun run;
  // The deadline is fixed once, and each poll waits only for what is left. For example, with a
  // 5000 ms limit and 1200 ms already used, poll waits 3800 ms.
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  bool& timed_out = run.timed_out;
  pollfd fds[2] = {{out.read.fd, POLLIN, 0}, {err.read.fd, POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  // The loop ends when both pipes reach end-of-file or a read error, when the deadline passes, or
  // on a poll error other than EINTR.
  int open_streams = 2;
  while (open_streams > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A retired stream has fd -1, which poll ignores and this check skips.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  // Only a timed-out child is killed. Otherwise waitpid below blocks until the child exits on its
  // own.
  if (timed_out) ::kill(pid, SIGKILL);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that timed out reports only its signal, or nothing if it exited first, so success() is
  // false after any timeout.
  if (WIFEXITED(status) && !timed_out) {
    run.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.signal = WTERMSIG(status);
  }
  return run;
}

std::filesystem::path current_executable() {
  std::error_code ec;
  // /proc/self/exe is the Linux symlink to the running binary.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::system_error(ec, "read /proc/self/exe");
  return path;
}

}  // namespace vel::platform

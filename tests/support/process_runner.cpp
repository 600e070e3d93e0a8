/*
 * Starts test programs with posix_spawn and collects what they write. spawn makes three
 * close-on-exec pipes, maps the child's ends onto descriptors 0, 1 and 2 through file actions, and
 * puts the child in a process group of its own. run_process then feeds stdin and reads both
 * outputs on the calling thread through pump until they close or the deadline passes, and reap
 * collects the status, killing the whole group when time runs out. RunningProcess hands the output
 * pipes to a reader thread that appends into State under its mutex and notifies `changed`, so the
 * waits for text or for the end block on that condition variable. ReservedPort holds a bound,
 * non-listening loopback socket so that its port number stays taken.
 */
#include "support/process_runner.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "support/spawn_program.hpp"

namespace velmora::testing {
namespace {

// Owns one descriptor, -1 when empty. Declaring the move constructor deletes copying, so each
// descriptor is closed exactly once, including on an early throw in spawn.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  // Closes the descriptor held now before taking the other's, so the assignments in make_pipe and
  // spawn never leak one.
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = o.fd;
    o.fd = -1;
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// O_CLOEXEC keeps every pipe end out of the child except where dup2 places a copy on 0, 1 or 2.
// Without it, the child would inherit the write end of its own stdin and would never read EOF.
void make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
}

// A started program: its id and our ends of its pipes.
struct Spawned {
  // Stays 0 until spawn_program returns; the ends below are the ones this process keeps.
  pid_t pid = 0;
  Fd in_write, out_read, err_read;
};

}  // namespace

pid_t spawn_program(const ProcessOptions& options, posix_spawn_file_actions_t& actions,
                    posix_spawnattr_t& attr) {
  // posix_spawn sets no resource limits: a shell sets them and then becomes
  // the program (exec keeps the process id).
  std::vector<std::string> words = options.argv;
  if (options.open_files_soft_limit || options.open_files_hard_limit) {
    std::string script;
    // The soft limit first: a hard limit may not go below it.
    if (options.open_files_soft_limit)
      script += "ulimit -S -n " + std::to_string(*options.open_files_soft_limit) + " && ";
    if (options.open_files_hard_limit)
      script += "ulimit -H -n " + std::to_string(*options.open_files_hard_limit) + " && ";
    script += "exec \"$@\"";
    // With a soft limit of 256, a hard limit of 512 and argv {"/usr/bin/vel","mcp"}, the words
    // become /bin/sh, -c, the ulimit script, "sh", /usr/bin/vel, mcp. "sh" is $0, so "$@" expands
    // to exactly the original argv.
    words.insert(words.begin(), {"/bin/sh", "-c", script, "sh"});
  }
  // posix_spawn takes char* const[]. The strings in `words` outlive the call, so these pointers
  // stay valid throughout it.
  std::vector<char*> argv;
  for (const auto& a : words) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // env_text keeps the "key=value" strings alive while envp points into them. No variable comes
  // from this process.
  std::vector<std::string> env_text;
  for (const auto& [k, v] : options.env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn does not search PATH, so argv[0] must be a path; with the limits wrapper it is
  // /bin/sh.
  const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  // Both are destroyed here whether or not the start succeeded, so callers must not destroy them
  // again.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The message names the requested program, even when the wrapper shell was the one that could
  // not start.
  if (rc != 0) throw std::runtime_error("cannot start " + options.argv[0] + ": " + std::strerror(rc));
  return pid;
}

namespace {

Spawned spawn(const ProcessOptions& options) {
  if (options.argv.empty()) throw std::runtime_error("run_process: empty argv");
  // Writing to a program that exited must not kill the test.
  ::signal(SIGPIPE, SIG_IGN);

  // Until this returns, all six ends are owned here, so a throw closes them. The child's ends
  // close when the function returns, which leaves only the child's copies; its exit then gives EOF
  // on out_read and err_read.
  Fd in_read, in_write, out_read, out_write, err_read, err_write;
  make_pipe(in_read, in_write);
  make_pipe(out_read, out_write);
  make_pipe(err_read, err_write);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_read.fd, 0);
  // No reader from the start, so the very first write fails.
  if (options.stdout_closed) out_read.reset();
  // With a file, out_write is never mapped onto descriptor 1, and the file is opened in the child
  // and truncated. The result's `out` therefore stays empty.
  if (options.stdout_file) {
    posix_spawn_file_actions_addopen(&actions, 1, options.stdout_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err_write.fd, 2);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a timeout also ends whatever it started; and
  // default signal handling (the test ignores SIGPIPE).
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group id 0 makes the child's group id equal to its pid, which is what kill(-pid, SIGKILL)
  // elsewhere relies on to reach the whole group.
  posix_spawnattr_setpgroup(&attr, 0);
  // The group and signal-default attributes take effect only when their flags are set.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

  Spawned spawned;
  spawned.pid = spawn_program(options, actions, attr);
  // Nothing will ever arrive on the pipe, and out_write closes on return. Closing the reader now
  // keeps pump from waiting on it.
  if (options.stdout_file) out_read.reset();
  spawned.in_write = std::move(in_write);
  spawned.out_read = std::move(out_read);
  spawned.err_read = std::move(err_read);
  return spawned;
}

// Moves output into `result` and `pending` stdin bytes into the program
// until both outputs are closed, `done` says so, or the deadline passes
// (false then).
template <class Done>
bool pump(Spawned& p, std::string_view& pending, ProcessResult& result,
          std::chrono::steady_clock::time_point deadline, Done done) {
  // Only the two outputs keep the loop running. Stdin bytes still pending when both outputs close
  // are dropped.
  while (p.out_read.fd >= 0 || p.err_read.fd >= 0) {
    if (done()) return true;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A false return tells the caller that the deadline passed, so the caller kills the group.
    if (left.count() <= 0) return false;
    pollfd fds[3];
    nfds_t n = 0;
    if (p.out_read.fd >= 0) fds[n++] = {p.out_read.fd, POLLIN, 0};
    if (p.err_read.fd >= 0) fds[n++] = {p.err_read.fd, POLLIN, 0};
    if (p.in_write.fd >= 0) fds[n++] = {p.in_write.fd, POLLOUT, 0};
    // The wait is capped at 1000 ms so that `done` and the deadline are checked at least once a
    // second. For example, 2500 ms left polls for 1000 ms.
    int ready = ::poll(fds, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
    // EINTR starts the next round. Any other poll failure ends pumping as if it were finished.
    if (ready < 0 && errno != EINTR) return true;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == p.in_write.fd) {
        // in_write is non-blocking (set in run_process), so this writes only what fits in the pipe
        // and leaves the rest pending.
        ssize_t w = ::write(p.in_write.fd, pending.data(), pending.size());
        if (w > 0) pending.remove_prefix(static_cast<std::size_t>(w));
        // Closing after the last byte gives the program EOF. A write error such as EPIPE (SIGPIPE
        // is ignored) also closes it and abandons the rest.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) p.in_write.reset();
        continue;
      }
      Fd& source = fds[i].fd == p.out_read.fd ? p.out_read : p.err_read;
      std::string& sink = fds[i].fd == p.out_read.fd ? result.out : result.err;
      char buffer[65536];
      ssize_t r = ::read(source.fd, buffer, sizeof buffer);
      if (r > 0) {
        sink.append(buffer, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        source.reset();
      }
    }
  }
  return true;
}

// Reaps the program, killing it once the deadline has passed.
void reap(pid_t pid, ProcessResult& result, std::chrono::steady_clock::time_point deadline) {
  int status = 0;
  for (;;) {
    // The process is polled without blocking until it times out. After result.timed_out is set (by
    // pump's caller or below), a blocking wait follows the SIGKILL.
    pid_t done = ::waitpid(pid, &status, result.timed_out ? 0 : WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) break;
    // Its outputs closed but the process is still running past the deadline, so it is killed and
    // then waited for.
    if (done == 0 && std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;  // closed its output but kept running
      ::kill(-pid, SIGKILL);
    } else if (done == 0) {
      ::usleep(5000);
    }
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
}

}  // namespace

ProcessResult run_process(const ProcessOptions& options) {
  Spawned p = spawn(options);
  std::string_view pending =
      options.stdin_bytes ? std::string_view(*options.stdin_bytes) : std::string_view();
  // Absent or empty stdin bytes close stdin at once, so the program reads EOF on its first read.
  if (pending.empty()) {
    p.in_write.reset();
  } else {
    ::fcntl(p.in_write.fd, F_SETFL, ::fcntl(p.in_write.fd, F_GETFL) | O_NONBLOCK);
  }
  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  // The lambda is never true, so pumping ends only when both outputs close or the deadline passes.
  if (!pump(p, pending, result, deadline, [] { return false; })) {
    result.timed_out = true;
    ::kill(-p.pid, SIGKILL);
  }
  // Stdin is still open here when the outputs closed before every byte was written.
  p.in_write.reset();
  // Uses the same deadline, so a program that closed its outputs but keeps running is killed once
  // that deadline passes.
  reap(p.pid, result, deadline);
  return result;
}

// Shared by RunningProcess and the reader thread. The mutex guards out, err and closed; `reaped`
// and `result` are used only by the owning thread.
struct RunningProcess::State {
  Spawned process;
  std::thread reader;
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::string out;
  std::string err;
  bool closed = false;  // both outputs reached their end
  bool reaped = false;
  ProcessResult result;

  // Drains both outputs until they close, so that a program that logs a lot
  // never blocks on a full pipe while the test is busy elsewhere.
  void drain() {
    Fd& out_fd = process.out_read;
    Fd& err_fd = process.err_read;
    while (out_fd.fd >= 0 || err_fd.fd >= 0) {
      pollfd fds[2];
      nfds_t n = 0;
      if (out_fd.fd >= 0) fds[n++] = {out_fd.fd, POLLIN, 0};
      if (err_fd.fd >= 0) fds[n++] = {err_fd.fd, POLLIN, 0};
      if (::poll(fds, n, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        const bool is_out = fds[i].fd == out_fd.fd;
        char buffer[65536];
        const ssize_t r = ::read(fds[i].fd, buffer, sizeof buffer);
        if (r > 0) {
          std::lock_guard lock(mutex);
          (is_out ? out : err).append(buffer, static_cast<std::size_t>(r));
        } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
          (is_out ? out_fd : err_fd).reset();
        }
      }
      // Notifies after every round, including one in which an output only closed, so waiters can
      // recheck `closed`.
      changed.notify_all();
    }
    // `closed` is set under the lock so that a waiter's predicate cannot miss it between its check
    // and its sleep.
    std::lock_guard lock(mutex);
    closed = true;
    changed.notify_all();
  }
};

namespace {

// `output` is state.out or state.err and is read only under the mutex. The final find decides the
// answer, so text that arrives together with the close still returns true.
bool wait_for_text(RunningProcess::State& state, const std::string& output, std::string_view text,
                   std::chrono::milliseconds timeout) {
  std::unique_lock lock(state.mutex);
  state.changed.wait_for(lock, timeout,
                         [&] { return output.find(text) != std::string::npos || state.closed; });
  return output.find(text) != std::string::npos;
}

}  // namespace

RunningProcess::RunningProcess(const ProcessOptions& options) : state_(std::make_unique<State>()) {
  state_->process = spawn(options);
  // Stdin is closed straight away. The reader thread gets a raw pointer to State, which lives
  // until the destructor has joined the thread.
  state_->process.in_write.reset();
  state_->reader = std::thread([state = state_.get()] { state->drain(); });
}

// Kills the group and waits for it to end, which also closes the pipes the group held, so drain
// ends and the join below returns.
RunningProcess::~RunningProcess() {
  if (!state_->reaped) {
    ::kill(-state_->process.pid, SIGKILL);
    int status = 0;
    ::waitpid(state_->process.pid, &status, 0);
  }
  if (state_->reader.joinable()) state_->reader.join();
}

pid_t RunningProcess::pid() const {
  return state_->process.pid;
}

std::string RunningProcess::out() const {
  std::lock_guard lock(state_->mutex);
  return state_->out;
}

std::string RunningProcess::err() const {
  std::lock_guard lock(state_->mutex);
  return state_->err;
}

bool RunningProcess::wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout) {
  return wait_for_text(*state_, state_->err, text, timeout);
}

bool RunningProcess::wait_for_stdout(std::string_view text, std::chrono::milliseconds timeout) {
  return wait_for_text(*state_, state_->out, text, timeout);
}

void RunningProcess::signal(int signal) {
  // Unlike the kills on timeout and destruction, this targets only the pid and not its group.
  if (!state_->reaped) ::kill(state_->process.pid, signal);
}

ProcessResult RunningProcess::wait(std::chrono::milliseconds timeout) {
  if (state_->reaped) return state_->result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  ProcessResult result;
  {
    std::unique_lock lock(state_->mutex);
    // If the outputs do not close before the deadline, the group is killed. reap then waits for
    // the process with the same deadline.
    if (!state_->changed.wait_until(lock, deadline, [&] { return state_->closed; })) {
      result.timed_out = true;
      ::kill(-state_->process.pid, SIGKILL);
    }
  }
  reap(state_->process.pid, result, deadline);
  state_->reaped = true;
  // The reader is joined before out() and err() copy the buffers, so the result holds every byte
  // the program wrote.
  if (state_->reader.joinable()) state_->reader.join();
  result.out = out();
  result.err = err();
  // The result is cached: later calls return it without waiting, whatever timeout they pass.
  state_->result = result;
  return result;
}

// addr is zero-initialized, so sin_port is 0 and bind picks a free loopback port; getsockname then
// reads which one it picked. listen is never called.
ReservedPort::ReservedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) throw std::runtime_error("socket failed");
  const int one = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    ::close(fd_);
    // The socket is closed before throwing because a constructor that throws runs no destructor.
    throw std::runtime_error("no free port on 127.0.0.1");
  }
  number_ = ntohs(addr.sin_port);
}

ReservedPort::~ReservedPort() {
  if (fd_ >= 0) ::close(fd_);
}

// The moved-from object keeps number_ but gets fd_ -1, so its destructor closes nothing.
ReservedPort::ReservedPort(ReservedPort&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), number_(other.number_) {}

// Closes the socket held now before taking the other's. Self-assignment is skipped so the socket
// is not closed.
ReservedPort& ReservedPort::operator=(ReservedPort&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    number_ = other.number_;
  }
  return *this;
}

}  // namespace velmora::testing

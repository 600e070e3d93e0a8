/*
 * Drives a child program through a pseudo-terminal. The constructor opens a 24x120 pty pair and
 * spawns the program in a new session with the slave as its standard streams, and every later call
 * works through the master side. Output read from the master accumulates in shown_, which wait_for
 * searches and wait returns. A reaped child is remembered in reaped_ and status_, so wait_for,
 * wait and the destructor reap it only once between them. The slave stays open in this process so
 * settings can still query the terminal after the program ends.
 */
#include "support/terminal_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "support/spawn_program.hpp"

namespace velmora::testing {

TerminalSession::TerminalSession(const ProcessOptions& options) {
  if (options.argv.empty()) throw std::runtime_error("TerminalSession: empty argv");
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 120;
  char slave_name[256] = {0};
  if (::openpty(&master_, &slave_, slave_name, nullptr, &size) != 0) {
    throw std::runtime_error(std::string("openpty failed: ") + std::strerror(errno));
  }
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave_, F_SETFD, FD_CLOEXEC);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Opened after setsid and without O_NOCTTY: it becomes the controlling
  // terminal of the new session, and its process group the foreground one.
  posix_spawn_file_actions_addopen(&actions, 0, slave_name, O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, 0, 1);
  posix_spawn_file_actions_adddup2(&actions, 0, 2);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // These signals are reset to their default action and the signal mask is cleared in the child,
  // so an ignore or block inherited from the test process cannot keep Ctrl+C or a kill from ending
  // it.
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  try {
    // On a failed spawn both pty ends are closed before rethrowing, since the destructor does not
    // run for a constructor that throws.
    pid_ = spawn_program(options, actions, attr);
  } catch (...) {
    ::close(master_);
    ::close(slave_);
    throw;
  }
}

TerminalSession::~TerminalSession() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
  ::close(master_);
  ::close(slave_);
}

void TerminalSession::read_available(int wait_ms) {
  pollfd fd{master_, POLLIN, 0};
  // Only the first poll waits wait_ms; once data arrives wait_ms becomes 0, so the loop drains
  // what is already buffered and returns as soon as nothing more is ready.
  while (::poll(&fd, 1, wait_ms) > 0 && (fd.revents & POLLIN) != 0) {
    char buffer[4096];
    ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) return;
    shown_.append(buffer, static_cast<std::size_t>(n));
    wait_ms = 0;
  }
}

bool TerminalSession::wait_for(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (shown_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Once the child has exited, reads no longer wait, and the text is checked one last time so
    // output written just before exit still counts.
    if (!reaped_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    read_available(reaped_ ? 0 : 50);
    if (reaped_ && shown_.find(text) == std::string::npos) return false;
  }
  return true;
}

void TerminalSession::type(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(master_, bytes.data(), bytes.size());
    // An interrupted write is retried, and a partial write loops on the bytes still left.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("cannot type on the terminal");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void TerminalSession::signal(int sig) {
  ::kill(pid_, sig);
}

ProcessResult TerminalSession::wait(std::chrono::milliseconds timeout) {
  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reaped_) {
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
      reaped_ = true;
    } else if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      reaped_ = true;
    } else {
      read_available(20);
    }
  }
  // A final non-waiting read picks up output the child left in the terminal before it was reaped.
  read_available(0);
  if (WIFEXITED(status_)) result.exit_code = WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) result.signal = WTERMSIG(status_);
  for (std::size_t i = 0; i < shown_.size(); ++i) {
    // Drops each CR that comes right before an LF, turning the terminal's "\r\n" into "\n"; a lone
    // CR is kept.
    if (shown_[i] == '\r' && i + 1 < shown_.size() && shown_[i + 1] == '\n') continue;
    result.out += shown_[i];
  }
  return result;
}

termios TerminalSession::settings() const {
  termios t{};
  if (::tcgetattr(slave_, &t) != 0) throw std::runtime_error("tcgetattr failed");
  return t;
}

}  // namespace velmora::testing

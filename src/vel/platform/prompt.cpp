#include "vel/platform/prompt.hpp"

#include <istream>

#include "common/error.hpp"

#ifdef _WIN32
#include <conio.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>
#endif

namespace vel::platform {
namespace {

std::string read_piped_line(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) {
    if (in.bad()) throw velmora::Error("could not read standard input");
    throw velmora::Error("standard input ended before a line was read");
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

#ifndef _WIN32
// The settings a signal handler puts back while echo is off. Written before
// the handlers are installed and read only by them.
constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
volatile std::sig_atomic_t g_echo_fd = -1;
termios g_echo_saved{};
struct sigaction g_previous[std::size(kPromptSignals)];

// A signal that ends the process at the prompt (Ctrl+C, a hang-up, kill)
// would otherwise leave the terminal without echo, and the shell after it.
// Puts the settings back, then lets the signal do what it did before.
void restore_echo_and_reraise(int sig) {
  if (g_echo_fd >= 0) ::tcsetattr(g_echo_fd, TCSAFLUSH, &g_echo_saved);
  for (std::size_t i = 0; i < std::size(kPromptSignals); ++i) {
    if (kPromptSignals[i] == sig) ::sigaction(sig, &g_previous[i], nullptr);
  }
  ::raise(sig);  // delivered once this handler returns
}

// Turns echo off and restores the settings on every way out: return,
// exception, and the signals that end a process at a terminal.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) throw velmora::os_error(errno);
    g_echo_saved = saved_;
    g_echo_fd = fd_;
    struct sigaction action{};
    action.sa_handler = &restore_echo_and_reraise;
    sigfillset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kPromptSignals); ++i) {
      ::sigaction(kPromptSignals[i], nullptr, &g_previous[i]);
      // A signal the user chose to ignore (nohup) stays ignored.
      if (g_previous[i].sa_handler != SIG_IGN) ::sigaction(kPromptSignals[i], &action, nullptr);
    }
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    if (::tcsetattr(fd_, TCSAFLUSH, &quiet) != 0) {
      const int err = errno;
      restore_handlers();
      throw velmora::os_error(err);
    }
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  ~EchoOff() {
    ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    restore_handlers();
  }

 private:
  static void restore_handlers() {
    for (std::size_t i = 0; i < std::size(kPromptSignals); ++i)
      ::sigaction(kPromptSignals[i], &g_previous[i], nullptr);
    g_echo_fd = -1;
  }

  int fd_;
  termios saved_{};
};

std::string read_tty_line(std::string_view prompt) {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw velmora::os_error(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  std::string line;
  {
    EchoOff echo_off(fd);
    if (::write(fd, prompt.data(), prompt.size()) < 0) throw velmora::os_error(errno);
    char c = 0;
    for (;;) {
      const ssize_t n = ::read(fd, &c, 1);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw velmora::os_error(errno);
      }
      if (n == 0) {
        if (line.empty()) throw velmora::Error("the terminal closed before a line was read");
        break;
      }
      if (c == '\n') break;
      line += c;
    }
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}
#endif

}  // namespace

std::string read_hidden_line(std::string_view prompt, std::istream& piped) {
#ifdef _WIN32
  if (_isatty(_fileno(stdin)) == 0) return read_piped_line(piped);
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  GetConsoleMode(input, &mode);
  SetConsoleMode(input, mode & ~ENABLE_ECHO_INPUT);
  WriteConsoleA(GetStdHandle(STD_ERROR_HANDLE), prompt.data(), static_cast<DWORD>(prompt.size()), nullptr,
                nullptr);
  std::string line;
  try {
    line = read_piped_line(piped);
  } catch (...) {
    SetConsoleMode(input, mode);
    throw;
  }
  SetConsoleMode(input, mode);
  WriteConsoleA(GetStdHandle(STD_ERROR_HANDLE), "\r\n", 2, nullptr, nullptr);
  return line;
#else
  if (::isatty(STDIN_FILENO) != 1) return read_piped_line(piped);
  return read_tty_line(prompt);
#endif
}

}  // namespace vel::platform

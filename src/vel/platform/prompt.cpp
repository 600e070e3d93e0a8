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
#endif

namespace vel::platform {
namespace {

velmora::Error os_failure(int err) {
  return velmora::Error(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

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
// Restores the terminal settings on every way out, including exceptions.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) throw os_failure(errno);
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    if (::tcsetattr(fd_, TCSAFLUSH, &quiet) != 0) throw os_failure(errno);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  ~EchoOff() { ::tcsetattr(fd_, TCSAFLUSH, &saved_); }

 private:
  int fd_;
  termios saved_{};
};

std::string read_tty_line(std::string_view prompt) {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw os_failure(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  std::string line;
  {
    EchoOff echo_off(fd);
    if (::write(fd, prompt.data(), prompt.size()) < 0) throw os_failure(errno);
    char c = 0;
    for (;;) {
      const ssize_t n = ::read(fd, &c, 1);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw os_failure(errno);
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
  WriteConsoleA(GetStdHandle(STD_ERROR_HANDLE), prompt.data(), static_cast<DWORD>(prompt.size()), nullptr, nullptr);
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

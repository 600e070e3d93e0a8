#pragma once
// Runs a program on a pseudo-terminal, the way a user at a terminal meets it:
// standard input, output and error are the terminal, which is the program's
// controlling terminal (it leads a session of its own, so /dev/tty and
// Ctrl+C work). The test reads what the terminal shows, types, sends
// signals and reads the terminal's settings afterwards.

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <string>
#include <string_view>

#include "support/process_runner.hpp"

namespace velmora::testing {

class TerminalSession {
 public:
  // Starts `options.argv` with `options.env` and `options.cwd`; stdin bytes
  // and the timeout of `options` are not used. Throws std::runtime_error
  // when the program cannot be started.
  explicit TerminalSession(const ProcessOptions& options);
  ~TerminalSession();  // kills the program if it still runs
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // Reads what the terminal shows until it contains `text`; false when the
  // program ended or `timeout` passed first.
  bool wait_for(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Types `bytes` (a "\x03" is Ctrl+C and becomes SIGINT on the terminal).
  void type(std::string_view bytes);
  void signal(int sig);
  // Waits for the end (killing the program after `timeout`) and reads what
  // the terminal still shows. `out` is everything shown, with the terminal's
  // "\r\n" line ends turned back into "\n"; `err` stays empty.
  ProcessResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The terminal's current settings.
  termios settings() const;

 private:
  void read_available(int wait_ms);

  int master_ = -1;
  int slave_ = -1;  // kept open so the terminal outlives the program
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string shown_;
};

}  // namespace velmora::testing

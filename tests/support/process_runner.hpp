#pragma once
// Runs a program the way a user's shell would, without a shell: argv as
// given, an explicit environment, optional stdin bytes; captures stdout,
// stderr and the exit status, and kills the program (and its process group)
// when it outlives the timeout.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::testing {

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is the program path
  // The whole environment of the program (nothing is inherited).
  std::map<std::string, std::string> env;
  // Bytes written to stdin, which is then closed. Without it stdin is empty.
  std::optional<std::string> stdin_bytes;
  std::optional<std::filesystem::path> cwd;
  std::chrono::milliseconds timeout{30'000};
  // Standard output goes to this file (for example /dev/full) instead of
  // being captured.
  std::optional<std::filesystem::path> stdout_file;
  // Standard output is a pipe whose reader is gone, as after `| head -0`.
  bool stdout_closed = false;
  // The program starts with these limits on open files (soft, and hard when
  // given), as under a service manager's settings.
  std::optional<unsigned> open_files_soft_limit;
  std::optional<unsigned> open_files_hard_limit;
};

struct ProcessResult {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;      // the signal that ended it, else 0
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Throws std::runtime_error when the program cannot be started.
ProcessResult run_process(const ProcessOptions& options);

// A program left running while the test talks to it (a server): started
// like run_process in its own process group, stdin empty, its output
// collected as it comes (a reader thread drains it, so a program that logs a
// lot never blocks). The destructor kills the group when it still runs.
class RunningProcess {
 public:
  explicit RunningProcess(const ProcessOptions& options);
  ~RunningProcess();
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  pid_t pid() const;
  // What it wrote so far.
  std::string out() const;
  std::string err() const;

  // Waits until stderr (stdout) holds `text` (true), or the program closes
  // its output or the timeout passes (false).
  bool wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout);
  bool wait_for_stdout(std::string_view text, std::chrono::milliseconds timeout);
  // Sends `signal` to the program itself.
  void signal(int signal);
  // Waits for the end, killing the program after the timeout; the result
  // holds all its output. Later calls return the same result.
  ProcessResult wait(std::chrono::milliseconds timeout);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// A TCP port on 127.0.0.1 kept for a server that a test starts: while this
// lives the port stays bound, without listening, so the system hands it to
// no one else (not to a bind to port 0, nor as the local port of an
// outgoing connection), and a server that binds with SO_REUSEADDR (the
// service, nginx, Node) takes it whenever it starts, and again after a
// restart. A port looked up free and let go could be taken by another
// process before the server binds it.
class ReservedPort {
 public:
  ReservedPort();
  ~ReservedPort();
  ReservedPort(ReservedPort&& other) noexcept;
  ReservedPort& operator=(ReservedPort&& other) noexcept;

  int number() const { return number_; }

 private:
  int fd_ = -1;
  int number_ = 0;
};

}  // namespace velmora::testing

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

class TempDir;

// A program left running while the test talks to it (a server), in its own
// process group, stdin empty, stdout and stderr collected in files that can
// be read at any time. Going out of scope stops it.
class RunningProcess {
 public:
  // Uses argv, env and cwd of `options`. Throws std::runtime_error when the
  // program cannot be started.
  explicit RunningProcess(const ProcessOptions& options);
  ~RunningProcess();
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;

  // Waits until something accepts connections on 127.0.0.1:`port`; false
  // when the program ended first or `limit` passed.
  bool wait_for_port(int port, std::chrono::milliseconds limit = std::chrono::seconds(30));

  // SIGTERM to the group, then SIGKILL when it has not ended within `limit`.
  // The exit status and everything it wrote. Stopping twice is harmless.
  ProcessResult stop(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  bool ended();

  std::unique_ptr<TempDir> dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A TCP port on 127.0.0.1 that nothing listens on at the moment of the call.
int free_local_port();

}  // namespace velmora::testing

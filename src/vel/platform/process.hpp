#pragma once
// Running a program directly (argument vector, no shell) and collecting what
// it printed; the path of the running executable.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vel::platform {

struct CapturedRun {
  // Exit code when the program exited, absent when a signal ended it.
  std::optional<int> exit_code;
  std::optional<int> signal;
  std::string out;
  std::string err;
  // The time limit ran out and the program was killed.
  bool timed_out = false;

  bool success() const { return exit_code == 0; }
  // "exit status: 3" or "signal: 9".
  std::string status_text() const;
};

// Runs `program` with `args` (argv[0] is the program path), standard input
// empty, standard output and error collected. A program still running after
// `time_limit` is killed and reported as failed. Throws std::system_error
// when the program cannot be started.
CapturedRun run_captured(const std::filesystem::path& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds time_limit);

// The absolute path of the running executable; throws std::system_error.
std::filesystem::path current_executable();

}  // namespace vel::platform

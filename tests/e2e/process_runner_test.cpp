#include "support/process_runner.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using velmora::testing::ProcessOptions;
using velmora::testing::run_process;

TEST(ProcessRunner, PassesArgvEnvironmentAndStdinWithoutAShell) {
  ProcessOptions options;
  options.argv = {"/bin/sh", "-c", "cat; printf '%s|%s' \"$1\" \"$GREETING\" >&2; exit 3", "sh", "a b;$(x)"};
  options.env = {{"GREETING", "hi"}, {"PATH", "/usr/bin:/bin"}};
  // More than a pipe buffer each way: the runner must read while it writes.
  options.stdin_bytes = std::string(1 << 20, 'x');

  auto result = run_process(options);

  EXPECT_EQ(result.exit_code, 3);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.out, *options.stdin_bytes);
  EXPECT_EQ(result.err, "a b;$(x)|hi");
}

TEST(ProcessRunner, KillsAProgramThatOutlivesTheTimeout) {
  ProcessOptions options;
  // The child keeps the output pipes open too; the whole group must go.
  options.argv = {"/bin/sh", "-c", "sleep 30 & sleep 30"};
  options.timeout = 300ms;

  auto start = std::chrono::steady_clock::now();
  auto result = run_process(options);

  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.exit_code, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace

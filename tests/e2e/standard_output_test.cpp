// What reaches the user's terminal and what happens when standard output
// cannot take the output: tracker text with control sequences on a terminal
// and through a pipe, a full disk, a reader that went away.

#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/tracker_cli.hpp"
#include "support/terminal_session.hpp"

namespace velmora::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A summary that would retitle the terminal (OSC), turn it red (CSI), ring
// its bell, rewrite the line (CR), and a C1 CSI in UTF-8.
const std::string kHostileSummary =
    "Fix\x1b]0;owned\x07 \x1b[31mred\r\xc2\x9b"
    "2J caf\xc3\xa9\x7f";
const std::string kShownSummary = "Fix^[]0;owned^G ^[[31mred^M^[[2J caf\xc3\xa9^?";

class StandardOutput : public TrackerCli {
 protected:
  void SetUp() override {
    configure();
    tracker.with_state([](TrackerState& s) { s.add_issue("ABC", kHostileSummary); });
  }
};

TEST_F(StandardOutput, ControlCharactersFromTheTrackerAreShownNotObeyedOnATerminal) {
  auto options = vel_options(home.path(), {"search", "fix"});
  options.cwd = home.path();
  TerminalSession terminal(options);
  auto shown = terminal.wait();
  EXPECT_EQ(shown.exit_code, 0) << shown.out;
  EXPECT_EQ(shown.out, "ABC-1\t" + kShownSummary + "\n");

  // An error that quotes the tracker's answer goes through the same filter.
  tracker.script("GET", "/api/issues", {HttpResponse::text(400, "bad\x1b]0;owned\x07query")});
  TerminalSession failing(options);
  auto error = failing.wait();
  EXPECT_EQ(error.exit_code, 1);
  EXPECT_THAT(error.out, HasSubstr("bad^[]0;owned^Gquery"));
  EXPECT_THAT(error.out, Not(HasSubstr("\x1b")));
}

TEST_F(StandardOutput, PipesGetTheTrackerTextByteForByte) {
  auto piped = vel({"search", "fix"});
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.out, "ABC-1\t" + kHostileSummary + "\n");
  // JSON escapes control characters itself.
  EXPECT_THAT(vel({"search", "fix", "--json"}).out, HasSubstr(R"(Fix\u001b]0;owned\u0007 )"));
}

TEST_F(StandardOutput, AFullDiskFailsTheCommand) {
  auto options = vel_options(home.path(), {"search", "fix"});
  options.stdout_file = "/dev/full";
  auto r = run_process(options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: writing to standard output: No space left on device (os error 28)\n");
}

TEST_F(StandardOutput, AReaderThatWentAwayEndsTheCommandQuietlyBySigpipe) {
  auto options = vel_options(home.path(), {"search", "fix"});
  options.stdout_closed = true;
  auto r = run_process(options);
  EXPECT_EQ(r.signal, SIGPIPE);
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace velmora::testing

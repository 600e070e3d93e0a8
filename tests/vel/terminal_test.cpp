/*
 * Checks that the platform layer takes terminal width and colour choice from whatever sits on file
 * descriptor 1. StdoutSwap points that descriptor at a pseudo-terminal of a chosen width or at
 * /dev/null and restores the saved one when it is destroyed, so each block sees a known output.
 */
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "vel/platform/terminal.hpp"
#include "vel/presentation/table.hpp"

namespace vel {
namespace {

// Puts a pseudo-terminal of the given width (or /dev/null) in place of
// standard output for the fixture's lifetime.
class StdoutSwap {
 public:
  explicit StdoutSwap(std::optional<unsigned short> terminal_columns) {
    // Flushing first keeps text already buffered by stdio off the replacement descriptor.
    std::fflush(stdout);
    saved_ = ::dup(1);
    int target = -1;
    if (terminal_columns) {
      winsize size{};
      size.ws_row = 24;
      size.ws_col = *terminal_columns;
      // openpty returns both ends; the slave end becomes stdout, and the master is kept open until
      // the destructor.
      EXPECT_EQ(::openpty(&master_, &target, nullptr, nullptr, &size), 0);
    } else {
      target = ::open("/dev/null", O_WRONLY);
    }
    ::dup2(target, 1);
    ::close(target);
  }
  ~StdoutSwap() {
    // Flushing before restoring keeps text written during the swap on the swapped target.
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    if (master_ >= 0) ::close(master_);
  }

 private:
  int saved_ = -1;
  int master_ = -1;
};

const presentation::Table kLongRow{{"ID", "Title"}, {{"A-1", "the quick brown fox jumps over the lazy dog"}}};

std::string printed(const presentation::Table& table) {
  std::ostringstream out;
  presentation::print_table(out, table);
  return out.str();
}

TEST(TerminalTest, TablesWrapToTheTerminalWidthOnlyOnATerminal) {
  {
    StdoutSwap swap(std::nullopt);
    EXPECT_FALSE(platform::stdout_terminal_width().has_value());
    // print_table writes to the given stream but sizes by stdout, so without a terminal it adds
    // only a newline to the unlimited rendering.
    EXPECT_EQ(printed(kLongRow), presentation::render_table(kLongRow) + "\n");
  }
  {
    StdoutSwap swap(30);
    EXPECT_EQ(platform::stdout_terminal_width(), 30u);
    EXPECT_EQ(printed(kLongRow), presentation::render_table(kLongRow, 30) + "\n");
    // The 30-column terminal must really change the output, not just match by chance.
    EXPECT_NE(printed(kLongRow), presentation::render_table(kLongRow) + "\n");
  }
}

TEST(TerminalTest, ColourOnlyOnATerminalWithoutNoColor) {
  StdoutSwap swap(80);
  const char* before = std::getenv("NO_COLOR");
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::unsetenv("NO_COLOR");
  EXPECT_TRUE(platform::stdout_color_enabled());
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(platform::stdout_color_enabled());
  ::setenv("NO_COLOR", "", 1);
  // An empty NO_COLOR counts as unset, so colour comes back.
  EXPECT_TRUE(platform::stdout_color_enabled());
  // The caller's NO_COLOR is put back for later tests.
  if (saved)
    ::setenv("NO_COLOR", saved->c_str(), 1);
  else
    ::unsetenv("NO_COLOR");
}

}  // namespace
}  // namespace vel

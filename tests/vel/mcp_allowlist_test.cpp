// `vel mcp allowlist` run functions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "common/error.hpp"
#include "support/temp_dir.hpp"
#include "vel/commands/mcp/allowlist.hpp"
#include "velmora_mcp/db/open.hpp"
#include "velmora_mcp/db/queries.hpp"

namespace {

using namespace vel::commands::mcp;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using velmora::testing::TempDir;

// Sets (or, with nullopt, unsets) an environment variable for one test.
class ScopedEnv {
 public:
  // The current value is saved before the change so the destructor can restore it. A variable that
  // was unset is recorded as nullopt and is unset again on exit.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is stored, so the name must outlive the guard; every caller here passes a
  // literal.
  const char* name_;
  std::optional<std::string> old_;
};

// Tag types that choose which run overload of the fixture executes.
struct AllowlistAdd {
  std::string entry;
};
struct AllowlistList {};
struct AllowlistRemove {
  std::string entry;
};

// Each test gets a fresh temporary directory. The database URL points into a state subdirectory
// that does not exist yet, so the first command must create it.
struct AllowlistRun : ::testing::Test {
  TempDir tmp;
  std::string url = "sqlite://" + (tmp / "state/velmora-mcp.db").string();
  std::ostringstream out;
  std::ostringstream err;

  std::string run(AllowlistAdd a) {
    return capture([&] { allowlist::run_add(url, a.entry, out, err); });
  }
  std::string run(AllowlistList) {
    return capture([&] { allowlist::run_list(url, out, err); });
  }
  std::string run(AllowlistRemove r) {
    return capture([&] { allowlist::run_remove(url, r.entry, out, err); });
  }

  // out is cleared before each call so the returned text holds only that command's output. err is
  // passed along but never checked.
  std::string capture(const std::function<void()>& f) {
    out.str("");
    f();
    return out.str();
  }
};

TEST_F(AllowlistRun, AddsListsAndRemovesEntries) {
  // USER is pinned so the recorded author is predictable.
  ScopedEnv user("USER", "root");
  EXPECT_EQ(run(AllowlistList{}), "Allowlist is empty.\n");  // creates the database
  EXPECT_TRUE(std::filesystem::exists(tmp / "state/velmora-mcp.db"));

  EXPECT_EQ(run(AllowlistAdd{"alice@example.com"}), "Added alice@example.com to the allowlist.\n");
  // Entries are case-sensitive, so a differently capitalised address becomes a second entry.
  EXPECT_EQ(run(AllowlistAdd{"Alice@example.com"}), "Added Alice@example.com to the allowlist.\n");
  // This entry is written straight through the database layer with no author, which the listing
  // shows as "-".
  velmora_mcp::db::add_allowlist_entry(velmora_mcp::db::open(url), "other-writer", std::nullopt);

  std::istringstream lines(run(AllowlistList{}));
  std::vector<std::string> listed;
  for (std::string line; std::getline(lines, line);) listed.push_back(line);
  ASSERT_EQ(listed.size(), 3u);
  // Each listed line is the entry, a tab, the UTC minute it was added and who added it. The order
  // is not pinned because all three share a timestamp.
  const std::string stamp = R"(added [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2} UTC)";
  EXPECT_THAT(listed,
              ::testing::UnorderedElementsAre(MatchesRegex("alice@example.com\t" + stamp + " by cli:root"),
                                              MatchesRegex("Alice@example.com\t" + stamp + " by cli:root"),
                                              MatchesRegex("other-writer\t" + stamp + " by -")));

  // Removal matches case-sensitively. An absent entry is reported on out rather than raised, and
  // the later count confirms only the exact match was removed.
  EXPECT_EQ(run(AllowlistRemove{"ALICE@example.com"}),
            "ALICE@example.com was not on the allowlist; nothing to remove.\n");
  EXPECT_EQ(run(AllowlistRemove{"alice@example.com"}), "Removed alice@example.com from the allowlist.\n");
  auto rest = velmora_mcp::db::list_allowlist(velmora_mcp::db::open(url));
  ASSERT_EQ(rest.size(), 2u);
}

// An empty USER records the author as plain "cli". Adding the same entry again keeps a single row
// and replaces its author with cli:<USER>.
TEST_F(AllowlistRun, AddingAgainReplacesWhoAddedIt) {
  {
    // The inner scope restores USER before the second add.
    ScopedEnv user("USER", "");
    run(AllowlistAdd{"bob"});
  }
  EXPECT_EQ(velmora_mcp::db::list_allowlist(velmora_mcp::db::open(url))[0].added_by, "cli");
  ScopedEnv user("USER", "carol");
  EXPECT_EQ(run(AllowlistAdd{"bob"}), "Added bob to the allowlist.\n");
  auto rows = velmora_mcp::db::list_allowlist(velmora_mcp::db::open(url));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].added_by, "cli:carol");
}

// The URL is rejected before any output, with a two-level chain naming the URL and then the
// unknown query parameter.
TEST_F(AllowlistRun, ABadDatabaseUrlFailsBeforePrintingAnything) {
  url = "sqlite://x.db?journal=wal";
  try {
    run(AllowlistList{});
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_THAT(velmora::error_chain(e),
                ElementsAre("invalid SQLite URL: sqlite://x.db?journal=wal",
                            "unknown query parameter `journal` while parsing connection URL"));
  }
  EXPECT_EQ(out.str(), "");
}

// A non-empty option wins, then a non-empty VELMORA_MCP_DATABASE_URL, then a database under
// $HOME/.local/share/velmora-cli; empty values count as unset. The "\xff" variable case also falls
// through to HOME.
TEST(ResolveStateDbUrl, TakesTheOptionThenTheVariableThenHome) {
  struct Case {
    std::optional<std::string> option;
    std::optional<std::string> variable;
    std::optional<std::string> home;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{
           {"sqlite://opt.db", "sqlite://env.db", "/home/u", "sqlite://opt.db"},
           {"", "sqlite://env.db", "/home/u", "sqlite://env.db"},
           {std::nullopt, "", "/home/u", "sqlite:///home/u/.local/share/velmora-cli/velmora-mcp.db"},
           {"", std::nullopt, "/home/u", "sqlite:///home/u/.local/share/velmora-cli/velmora-mcp.db"},
           {std::nullopt, "\xff", "/h", "sqlite:///h/.local/share/velmora-cli/velmora-mcp.db"},
       }) {
    ScopedEnv var("VELMORA_MCP_DATABASE_URL", c.variable);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(resolve_state_db_url(c.option), c.expected);
  }
  // With the variable unset and HOME unset or empty there is no fallback left, and resolution
  // throws.
  for (std::optional<std::string> home : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv var("VELMORA_MCP_DATABASE_URL", std::nullopt);
    ScopedEnv h("HOME", home);
    try {
      resolve_state_db_url(std::nullopt);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "cannot determine the home directory (HOME not set)");
    }
  }
}

}  // namespace

// The pure parts of `vel list`: issue id keys, ordering and text shortening.

#include <gtest/gtest.h>

#include "vel/commands/list/list.hpp"
#include "vel/presentation/compact_text.hpp"

namespace {

using vel::commands::list::apply_grouping;
using vel::commands::list::issue_number;
using vel::commands::list::project_prefix;
using velmora_client::models::Issue;

// project_prefix is everything before the last dash, or the whole id when there is none.
// issue_number parses what follows the last dash as an unsigned 64-bit value, and a leading plus
// is accepted. It gives 0 when the number is absent, non-numeric, followed by a blank, or one past
// the 64-bit maximum. "ABC--5" therefore splits into "ABC-" and 5.
TEST(ListKeys, PrefixAndNumberOfIssueIds) {
  struct Case {
    const char* id;
    const char* prefix;
    std::uint64_t number;
  };
  const Case cases[] = {
      {"ABC-10", "ABC", 10},
      {"MY-PROJ-7", "MY-PROJ", 7},
      {"ABC-x", "ABC", 0},
      {"ABC", "ABC", 0},
      {"ABC-", "ABC", 0},
      {"ABC-+5", "ABC", 5},
      {"ABC--5", "ABC-", 5},
      {"ABC-18446744073709551615", "ABC", 18446744073709551615ull},
      {"ABC-18446744073709551616", "ABC", 0},
      {"ABC-1 ", "ABC", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(project_prefix(c.id), c.prefix) << c.id;
    EXPECT_EQ(issue_number(c.id), c.number) << c.id;
  }
}

// Project grouping sorts by prefix, then number, keeping input order for equal keys. "AB" sorts
// before "ABC". ABC-x and ABC-y both have number 0, so they precede ABC-9 and stay in input order.
TEST(ListKeys, GroupingSortsStablyByPrefixThenNumber) {
  std::vector<Issue> issues;
  for (const char* id : {"ABC-10", "ABC-9", "AB-3", "ABC-x", "ABC-y", "B-1"}) {
    Issue issue;
    issue.id_readable = id;
    issues.push_back(issue);
  }
  auto ids = [](const std::vector<Issue>& list) {
    std::vector<std::string> out;
    for (const auto& i : list) out.push_back(i.id_readable);
    return out;
  };
  auto kept = issues;
  // Grouping by none leaves the order untouched.
  apply_grouping(kept, vel::commands::list::ListGroupBy::none);
  EXPECT_EQ(ids(kept), ids(issues));
  apply_grouping(issues, vel::commands::list::ListGroupBy::project);
  EXPECT_EQ(ids(issues), (std::vector<std::string>{"AB-3", "ABC-x", "ABC-y", "ABC-9", "ABC-10", "B-1"}));
}

// compact_text turns each whitespace run, including no-break and ideographic spaces, into one
// blank and trims both ends. It then fits the text to the budget. Too-long text keeps budget minus
// 3 and gains "...", while a budget of 3 or less cuts without the marker. Four two-byte characters
// under budget 6 give one character plus "...", so the fit counts bytes and the cut stays on a
// character boundary.
TEST(CompactText, CollapsesAndShortensWithinTheBudget) {
  struct Case {
    std::string text;
    std::size_t budget;
    std::string expected;
  };
  const Case cases[] = {
      {"  two\n words  ", 80, "two words"},
      {"a\t\u00a0b\u3000c", 80, "a b c"},
      {"abcdef", 5, "ab..."},
      {"abcdef", 3, "abc"},
      {"abcdef", 6, "abcdef"},
      {"", 0, ""},
      {"\u00e9\u00e9\u00e9", 6, "\u00e9\u00e9\u00e9"},
      {"\u00e9\u00e9\u00e9\u00e9", 6, "\u00e9..."},
      {"\u00e9\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vel::presentation::compact_text(c.text, c.budget), c.expected) << c.text << " / " << c.budget;
  }
}

}  // namespace

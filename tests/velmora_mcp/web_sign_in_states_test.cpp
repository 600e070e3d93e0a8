// The spent Hub callback states: each serves one callback, and the bound on
// how many are remembered never lets a forgotten one serve again.

#include <gtest/gtest.h>

#include "velmora_mcp/web/sign_in_states.hpp"

namespace velmora_mcp::web {
namespace {

TEST(SpentSignInStates, AStateServesOneCallback) {
  SpentSignInStates spent(10);
  EXPECT_TRUE(spent.spend("a", 2000, 1000));
  EXPECT_FALSE(spent.spend("a", 2000, 1000));
  EXPECT_TRUE(spent.spend("b", 2000, 1000));
  // Once its session has expired the state is let go: its cookie opens no more.
  EXPECT_TRUE(spent.spend("c", 3000, 2000));
  EXPECT_FALSE(spent.spend("c", 3000, 2500));
}

TEST(SpentSignInStates, PastItsBoundTheOldestGoAndStayRefused) {
  SpentSignInStates spent(2);
  EXPECT_TRUE(spent.spend("first", 2000, 1000));
  EXPECT_TRUE(spent.spend("second", 2001, 1000));
  EXPECT_TRUE(spent.spend("third", 2002, 1000));  // "first" is forgotten
  EXPECT_FALSE(spent.spend("first", 2000, 1000));
  // A state not spent yet whose session expires no later than a forgotten
  // one may not be told apart from a spent one: refused.
  EXPECT_FALSE(spent.spend("unseen", 2000, 1000));
  EXPECT_FALSE(spent.spend("second", 2001, 1000));
  EXPECT_TRUE(spent.spend("fourth", 2003, 1000));
}

}  // namespace
}  // namespace velmora_mcp::web

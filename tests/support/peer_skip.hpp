#pragma once
// Tests that need a program from outside the build (node with the npm peers,
// a shell, systemd-analyze) skip on a developer's machine that lacks it. Under
// CI=true a missing peer is a broken install, so the test fails instead: a run
// that quietly skipped its real peers must never look green.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace velmora::testing {

// True when the environment says this is a CI run (CI=true or CI=1).
inline bool peers_required() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  const std::string_view value(ci);
  return value == "true" || value == "TRUE" || value == "True" || value == "1";
}

}  // namespace velmora::testing

// Skips the current test because a peer is missing (`why` says which and how
// to install it), or fails it under CI. Use it where GTEST_SKIP would go.
#define SKIP_WITHOUT_PEER(why)                                           \
  do {                                                                   \
    if (::velmora::testing::peers_required()) {                          \
      GTEST_FAIL() << "a test peer is missing under CI=true: " << (why); \
    } else {                                                             \
      GTEST_SKIP() << (why);                                             \
    }                                                                    \
  } while (false)

/*
 * Tests the environment readers by setting one variable before each case and checking what each
 * reader returns. Unset, empty, plain, UTF-8 and a lone lead byte tell `text`, `non_empty` and
 * `non_empty_bytes` apart, and `required`'s error chain names the variable and the cause. Each
 * test unsets the variable at its end.
 */
#include "common/env.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "common/error.hpp"

namespace velmora::env {
namespace {

constexpr const char* kName = "VELMORA_ENV_TEST_VALUE";

// Sets (or, with nullopt, unsets) the variable for one case.
void put(const std::optional<std::string>& value) {
  // The overwrite flag 1 lets each case replace the value the previous case left.
  if (value) {
    ::setenv(kName, value->c_str(), 1);
  } else {
    ::unsetenv(kName);
  }
}

TEST(Env, ReadersTellUnsetEmptyAndBrokenBytesApart) {
  const std::optional<std::string> none;
  const struct {
    std::optional<std::string> value;
    // Expected results of the three readers; none means the reader gave nothing, so only
    // `non_empty_bytes` takes the lone "\xC3".
    std::optional<std::string> text, non_empty, non_empty_bytes;
  } cases[] = {
      {none, none, none, none},     {"", "", none, none},
      {"a b", "a b", "a b", "a b"}, {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
      {"\xC3", none, none, "\xC3"},
  };
  for (const auto& c : cases) {
    put(c.value);
    EXPECT_EQ(text(kName), c.text) << c.value.value_or("(unset)");
    EXPECT_EQ(non_empty(kName), c.non_empty) << c.value.value_or("(unset)");
    EXPECT_EQ(non_empty_bytes(kName), c.non_empty_bytes) << c.value.value_or("(unset)");
  }
  ::unsetenv(kName);
}

TEST(Env, RequiredNamesTheVariableAndWhyItIsMissing) {
  const std::optional<std::string> none;
  const struct {
    std::optional<std::string> value;
    const char* cause;
  } cases[] = {
      {none, "environment variable not found"},
      {std::string("\xFF"), "environment variable was not valid unicode"},
  };
  for (const auto& c : cases) {
    put(c.value);
    try {
      (void)required(kName);
      ADD_FAILURE() << "no error for " << c.cause;
    } catch (const velmora::Error& e) {
      // The chain holds the outer message first, then the cause.
      EXPECT_EQ(error_chain(e), (std::vector<std::string>{
                                    "VELMORA_ENV_TEST_VALUE environment variable is required", c.cause}));
    }
  }
  // An empty value is set, not missing, so `required` returns it rather than throwing.
  put(std::string(""));
  EXPECT_EQ(required(kName), "");
  ::unsetenv(kName);
}

}  // namespace
}  // namespace velmora::env

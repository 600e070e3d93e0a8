#pragma once
// Parsing command lines for the grammar tests of the command groups.

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "support/scoped_env.hpp"
#include "vel/cli.hpp"

namespace vel::test {

// Parses without the environment fallbacks of the global options.
class GrammarTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.unset("VELMORA_CLI_INSTANCE").unset("VELMORA_CLI_CONFIG"); }
  velmora::testing::ScopedEnv env_;
};

// Parses `vel` followed by `words`.
inline cli::ParseResult parse_words(std::vector<std::string> words) {
  words.insert(words.begin(), "vel");
  return cli::parse(words);
}

inline std::string joined(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
  return s;
}

// Exit status of a line that ends parsing (help, usage error), or -1 when it
// yields a command.
inline int exit_status(const cli::ParseResult& r) {
  if (const auto* e = std::get_if<cli::ParseExit>(&r)) return e->status;
  return -1;
}

// The parsed command line; fails the test when parsing ended instead.
inline cli::Cli parsed(const std::vector<std::string>& words) {
  auto r = parse_words(words);
  if (const auto* e = std::get_if<cli::ParseExit>(&r)) {
    ADD_FAILURE() << joined(words) << ": ended with status " << e->status << "\n" << e->err;
    return cli::Cli{};
  }
  return std::get<cli::Cli>(std::move(r));
}

// Drills into nested variants: as<A>(as<G>(cli.command)).
template <class T, class V>
const T& as(const V& v) {
  if (const auto* p = std::get_if<T>(&v)) return *p;
  ADD_FAILURE() << "parsed into another alternative (index " << v.index() << ")";
  static const T fallback{};
  return fallback;
}

// Every line must be a usage error: status 2, message on stderr only.
inline void expect_usage_errors(const std::vector<std::vector<std::string>>& lines) {
  for (const auto& words : lines) {
    auto r = parse_words(words);
    EXPECT_EQ(exit_status(r), 2) << joined(words);
    if (const auto* e = std::get_if<cli::ParseExit>(&r)) {
      EXPECT_TRUE(e->out.empty()) << joined(words);
      EXPECT_FALSE(e->err.empty()) << joined(words);
    }
  }
}

}  // namespace vel::test

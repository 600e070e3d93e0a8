#include "velmora_client/sprint_resolution.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace velmora_client::sprint_resolution;
using velmora_client::models::Sprint;

constexpr std::int64_t kDay = 86400000;
constexpr std::int64_t kNow = 1718409600000;  // 2024-06-15

Sprint sprint(std::string name, std::optional<std::int64_t> start = std::nullopt,
              std::optional<std::int64_t> finish = std::nullopt, bool current = false) {
  Sprint s;
  s.id = "id-" + name;
  s.name = std::move(name);
  s.start = start;
  s.finish = finish;
  s.is_current = current;
  return s;
}

std::string chosen(const std::vector<Sprint>& sprints, std::int64_t now = kNow) {
  const Sprint* s = determine_current_sprint(sprints, now);
  return s ? s->name : "<none>";
}

TEST(TrailingNumber, ReadsTheFinalAsciiDigits) {
  struct Case {
    const char* name;
    std::int64_t number;
  } cases[] = {
      {"Sprint 12", 12},
      {"2024-07", 7},
      {"Backlog", -1},
      {"Sprint 12a", -1},
      {"", -1},
      {"Sprint 007", 7},
      {"42", 42},
      {"S9223372036854775807", 9223372036854775807},
      {"S9223372036854775808", -1},
      {"S12345678901234567890", -1},
      {"S0000000000000000000000001", 1},
      {"Sprint \xd9\xa3", -1},  // ARABIC-INDIC DIGIT THREE is not an ASCII digit
  };
  for (const auto& c : cases) EXPECT_EQ(trailing_number(c.name), c.number) << c.name;
}

TEST(DetermineCurrentSprint, EmptyListGivesNone) {
  EXPECT_EQ(determine_current_sprint({}, kNow), nullptr);
  EXPECT_EQ(determine_current_sprint_now({}), nullptr);
}

TEST(DetermineCurrentSprint, FirstFlaggedSprintWins) {
  EXPECT_EQ(chosen({sprint("Sprint 3", kNow - kDay, kNow + kDay), sprint("A", {}, {}, true),
                    sprint("B", {}, {}, true)}),
            "A");
}

TEST(DetermineCurrentSprint, FirstSprintEnclosingNowWithBothEndsIncluded) {
  const std::vector<Sprint> sprints = {sprint("Past 5", kNow - 9 * kDay, kNow - kDay),
                                       sprint("Ends now", kNow - kDay, kNow),
                                       sprint("Also 7", kNow - kDay, kNow + kDay)};
  EXPECT_EQ(chosen(sprints), "Ends now");
  EXPECT_EQ(chosen(sprints, kNow - 9 * kDay), "Past 5");
  EXPECT_EQ(chosen(sprints, kNow + 1), "Also 7");
}

TEST(DetermineCurrentSprint, SpanNeedsBothEndsAboveZero) {
  // Start 0 encloses now = 0 arithmetically, but a zero start means "unset".
  EXPECT_EQ(chosen({sprint("Zero start", 0, kNow), sprint("Sprint 2", {}, {})}, 0), "Sprint 2");
  EXPECT_EQ(chosen({sprint("Open 9", kNow - kDay, std::nullopt), sprint("Sprint 2")}), "Open 9");
  EXPECT_EQ(chosen({sprint("No start 1", std::nullopt, kNow + kDay), sprint("Sprint 2")}), "Sprint 2");
}

TEST(DetermineCurrentSprint, FallsBackToHighestNumberThenLatestFinishThenListOrder) {
  struct Case {
    std::vector<Sprint> sprints;
    const char* name;
  } cases[] = {
      {{sprint("Sprint 9"), sprint("Sprint 10")}, "Sprint 10"},
      {{sprint("Sprint 10"), sprint("Sprint 9")}, "Sprint 10"},
      {{sprint("Backlog"), sprint("Sprint 1")}, "Sprint 1"},
      {{sprint("Backlog"), sprint("Icebox")}, "Backlog"},
      {{sprint("Icebox"), sprint("Backlog")}, "Icebox"},
      // Equal numbers: a finish beats none, then the later finish wins.
      {{sprint("A 4"), sprint("B 4", kNow - 5 * kDay, kNow - 3 * kDay)}, "B 4"},
      {{sprint("A 4", kNow - 9 * kDay, kNow - 8 * kDay), sprint("B 4", kNow - 5 * kDay, kNow - 3 * kDay)},
       "B 4"},
      {{sprint("A 4", 1, kNow - 3 * kDay), sprint("B 4", 2, kNow - 3 * kDay)}, "A 4"},
      // A number too large to read counts as none.
      {{sprint("S99999999999999999999"), sprint("S1")}, "S1"},
  };
  for (const auto& c : cases) EXPECT_EQ(chosen(c.sprints), c.name) << c.sprints.front().name;
}

TEST(EpochMillis, ClockBefore1970ReadsAsZero) {
  using namespace std::chrono;
  EXPECT_EQ(epoch_millis(system_clock::time_point{}), 0);
  EXPECT_EQ(epoch_millis(system_clock::time_point{milliseconds(kNow) + microseconds(999)}), kNow);
  EXPECT_EQ(epoch_millis(system_clock::time_point{-seconds(5)}), 0);
  EXPECT_EQ(epoch_millis(system_clock::time_point{-microseconds(1)}), 0);
}

}  // namespace

/*
 * Checks how search and command texts are built: build_query joins the unresolved tag, the
 * assignee, the type and a board-qualified sprint in that order, and build_apply_sprint_command
 * wraps a board and a sprint in braces. Both report bad input by throwing velmora::Error.
 */
#include "velmora_client/query.hpp"

#include <gtest/gtest.h>

#include "common/error.hpp"

namespace {

using namespace velmora_client::query;
using std::nullopt;

template <class F>
std::string error_text(F f) {
  try {
    f();
  } catch (const velmora::Error& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(BuildQuery, ComposesWordsInOrder) {
  struct Case {
    std::optional<std::string_view> sprint, assignee, type, board;
    bool resolved;
    const char* query;
  } cases[] = {
      {nullopt, nullopt, nullopt, nullopt, false, "#Unresolved for:me"},
      {nullopt, "unassigned", nullopt, nullopt, true, "assignee: unassigned"},
      {nullopt, "jdoe", "Task", nullopt, false, "#Unresolved for: jdoe Type: Task"},
      {"Sprint 12", nullopt, nullopt, "  Team\t", false, "#Unresolved for:me Board Team: {Sprint 12}"},
      {"Sprint 12", "jdoe", "Bug", "Team", true, "for: jdoe Type: Bug Board Team: {Sprint 12}"},
      // Only the exact words "me" and "unassigned" are special; the rest is kept as typed.
      {nullopt, "ME", nullopt, nullopt, true, "for: ME"},
      {nullopt, "Unassigned", nullopt, nullopt, true, "for: Unassigned"},
      {nullopt, " jdoe ", nullopt, nullopt, true, "for:  jdoe "},
      {nullopt, "", "", nullopt, true, "for:me"},
      {nullopt, "me", nullopt, nullopt, true, "for:me"},
      // A board without a sprint is ignored; the sprint keeps its blanks.
      {nullopt, nullopt, nullopt, "Team", true, "for:me"},
      {"", nullopt, nullopt, nullopt, true, "for:me"},
      {" S 1 ", nullopt, nullopt, "Team", true, "for:me Board Team: { S 1 }"},
  };
  // Only the board is trimmed ("  Team\t" becomes Team); an empty assignee or type is dropped, an
  // empty sprint counts as none, and resolved leaves out #Unresolved.
  for (const auto& c : cases)
    EXPECT_EQ(build_query(c.sprint, c.assignee, c.type, c.board, c.resolved), c.query);
}

TEST(BuildQuery, SprintWithoutBoardFails) {
  // An absent, empty or blank-only board all count as no board once a sprint is given.
  for (std::optional<std::string_view> board : {std::optional<std::string_view>{}, {""}, {"  \u00a0 "}}) {
    EXPECT_EQ(error_text([&] { build_query("Sprint 1", "jdoe", "Task", board, true); }), kSprintNeedsBoard);
  }
}

TEST(BuildApplySprintCommand, BracesBothNamesAsPassed) {
  EXPECT_EQ(build_apply_sprint_command("Team", "Sprint 12"), "Board {Team} {Sprint 12}");
  EXPECT_EQ(build_apply_sprint_command(" Team ", "S"), "Board { Team } {S}");
}

TEST(BuildApplySprintCommand, RefusesBracesThatWouldEndANameEarly) {
  EXPECT_THROW(build_apply_sprint_command("Team", "S} remove tag {x"), velmora::Error);
  // A brace in either name is refused, since it would close the braced name early.
  EXPECT_THROW(build_apply_sprint_command("Te{am", "S"), velmora::Error);
  EXPECT_EQ(error_text([] { build_apply_sprint_command("Team", "a}b"); }),
            "sprint name `a}b` may not contain '{' or '}'");
}

}  // namespace

// What a call made, as its notes and the tracker's answers to its change
// requests say.

#include "velmora_mcp/tools/changes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace velmora_mcp::tools {
namespace {

// A note goes with every change request sent after it, until a note made
// after one of them starts a new change. It is made once one of its
// requests is answered with a success, refused only when all of them are
// refused, and otherwise may have been made.
TEST(Changes, ANoteFollowsEveryRequestOfItsChange) {
  struct Row {
    const char* name;
    void (*work)(Changes&);
    std::vector<std::string> made;
    std::vector<std::string> maybe;
  };
  const Row rows[] = {
      {"a refusal, then the retry made",
       [](Changes& c) {
         c.note("issue DEMO-1");
         c.mark_sent();
         c.answered(400);
         c.mark_sent();
         c.answered(200);
       },
       {"issue DEMO-1"},
       {}},
      {"a success, then the next request refused",
       [](Changes& c) {
         c.note("issue DEMO-1");
         c.mark_sent();
         c.answered(200);
         c.mark_sent();
         c.answered(400);
       },
       {"issue DEMO-1"},
       {}},
      {"a refusal, then the retry with no answer",
       [](Changes& c) {
         c.note("issue DEMO-1");
         c.mark_sent();
         c.answered(400);
         c.mark_sent();
       },
       {},
       {"issue DEMO-1"}},
      {"a refusal, then the retry refused",
       [](Changes& c) {
         c.note("issue DEMO-1");
         c.mark_sent();
         c.answered(400);
         c.mark_sent();
         c.answered(409);
       },
       {},
       {}},
      {"a refusal, then a redirect not followed",
       [](Changes& c) {
         c.note("issue DEMO-1");
         c.mark_sent();
         c.answered(400);
         c.mark_sent();
         c.answered(307);
       },
       {},
       {"issue DEMO-1"}},
      // The second change's answers say nothing of the first's note, nor
      // the first's of the second's.
      {"a note after a change starts a new one",
       [](Changes& c) {
         c.note("a comment on issue DEMO-1");
         c.mark_sent();
         c.answered(201);
         c.note("issue DEMO-2");
         c.note("issue DEMO-3");
         c.mark_sent();
         c.answered(404);
         c.mark_sent();
         c.answered(502);
         c.note("issue DEMO-4");
       },
       {"a comment on issue DEMO-1"},
       {"issue DEMO-2", "issue DEMO-3"}},
      {"a new one named by its id once made",
       [](Changes& c) {
         c.note_coming("issue \"Second\" in project DEMO");
         c.mark_sent();
         c.answered(200);
         c.note("issue DEMO-2");
       },
       {"issue DEMO-2"},
       {}},
      // Only the id replaces a coming note: the note after it is a change
      // of its own.
      {"a second note after a coming one",
       [](Changes& c) {
         c.note_coming("issue \"Second\" in project DEMO");
         c.mark_sent();
         c.answered(200);
         c.note("issue DEMO-2");
         c.note("a comment on issue DEMO-2");
         c.mark_sent();
         c.answered(403);
       },
       {"issue DEMO-2"},
       {}},
      // A later change's success says nothing of an earlier one refused.
      {"a change refused, then another made",
       [](Changes& c) {
         c.note("issue DEMO-1");
         c.mark_sent();
         c.answered(400);
         c.note("issue DEMO-2");
         c.mark_sent();
         c.answered(200);
       },
       {"issue DEMO-2"},
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Changes changes;
    row.work(changes);
    const Changes::Standing standing = changes.standing();
    EXPECT_EQ(standing.made, row.made);
    EXPECT_EQ(standing.maybe, row.maybe);
  }
}

// What the call's last change request was answered says how the error in
// the call's place begins: a new request has no answer until its own
// comes.
TEST(Changes, TheLastAnswerIsTheLastRequestsOwn) {
  Changes changes;
  changes.note("issue DEMO-1");
  EXPECT_EQ(changes.standing().last, ChangeAnswer::none);
  changes.mark_sent();
  changes.answered(200);
  EXPECT_EQ(changes.standing().last, ChangeAnswer::success);
  changes.mark_sent();
  const Changes::Standing standing = changes.standing();
  EXPECT_EQ(standing.last, ChangeAnswer::none);
  EXPECT_EQ(standing.last_status, 0);
  EXPECT_EQ(standing.requests, 2u);
  changes.answered(503);
  EXPECT_EQ(changes.standing().last, ChangeAnswer::failed);
}

// Every status class, at its edges.
TEST(Changes, EachStatusSaysWhatItSaysOfAChange) {
  const std::pair<int, ChangeAnswer> rows[] = {
      {0, ChangeAnswer::none},      {199, ChangeAnswer::answered}, {200, ChangeAnswer::success},
      {299, ChangeAnswer::success}, {300, ChangeAnswer::answered}, {399, ChangeAnswer::answered},
      {400, ChangeAnswer::refused}, {499, ChangeAnswer::refused},  {500, ChangeAnswer::failed},
      {599, ChangeAnswer::failed},  {600, ChangeAnswer::answered},
  };
  for (const auto& [status, answer] : rows) EXPECT_EQ(change_answer(status), answer) << status;
}

// A call's changes were all refused only when every change request it sent
// was answered with a client error, whether or not anything was noted
// before it: the error in the call's place then says nothing was made.
TEST(Changes, AllRefusedOnlyWhenEveryRequestWasRefused) {
  struct Row {
    std::vector<int> statuses;
    bool noted;
    bool all_refused;
  };
  const Row rows[] = {
      {{}, false, false},         {{400}, false, true},       {{400, 409}, false, true},
      {{502, 400}, false, false}, {{400, 502}, false, false}, {{200, 400}, false, false},
      {{502, 400}, true, false},  {{400, 400}, true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.statuses) + (row.noted ? " noted" : " with nothing noted"));
    Changes changes;
    if (row.noted) changes.note("issue DEMO-1");
    for (const int status : row.statuses) {
      changes.mark_sent();
      changes.answered(status);
    }
    const Changes::Standing standing = changes.standing();
    EXPECT_EQ(standing.all_refused, row.all_refused);
    EXPECT_EQ(standing.requests, row.statuses.size());
  }
}

}  // namespace
}  // namespace velmora_mcp::tools

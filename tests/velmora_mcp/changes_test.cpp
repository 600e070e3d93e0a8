// What a call made, as its notes and the tracker's answers to its change
// requests say.

#include "velmora_mcp/tools/changes.hpp"

#include <gtest/gtest.h>

#include <string>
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

}  // namespace
}  // namespace velmora_mcp::tools

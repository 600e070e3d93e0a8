#pragma once
// How large a tool's result may be (the rules: docs/architecture.md,
// "Memory", "A result that would not fit"). The HTTP service checks these
// figures against a user's part (web/limits.hpp); tools see them here.

#include <cstddef>

namespace velmora_mcp::tools::budget {

// A result's text and that text once more, escaped as a JSON string inside
// its answer, are held together while the answer is written: their sizes
// together stay within this. A 25 MiB download's Base64 (33.3 MiB, which
// needs no escaping) takes 66.7 MiB of it and is never cut; any text is
// at most half of it, since escaping never shrinks a text.
inline constexpr std::size_t kResultBytes = std::size_t{68} << 20U;

// The tracker's answers to one call are cut as they arrive
// (velmora_client::client::ClippedAnswers): taken in whole up to
// kUncutAnswerBytes together; past it, each text keeps only its first
// kReceivedTextBytes (with what was left out noted). Once kListBytes are
// kept, a list takes no new row: the row under way ends, with the lists
// inside it, which take no new row either past kRowsAfterBytes more;
// each answer read after keeps the rows of its first kAnswerRowBytes
// (each issue's sprints of a search), all of them another
// kRowsAfterBytes at most. Texts are cut before rows: a list of long texts
// keeps its rows, each text at its start, until kListBytes. The records
// read (at most kReadBytes, and a few KiB for each member of the records
// under way), the tree written from them and the result's text then fit a
// part together. What is kept counts kValueBytes more for each value. A
// read for the call's own use counts only what the call keeps of it: a
// lookup's list (velmora_client::api::find_row) and an answer dropped once
// used (velmora_client::client::DroppedOnceUsed).
inline constexpr std::size_t kUncutAnswerBytes = std::size_t{22} << 20U;
inline constexpr std::size_t kReceivedTextBytes = 4 * 1024;
inline constexpr std::size_t kListBytes = std::size_t{24} << 20U;
inline constexpr std::size_t kRowsAfterBytes = std::size_t{1} << 20U;
inline constexpr std::size_t kAnswerRowBytes = kReceivedTextBytes;
// Each value kept counts this much more than its bytes: a row of a few
// short texts takes several times its text as a record and a tree.
inline constexpr std::size_t kValueBytes = 64;
inline constexpr std::size_t kReadBytes = kListBytes + 2 * kRowsAfterBytes;
static_assert(kUncutAnswerBytes < kListBytes, "texts are cut before rows");

// A result cut to fit keeps at least this much of each text before it
// drops rows at the end of its list.
inline constexpr std::size_t kShortestCut = 1024;

}  // namespace velmora_mcp::tools::budget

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

// The tracker's answers to one call are taken in whole up to this many
// bytes together; past it, each text in them keeps only its first
// kReceivedTextBytes (with what was left out noted), and a list read page
// by page ends after the page that passes it. The records read, the tree
// written from them and the result's text then fit a part together.
inline constexpr std::size_t kUncutAnswerBytes = std::size_t{26} << 20U;
inline constexpr std::size_t kReceivedTextBytes = 4 * 1024;
inline constexpr std::size_t kListBytes = kUncutAnswerBytes;

// A result cut to fit keeps at least this much of each text before it
// drops rows at the end of its list.
inline constexpr std::size_t kShortestCut = 1024;

}  // namespace velmora_mcp::tools::budget

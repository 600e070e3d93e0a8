#pragma once
// How long a tool argument may be, by what it means. Each bound counts
// characters (see args.hpp); a character takes at most four bytes of UTF-8,
// and twelve once percent-encoded into a URL or written by a client as a
// JSON escape.

#include <cstddef>

#include "velmora_mcp/tools/args.hpp"

namespace velmora_mcp::tools::bounds {

// A request line that common front ends accept (nginx's and most proxies'
// header buffers are 8 KiB): every path a tool builds from its arguments,
// with their worst case encoded, stays within it.
inline constexpr std::size_t kRequestLineLimit = 8 * 1024;
inline constexpr std::size_t kEncodedBytesPerCharacter = 12;

// An issue, article, attachment or work-item ID. A readable ID is a
// project's short name and a number, a database ID two numbers: 256 is far
// past any. A path holds at most two client IDs: 2 x 256 x 12 = 6 KiB.
inline constexpr args::Bound kIdentifier{256};

// A short name or a name: projects' short names, logins, names of custom
// fields, issue types, link types, boards and sprints, and file names (255
// bytes on common file systems).
inline constexpr args::Bound kName{256};

// A date written as `yyyy-MM-dd`, with room for a time and zone.
inline constexpr args::Bound kDate{64};

// A search query, which goes into the URL's query string. The longest line
// a query takes is `list_articles`, where the project's short name goes in
// the query too: (256 + 384) x 12 = 7,680 bytes, and the path, the fields
// and paging stay within the rest of the 8 KiB.
inline constexpr args::Bound kQuery{384};

// A command (`State Fixed tag regression`), which goes in a request body: a
// few fields and their values, with room for long tag lists.
inline constexpr args::Bound kCommand{4096};

// A path on the service's host (PATH_MAX).
inline constexpr args::Bound kLocalPath{4096};

// Texts: a summary or title, and the long texts (a description, a comment,
// an article's content, a work item's description). A text is as long as
// one call can carry through the whole service and still answer with its
// normal result within one user's part of request memory (96 MiB;
// web/limits.hpp), whatever its characters. Common trackers bound an
// issue's text at 32 to 64 Ki characters; a pasted log of a few MiB fits.
//
// What a call holds for each character of its texts, at each step (a
// character of U+1F600: four bytes of UTF-8; of U+0001: one byte, six once
// JSON-escaped):
//   its message's body, until parsed   up to 12 (an escaped surrogate
//                                      pair), on the body share, not the part
//   the parsed message, kept to the end     4   (1)
//   the argument record                     4   (1)
//   the request body's tree and its text    4+4 (1+6)
//   the tracker's echo as it arrives        4, and up to 12 while its buffer
//                                      grows (6, up to 18); create and update
//                                      answer the record with its text
//   its decoding, the result's tree,
//   the result's text and the answer's     4 each (1, 6, 6, 7: the result's
//                                      text is escaped again in the answer)
// Not all at once: measured over the whole road (text_bounds_test.cpp),
// each call with every text at its bound holds at most 65.1 MiB in U+1F600
// (create_issue, create_article: 2 Mi + 64 Ki characters, 31 bytes a
// character at the peak, the tracker's echo arriving) and 49.0 MiB in
// U+0001; an upload at its bound 66.7 MiB. That leaves 29 MiB of the part
// for the allocator's rounding and what a busy service adds; 3 Mi
// characters would not fit.
inline constexpr args::Bound kSummary{std::size_t{64} << 10U};
inline constexpr args::Bound kLongText{std::size_t{2} << 20U};

// The largest file an upload takes (25 MiB), and its Base64 `content`: kept
// only in Base64's characters (args::Base64Text), one byte each wherever the
// text goes, so that an upload that is accepted is answered. Its bound is
// that file's Base64 length: a longer text would decode past the file's
// bound anyway.
inline constexpr std::size_t kUploadBytes = 26'214'400;
inline constexpr args::Bound kBase64Content{(kUploadBytes + 2) / 3 * 4};

// The longest message a tool call at its bounds takes, from which the
// transports' limits follow (an /mcp body, a stdio line). A client may
// write a character as a JSON escape: six bytes for one of the Basic
// Multilingual Plane, twelve for one beyond it as a surrogate pair; Base64
// is written as itself. Beside its texts a message holds its frame and its
// other arguments: IDs and names of a few KiB even escaped, and a JSON-RPC
// id of any length, for which a MiB is room enough.
inline constexpr std::size_t kEscapedBytesPerCharacter = 12;
inline constexpr std::size_t kMessageFrameBytes = std::size_t{1} << 20U;
inline constexpr std::size_t kLongestTextsMessage =
    (kSummary.length + kLongText.length) * kEscapedBytesPerCharacter + kMessageFrameBytes;
inline constexpr std::size_t kLongestUploadMessage = kBase64Content.length + kMessageFrameBytes;
// Rounded up to whole MiB, as operators write it (nginx's
// `client_max_body_size`).
inline constexpr std::size_t kLongestCallMessage =
    ((kLongestTextsMessage > kLongestUploadMessage ? kLongestTextsMessage : kLongestUploadMessage) +
     (std::size_t{1} << 20U) - 1) /
    (std::size_t{1} << 20U) * (std::size_t{1} << 20U);

// A list of issue IDs charted together: each is read on its own, so a
// thousand bars is already a thousand requests.
inline constexpr args::Bound kIssueIdList{kIdentifier.length, 1000};

}  // namespace velmora_mcp::tools::bounds

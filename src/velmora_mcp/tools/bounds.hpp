#pragma once
// How long a tool argument may be, by what it means. Each bound counts
// characters (see args.hpp); a character takes at most four bytes of UTF-8,
// and twelve once percent-encoded into a URL.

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

// A text: a summary, a description, a comment, an article's content, an
// attachment's Base64 content. As long as any message that carries it can
// be (a stdio line takes 64 MiB, an HTTP body 40 MiB), so that no text is
// refused that was taken before; what it holds is bounded by the user's
// part where the message is read.
inline constexpr args::Bound kText{std::size_t{64} << 20U};

// A list of issue IDs charted together: each is read on its own, so a
// thousand bars is already a thousand requests.
inline constexpr args::Bound kIssueIdList{kIdentifier.length, 1000};

}  // namespace velmora_mcp::tools::bounds

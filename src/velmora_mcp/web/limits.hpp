#pragma once
// The capacity bounds of the HTTP service, all in one place. `vel mcp serve`
// is one service for a whole team: these numbers keep one user's load, or a
// client that never signs in, from taking it from the others.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "velmora_mcp/tools/bounds.hpp"
#include "velmora_mcp/tools/result_budget.hpp"

namespace velmora_mcp::web {

// The I/O threads, and the workers of the bearer check and session set-up,
// are as many as the machine's cores call for, at most these.
inline constexpr unsigned kMostIoThreads = 4;
inline constexpr unsigned kMostWorkers = 64;

// Tool calls wait on the tracker: they run on threads of their own, never on
// the ones that serve the bearer check, sign-in, OAuth, admin and health.
// One user runs at most this many at once; more wait in that user's queue,
// up to a bound (one more is refused at once).
inline constexpr unsigned kToolCallsPerUser = 8;
inline constexpr unsigned kToolCallsWaitingPerUser = 64;
// The tool threads grow on demand up to this many: 128 users at their cap,
// far more than one service has.
inline constexpr unsigned kToolThreads = 1024;
// A tool thread idle this long ends.
inline constexpr auto kToolThreadIdleLifetime = std::chrono::seconds(60);

// Route handlers without a checked bearer (registration, token,
// authorization, admin pages) run on threads of their own, so that a crowd
// of them never delays the bearer check or session set-up. Their queue is
// short because a refresh waits in it too: the store's writers take their
// turn first come, first served (db/pool.*), and most of these handlers
// write, so a refresh waits behind at most threads + waiting writes. Under
// a crowd of 600 clients registering at once, a registration's write took
// about 2 ms on an SSD (a refresh behind 40 of them: under 100 ms); a disk
// five times slower still keeps a refresh well under a second. One more
// request is answered 503 with Retry-After at once.
inline constexpr unsigned kAnonymousThreads = 8;
inline constexpr std::size_t kAnonymousWaiting = 4 * kAnonymousThreads;

// Sign-in waits on Hub (the callback exchanges its code and reads the
// identity): it runs on threads of its own, so a slow Hub or a crowd of
// callbacks slows only sign-in.
inline constexpr unsigned kSignInThreads = 8;
// A Hub sign-in must come back to its callback within this time of its
// start; its state is kept in the store as spent (one callback each) until
// then.
inline constexpr auto kSignInStateLifetime = std::chrono::minutes(10);
// Hub callbacks waiting for a sign-in thread at most; one more gets 503 with
// Retry-After at once. A real sign-in then waits behind at most about four
// Hub round trips, and a crowd of callbacks holds no more than this many.
inline constexpr std::size_t kSignInWaiting = 4 * kSignInThreads;

// Hub's answers (a token, an identity: a few KiB) are read where memory is
// never refused, so that a token Hub rotated as it answered is never lost to
// a refusal (a client gone, a shutdown): an answer holds at most this many
// bytes, and a longer one fails its request. A user refreshes one Hub token
// at a time, and a sign-in thread reads one answer at a time.
inline constexpr std::size_t kHubAnswerBytes = 64 * 1024;

// Open files: the soft limit is raised to the hard one at start-up, and the
// limit is shared out (plan_open_files in server/http_service.hpp) so that
// no request of the service ever fails for want of a descriptor. The
// process keeps this many for itself: standard streams, the listen socket,
// the event loop's, the store's connections (each a database, its journal
// and its shared memory) and a margin.
inline constexpr std::uint64_t kProcessFiles = 64;
// A request to the tracker or Hub holds at most this many: its connection,
// or two sockets at once while it resolves a host name (a socket pair wakes
// it) or tries IPv6 and IPv4 together.
inline constexpr std::uint64_t kFilesPerOutgoingRequest = 2;
// Each tool thread has one request in progress at most, and so has each
// sign-in thread (to Hub). Of what is left once the process, the kept
// outgoing connections and sign-in have theirs, at most a quarter goes to
// the tool threads' requests (client connections keep at least six for
// each tool thread); below this many tool threads (one user at the cap)
// the service refuses to start.
inline constexpr unsigned kFewestToolThreads = kToolCallsPerUser;

// A request head must arrive within this time of the connection or of the
// last answer; a body outside /mcp within this time of its head.
inline constexpr auto kHeadTimeout = std::chrono::seconds(30);
inline constexpr auto kBodyTimeout = std::chrono::seconds(30);
// An /mcp body may be a 25 MiB upload from a slow link (its sender is signed
// in: the bearer check runs on the head).
inline constexpr auto kMcpBodyTimeout = std::chrono::seconds(300);
// An answer whose client has taken none of its waiting bytes for this long
// leaves its connection quiet for the cap, as a client that sends nothing
// does, until the client takes some again ...
inline constexpr auto kWriteQuietAfter = std::chrono::seconds(5);
// ... and is ended after this long without the client taking a byte. A
// slow client that keeps taking bytes gets the whole answer.
inline constexpr auto kWriteTimeout = std::chrono::seconds(60);
// How long a closing connection reads what its client still sends, so that
// the answer to a refused body is not destroyed by a reset.
inline constexpr auto kLingerTimeout = std::chrono::seconds(2);

// A request head larger than this gets 431.
inline constexpr std::size_t kHeadLimit = 8 * 1024;
// Request bodies: every route but /mcp; /register far less (see below).
inline constexpr std::size_t kBodyLimit = 4 * 1024 * 1024;
// An /mcp body is one JSON-RPC message: the longest a tool call whose
// arguments are within their bounds can be (a 25 MiB upload's Base64 text;
// texts at their bounds written as JSON escapes take less). The bounds come
// first, from what one call can be answered within a user's part; a longer
// body could only carry an argument past them, refused once read.
inline constexpr std::size_t kMcpBodyLimit = tools::bounds::kLongestCallMessage;
// Request bodies held in memory at once, all connections together. A body
// counts with the bytes that have arrived, never with its announced length,
// and only until its message has been parsed. /mcp bodies (their sender's
// bearer is checked from the head) have a share no request without a valid
// bearer can touch; of the others, small ones (announced at most 64 KiB:
// sign-in forms, registrations, token requests) have a share of their own,
// so large ones cannot crowd them out. A body past its share gets 503 with
// Retry-After.
inline constexpr std::size_t kSmallBodyBytes = 64 * 1024;
// Tiny bodies (announced at most 4 KiB: token requests, consent and admin
// forms) have a share of their own again. A full share ends the body longest
// without a new byte, so a crowd that renews registration-sized bodies
// faster than a refresh sends its two pieces would end every refresh it
// shares with; ending a tiny body frees next to nothing for such a crowd
// anyway.
inline constexpr std::size_t kTinyBodyBytes = 4 * 1024;
inline constexpr std::size_t kBufferedTinyBodiesLimit = 8 * 1024 * 1024;
inline constexpr std::size_t kBufferedMcpBodiesLimit = 96 * 1024 * 1024;
inline constexpr std::size_t kBufferedLargeBodiesLimit = 64 * 1024 * 1024;
inline constexpr std::size_t kBufferedSmallBodiesLimit = 32 * 1024 * 1024;
// One user's bodies hold at most the largest /mcp body of the /mcp share:
// an upload still fits, and two users cannot fill it.
inline constexpr std::size_t kBufferedMcpBodiesPerUser = kMcpBodyLimit;
// What requests hold once their bodies have arrived (the rules:
// docs/architecture.md, "Memory"). One user holds at most a part: a 25 MiB
// upload (its Base64 text parsed, about 33 MiB, the decoded 25 MiB and the
// request that sends it) fits, and so does a 25 MiB download encoded into
// its answer. The floor holds an ordinary call (an issue, a page of a
// search, well under a MiB). Above the floors all draw on one total: two
// users at their part (88 MiB each above the floor) and a third at 88 MiB
// fill it (2 x 88 + 80 = 256), and every other user still has the floor.
inline constexpr std::size_t kHeldRequestBytes = 256 * 1024 * 1024;
inline constexpr std::size_t kHeldRequestBytesPerUser = 96 * 1024 * 1024;
inline constexpr std::size_t kHeldFloorPerUser = 8 * 1024 * 1024;
inline constexpr std::size_t kHeldAnonymousBytes = 64 * 1024 * 1024;
// A tool's result (tools/result_budget.hpp) is held at most as the
// records read (the answers kept: 26 MiB, and a few KiB for each member
// of a record under way), the tree written from them (no larger) and its
// text (half the result budget) at once: 26 + 26 + 34 = 86 MiB; then as
// its text and its answer's text, within the budget (68 MiB). Each leaves
// the floor to spare.
static_assert(2 * tools::budget::kReadBytes + tools::budget::kResultBytes / 2 + kHeldFloorPerUser <=
              kHeldRequestBytesPerUser);
static_assert(tools::budget::kResultBytes + kHeldFloorPerUser <= kHeldRequestBytesPerUser);
// A notification (a cancel) with a body this small is handled whatever
// its owner holds: it takes about its size, and must never be refused for
// room.
inline constexpr std::size_t kSmallNotificationBytes = 64 * 1024;
inline constexpr auto kBusyRetryAfter = std::chrono::seconds(5);

// After the shutdown trigger: requests in progress may go on this long; then
// calls still running get the shutdown error, which has this long to be sent.
inline constexpr auto kShutdownGrace = std::chrono::milliseconds(5'000);
inline constexpr auto kShutdownFlush = std::chrono::milliseconds(1'000);
// Then Hub refreshes still in progress may end and be stored: a Hub request
// ends within 30 s, the store write comes after it.
inline constexpr auto kHubRefreshShutdownWait = std::chrono::seconds(35);

// Client registration (anyone may register, without signing in).
inline constexpr std::size_t kRegisterBodyLimit = kSmallBodyBytes;
inline constexpr std::size_t kMaxClientNameBytes = 256;
inline constexpr std::size_t kMaxRedirectUris = 16;
// A redirect URI also has to fit the sign-in's cookie once URL-encoded
// (oauth_as::redirect_uri_too_long), a tighter bound that /register checks
// after this one.
inline constexpr std::size_t kMaxRedirectUriBytes = 2048;
// A client that never received an authorization code is deleted after this
// time, and at most this many such clients are kept at any time: a
// registration past the bound deletes the oldest unused client.
inline constexpr std::int64_t kUnusedClientLifetimeSeconds = 24 * 3600;
inline constexpr std::uint64_t kMaxUnusedClients = 10'000;
// A user holds grants (codes, access and refresh tokens) in at most this
// many clients: a code issued for one more evicts the user's least recently
// used client (see db::insert_authorization_code).
inline constexpr std::uint64_t kMaxClientsPerUser = 64;
// The store's housekeeping (unused clients, and codes and tokens this long
// after their expiry) runs at start-up and then at this interval.
inline constexpr std::int64_t kExpiredGrantsKeptSeconds = 24 * 3600;
inline constexpr auto kHousekeepingInterval = std::chrono::seconds(60);
// RFC 7636: a code challenge is 43 to 128 characters long.
inline constexpr std::size_t kPkceChallengeMinLength = 43;
inline constexpr std::size_t kPkceChallengeMaxLength = 128;

// The bounds one service runs with, as one value: the service's threads,
// queues and ledger are made from it, and the memory bound is summed from
// it (server/memory_bound.hpp), so that the bound printed is the bound of
// what runs. Each defaults to its figure above.
struct ServiceLimits {
  unsigned io_threads = 0;  // 0: a few, by the machine's cores, at most kMostIoThreads
  // Threads for the bearer check and session set-up (0: by the machine's
  // cores, at most kMostWorkers), and, apart from them, for MCP tool calls.
  unsigned workers = 0;
  // For route handlers without a checked bearer.
  unsigned anonymous_threads = kAnonymousThreads;
  // Requests waiting for an anonymous thread at most; past it, 503 at once.
  std::size_t anonymous_waiting = kAnonymousWaiting;
  unsigned sign_in_threads = kSignInThreads;  // for routes that wait on Hub
  // Requests waiting for a sign-in thread at most; past it, 503 at once.
  std::size_t sign_in_waiting = kSignInWaiting;
  unsigned tool_threads = kToolThreads;  // at most; they grow on demand
  unsigned tool_calls_per_user = kToolCallsPerUser;
  unsigned tool_calls_waiting_per_user = kToolCallsWaitingPerUser;
  // Bodies arriving: /mcp bodies, with a part per user, and the others by
  // their announced size.
  std::size_t buffered_mcp_bodies_limit = kBufferedMcpBodiesLimit;
  std::size_t buffered_mcp_bodies_per_user = kBufferedMcpBodiesPerUser;
  std::size_t buffered_large_bodies_limit = kBufferedLargeBodiesLimit;
  std::size_t buffered_small_bodies_limit = kBufferedSmallBodiesLimit;
  std::size_t buffered_tiny_bodies_limit = kBufferedTinyBodiesLimit;
  // What requests hold once their bodies have arrived: the total shared
  // above the owners' floors, one user's part, the floor each owner keeps
  // (each user, and work without a signed-in owner), and the part of work
  // without a signed-in owner.
  std::size_t held_requests_limit = kHeldRequestBytes;
  std::size_t held_requests_per_user = kHeldRequestBytesPerUser;
  std::size_t held_floor_per_user = kHeldFloorPerUser;
  std::size_t held_anonymous_limit = kHeldAnonymousBytes;
};

}  // namespace velmora_mcp::web

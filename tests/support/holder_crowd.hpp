#pragma once
// Every kind of holder of `vel mcp serve`'s request memory at once, driven by
// one polling thread over raw connections, with random arrivals and
// departures: signed-in users with tool calls whose answers are read and
// checked, calls whose answers are never read, and slow /mcp bodies; users
// whose calls have large answers, read whole or never read; refresh chains
// at /token; anonymous connections with stalled heads, slow bodies of each
// anonymous share (tiny, small, large), registrations and token forms.
// It samples the service's resident memory throughout. The e2e test of the
// service's memory bound runs it for a short while; the soak
// (scripts/soak-mcp-holders.sh) for minutes.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace velmora::testing {

struct CrowdPlan {
  int port = 0;
  pid_t service = 0;  // whose resident memory is sampled
  std::chrono::seconds duration{40};
  // Anonymous connections held at once.
  std::size_t anonymous = 1'100;
  // Signed-in users by their bearer tokens: each keeps a tool call going
  // whose answer is checked, two whose answers are never read, and the
  // first three a slow /mcp body of 30 MiB each.
  std::vector<std::string> bearers;
  // The refresh tokens each chain starts with, of the client `client_id`.
  std::vector<std::string> refresh_tokens;
  std::string client_id = "seeded-client";
  // The tool every call of `bearers` makes (without arguments).
  std::string tool = "get_current_user";
  // Signed-in users whose calls have large answers, by their bearer tokens:
  // a reader keeps one such call going whose answer is read whole and
  // checked; a hoarder keeps `hoarded` going whose answers are never read,
  // each left untaken for 10 to 40 s once it has begun to come. Each call
  // comes back 5 to 15 s after it ended, 15 to 30 s when it was refused.
  std::vector<std::string> readers;
  std::vector<std::string> hoarders;
  std::size_t hoarded = 8;
  // Their call: a tool and its arguments (a JSON object), and the least
  // size of its answer.
  std::string large_tool;
  std::string large_arguments = "{}";
  std::size_t large_answer_bytes = 0;
  unsigned seed = 1;
};

struct CrowdReport {
  std::size_t rss_before = 0;  // bytes, when the crowd started
  std::size_t rss_peak = 0;
  // Signed-in requests read whole: tool calls and refreshes answered as
  // asked, and those refused (a 503, a full-queue error, no answer).
  std::size_t signed_in_answered = 0;
  std::size_t signed_in_refused = 0;
  std::string first_refusal;
  // Large answers read whole: answered as asked, refused for want of room
  // (the busy error, which asks to try again later), and any
  // other end (an error of another kind, a cut answer, no answer).
  std::size_t large_answered = 0;
  std::size_t large_refused = 0;
  std::size_t large_failed = 0;
  std::string first_large_failure;
  // Large answers that began to come to a hoarder, left untaken.
  std::size_t large_hoarded = 0;
  std::size_t anonymous_opened = 0;
  // The refresh token each chain ended with.
  std::vector<std::string> refresh_tokens;
  bool service_alive = true;
};

// Runs the crowd for `plan.duration`, then reads the judged requests in
// flight (checked calls, refreshes, readers' calls) to their end, for up
// to a minute once the others have gone: a reader's call not ended by then
// counts as failed. Throws when the service cannot be reached at the start.
CrowdReport run_holder_crowd(const CrowdPlan& plan);

// The service's resident memory, in bytes (0 once it has gone).
std::size_t resident_memory(pid_t pid);

}  // namespace velmora::testing

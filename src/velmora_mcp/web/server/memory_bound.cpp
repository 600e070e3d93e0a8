/*
 * Gathers the memory bound of the HTTP service from its limits as a list of terms, each bytes once
 * plus bytes per signed-in user, per open connection and per request thread, and sums them for
 * given counts. The guide's table prints each term in KiB or MiB, then the bound for the default
 * limits at two open-file limits, with the connections and threads each limit is planned for, for
 * no user and for the guide's user count.
 */
#include "velmora_mcp/web/server/memory_bound.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <iterator>

#include "common/memory_account.hpp"
#include "velmora_mcp/web/limits.hpp"
#include "velmora_mcp/web/server/http_service.hpp"

namespace velmora_mcp::web {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kKiB = 1024;

// The open-file limits the guide gives the bound at: the installed
// `LimitNOFILE`, and a lower one.
constexpr std::uint64_t kInstalledOpenFiles = 65'536;
constexpr std::uint64_t kLowerOpenFiles = 16'384;
// The users with work in progress of the guide's second column.
constexpr std::size_t kGuideUsers = 12;

// 1234567 as "1,234,567".
std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits left from it are a multiple of three: for
    // "1234567", before '2' (six left) and '5' (three left), giving "1,234,567".
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// A cell of bytes: in MiB, or in KiB below one MiB; empty for none.
std::string size_cell(std::size_t bytes) {
  // Below one MiB, bytes are cut down to whole KiB (8192 gives "8 KiB"); from one MiB up,
  // whole_mib rounds them to the nearest MiB.
  if (bytes == 0) return "";
  if (bytes < kMiB) return fmt::format("{} KiB", grouped(bytes / kKiB));
  return fmt::format("{} MiB", grouped(whole_mib(bytes)));
}

}  // namespace

std::vector<BoundTerm> request_memory_terms(const ServiceLimits& limits) {
  // Half of this, once, is the term of bytes counted but never refused, next to half of the floor
  // for each user.
  const std::size_t held_with_floors = limits.held_requests_limit + limits.held_floor_per_user;
  // Each term lists its text, then bytes once, per user, per connection and per thread; a field
  // left out of a term is zero.
  return {
      {fmt::format("Bodies arriving, in their shares ({} + {} + {} + {} MiB)",
                   limits.buffered_mcp_bodies_limit / kMiB, limits.buffered_large_bodies_limit / kMiB,
                   limits.buffered_small_bodies_limit / kMiB, limits.buffered_tiny_bodies_limit / kMiB),
       limits.buffered_mcp_bodies_limit + limits.buffered_large_bodies_limit +
           limits.buffered_small_bodies_limit + limits.buffered_tiny_bodies_limit},
      {fmt::format("What requests hold once their bodies have arrived, the {} MiB part without a signed-in "
                   "owner (heads included) within it",
                   limits.held_anonymous_limit / kMiB),
       limits.held_requests_limit},
      {"The floors: of the part without a signed-in owner, and of each user", limits.held_floor_per_user,
       limits.held_floor_per_user},
      {"The way past the bound, taken by one request at a time", limits.held_requests_per_user},
      {"Counted but never refused: half of what requests hold and of the floors", held_with_floors / 2,
       limits.held_floor_per_user / 2},
      {"An open connection, beyond what is charged for it", 0, 0, kConnectionBytes},
      {fmt::format("A thread: its allocations not yet counted ({} KiB) and what it holds outside the "
                   "counter ({} KiB)",
                   velmora::memory::kSlackBytes / kKiB, kThreadOutsideBytes / kKiB),
       0, 0, 0, velmora::memory::kSlackBytes + kThreadOutsideBytes},
  };
}

std::size_t request_memory_bound(const ServiceLimits& limits, std::size_t connections, std::size_t users) {
  // The thread count comes from `limits`, so a changed `tool_threads` changes the bound.
  const std::size_t threads = request_threads(limits);
  std::size_t bound = 0;
  for (const auto& term : request_memory_terms(limits)) {
    // A term weighs each of its fields by its own count, so terms with only bytes once add the
    // same whatever the counts are.
    bound +=
        term.once + users * term.per_user + connections * term.per_connection + threads * term.per_thread;
  }
  return bound;
}

std::size_t whole_mib(std::size_t bytes) {
  // Half a MiB is added before the division, so 1.5 MiB rounds up to 2 and just under it down to
  // 1.
  return (bytes + kMiB / 2) / kMiB;
}

std::string request_memory_table() {
  std::string out =
      "| Term | Once | For each user with work in progress | For each open connection | For each thread "
      "that works for requests |\n"
      "|---|--:|--:|--:|--:|\n";
  // Default limits: the table shows what the service holds when nothing is configured.
  const ServiceLimits limits;
  for (const auto& term : request_memory_terms(limits)) {
    fmt::format_to(std::back_inserter(out), "| {} | {} | {} | {} | {} |\n", term.what, size_cell(term.once),
                   size_cell(term.per_user), size_cell(term.per_connection), size_cell(term.per_thread));
  }
  out += fmt::format(
      "\n| Open files | Connections | Threads that work for requests | No user working | {} users "
      "working |\n"
      "|--:|--:|--:|--:|--:|\n",
      kGuideUsers);
  for (const std::uint64_t open_files : {kInstalledOpenFiles, kLowerOpenFiles}) {
    const auto plan = plan_open_files(open_files);
    // The copy takes the planned tool threads, so that request_threads counts the threads this
    // open-file limit gets.
    ServiceLimits served = limits;
    served.tool_threads = plan.tool_threads;
    fmt::format_to(std::back_inserter(out), "| {} | {} | {} | {} MiB | {} MiB |\n", grouped(open_files),
                   grouped(plan.max_connections), grouped(request_threads(served)),
                   grouped(whole_mib(request_memory_bound(served, plan.max_connections, 0))),
                   grouped(whole_mib(request_memory_bound(served, plan.max_connections, kGuideUsers))));
  }
  return out;
}

}  // namespace velmora_mcp::web

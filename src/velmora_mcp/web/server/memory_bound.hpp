#pragma once
// The bound of the memory the HTTP service holds for requests, all kinds of
// holders at once, as the deployment guide states it: bodies arriving, in
// their shares; what requests hold once their bodies have arrived (parsed
// messages, answers waiting for their clients, and, within the part of
// work without a signed-in owner, the heads being read), with the floor of
// each working user and of that part, and the one request that may go on
// past the bound when all holders wait for room; what work takes past its
// room where it is counted but never refused (between two places that may
// refuse it, a call copies its arguments into its request to the tracker:
// less than what it already holds, so at most half again of what requests
// hold; a Hub answer, read without refusal, is at most 64 KiB, one per
// user at a time and one per sign-in thread, far within that term); what
// each open connection holds beyond what is charged for it
// (its socket, its coroutine frames, its place in the table); each
// thread's slack of allocations not yet told to their account, and what a
// thread running a call holds outside the counted allocator (its stack,
// libcurl's state).

#include <cstddef>

#include "common/memory_account.hpp"
#include "velmora_mcp/web/limits.hpp"

namespace velmora_mcp::web {

// What an open connection holds beyond its charges; an idle one measures
// about 4 KiB.
inline constexpr std::size_t kConnectionBytes = 8 * 1024;

// What a thread holds outside the counted allocator while it runs a call
// held at the tracker (its stack, libcurl's state): 768 such calls measure
// about 88 KiB each.
inline constexpr std::size_t kThreadOutsideBytes = 96 * 1024;

// The bound for `connections` open connections (at most the cap),
// `threads` threads that work for requests and `users` signed-in users
// with work in progress.
constexpr std::size_t request_memory_bound(std::size_t connections, std::size_t threads, std::size_t users) {
  const std::size_t held = kHeldRequestBytes + (users + 1) * kHeldFloorPerUser;
  return kBufferedMcpBodiesLimit + kBufferedLargeBodiesLimit + kBufferedSmallBodiesLimit +
         kBufferedTinyBodiesLimit + held + held / 2 + kHeldRequestBytesPerUser + connections * kConnectionBytes +
         threads * (velmora::memory::kSlackBytes + kThreadOutsideBytes);
}

}  // namespace velmora_mcp::web

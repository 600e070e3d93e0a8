#pragma once
// The bound of the memory the HTTP service holds for requests, all kinds of
// holders at once: its terms, their sum, and the deployment guide's table
// of them, which the guide holds as this prints it. Why each term is what
// it is: docs/architecture.md ("Memory").

#include <cstddef>
#include <string>
#include <vector>

#include "velmora_mcp/web/limits.hpp"

namespace velmora_mcp::web {

// What an open connection holds beyond its charges; an idle one measures
// about 4 KiB.
inline constexpr std::size_t kConnectionBytes = 8 * 1024;

// What a thread holds outside the counted allocator while it runs a call
// held at the tracker (its stack, libcurl's state): 768 such calls measure
// about 88 KiB each.
inline constexpr std::size_t kThreadOutsideBytes = 96 * 1024;

// One term of the bound: bytes once, and for each signed-in user with work
// in progress, each open connection and each thread that works for
// requests.
struct BoundTerm {
  std::string what;
  std::size_t once = 0;
  std::size_t per_user = 0;
  std::size_t per_connection = 0;
  std::size_t per_thread = 0;
};

// The terms of a service that runs within `limits`.
std::vector<BoundTerm> request_memory_terms(const ServiceLimits& limits);

// The bound of a service that runs within `limits`, for `connections` open
// connections (at most the cap), the threads that work for requests
// (request_threads in http_service.hpp) and `users` signed-in users with
// work in progress.
std::size_t request_memory_bound(const ServiceLimits& limits, std::size_t connections, std::size_t users);

// `bytes` in whole MiB, rounded to the nearest.
std::size_t whole_mib(std::size_t bytes);

// The guide's table of the terms, and of the bound at the open-file limits
// it names (as the service shares each out), in Markdown.
std::string request_memory_table();

}  // namespace velmora_mcp::web

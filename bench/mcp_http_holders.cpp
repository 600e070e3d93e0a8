// The crowd of every kind of holder of `vel mcp serve`'s request memory
// (tests/support/holder_crowd.hpp) against a running service, for the soak
// (scripts/soak-mcp-holders.sh).
//
// Usage: velmora_bench_holders <port> <service pid> <seconds> <anonymous> <bearers> <refresh tokens>
// <bearers> and <refresh tokens> are separated by blanks (one refresh
// chain per token). Prints one JSON object: the resident memory before and
// at its peak, the bound the deployment guide states for the service's
// open-file limit (read from /proc), the signed-in requests answered and
// refused (with the first refusal), the anonymous connections opened, and
// each chain's last refresh token.

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "support/holder_crowd.hpp"
#include "velmora_mcp/web/server/http_service.hpp"
#include "velmora_mcp/web/server/memory_bound.hpp"

namespace {

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// The soft open-file limit of process `pid`.
std::uint64_t open_files_of(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max open files")) continue;
    const auto values = words(line.substr(14));
    return values.empty() ? 0 : std::stoull(values[0]);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "usage: velmora_bench_holders <port> <service pid> <seconds> <anonymous> <bearers> "
                 "<refresh tokens>\n";
    return 2;
  }
  try {
    velmora::testing::CrowdPlan plan;
    plan.port = std::stoi(argv[1]);
    plan.service = static_cast<pid_t>(std::stoi(argv[2]));
    plan.duration = std::chrono::seconds(std::stoi(argv[3]));
    plan.anonymous = std::stoul(argv[4]);
    plan.bearers = words(argv[5]);
    plan.refresh_tokens = words(argv[6]);
    const auto files = velmora_mcp::web::plan_open_files(open_files_of(plan.service));
    const auto report = velmora::testing::run_holder_crowd(plan);
    velmora_mcp::web::ServiceOptions served;
    served.tool_threads = files.tool_threads;
    const std::size_t bound =
        velmora_mcp::web::request_memory_bound(served, files.max_connections, plan.bearers.size());
    nlohmann::json out{{"rss_before", report.rss_before},
                       {"rss_peak", report.rss_peak},
                       {"bound", bound},
                       {"max_connections", files.max_connections},
                       {"signed_in_answered", report.signed_in_answered},
                       {"signed_in_refused", report.signed_in_refused},
                       {"first_refusal", report.first_refusal},
                       {"anonymous_opened", report.anonymous_opened},
                       {"refresh_tokens", report.refresh_tokens},
                       {"service_alive", report.service_alive}};
    std::cout << out.dump() << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "velmora_bench_holders: " << velmora::message_of(e) << "\n";
    return 1;
  }
  return 0;
}

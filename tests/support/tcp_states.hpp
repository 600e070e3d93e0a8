#pragma once
// What the kernel knows of a local service's TCP connections
// (/proc/net/tcp): bytes it has not read, connections in a state. Tests
// wait on these rather than sleeping.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace velmora::testing {

// Bytes the service has not read yet on its connections at `port`, and
// connections it has not accepted yet.
inline std::uint64_t unread_bytes(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  std::uint64_t unread = 0;
  char local_port[8];
  std::snprintf(local_port, sizeof local_port, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    // Established, the service's side: the bytes it has not read. Its
    // listener: the connections it has not accepted yet.
    if (!local.ends_with(local_port) || (state != "01" && state != "0A")) continue;
    unread += std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return unread;
}

// The service's connections at `port` in a TCP state (as /proc/net/tcp
// writes it: "01" established, "08" closed by the client and not yet by the
// service).
inline int connections_in_state(int port, std::string_view wanted) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  int count = 0;
  char local_port[8];
  std::snprintf(local_port, sizeof local_port, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local.ends_with(local_port) && state == wanted) ++count;
  }
  return count;
}

// The queues of the service's side of one connection.
struct ServiceQueues {
  std::uint64_t unsent = 0;  // answer bytes its client has not taken yet
  std::uint64_t unread = 0;  // request bytes the service has not read yet
};

// The queues of the service's established connections at `port`, by the
// port of each connection's client.
inline std::map<int, ServiceQueues> service_queues(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  std::map<int, ServiceQueues> queues;
  char local_port[8];
  std::snprintf(local_port, sizeof local_port, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, tx_rx;
    fields >> slot >> local >> remote >> state >> tx_rx;
    if (!local.ends_with(local_port) || state != "01") continue;
    const auto colon = tx_rx.find(':');
    const int client_port = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
    queues[client_port] = {std::stoull(tx_rx.substr(0, colon), nullptr, 16),
                           std::stoull(tx_rx.substr(colon + 1), nullptr, 16)};
  }
  return queues;
}

// Waits until the service has accepted every connection and read every
// byte its clients sent.
inline void wait_until_read(int port) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (unread_bytes(port) > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace velmora::testing

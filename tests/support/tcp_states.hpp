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

// One row of /proc/net/tcp on the service's side of `port`: its state ("01"
// established, "0A" listening, "08" closed by the client and not yet by the
// service), its queues and its client's port.
struct TcpRow {
  std::string state;
  std::uint64_t tx_queue = 0;  // bytes sent and not yet taken by the client
  std::uint64_t rx_queue = 0;  // bytes received and not yet read (listening: connections not accepted)
  int remote_port = 0;
};

template <class F>
void for_each_tcp_row(int port, F&& each) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  char local_port[8];
  std::snprintf(local_port, sizeof local_port, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (!local.ends_with(local_port)) continue;
    const auto colon = queues.find(':');
    each(TcpRow{state, std::stoull(queues.substr(0, colon), nullptr, 16),
                std::stoull(queues.substr(colon + 1), nullptr, 16),
                std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16)});
  }
}

// Bytes the service has not read yet on its connections at `port`, and
// connections it has not accepted yet.
inline std::uint64_t unread_bytes(int port) {
  std::uint64_t unread = 0;
  for_each_tcp_row(port, [&](const TcpRow& row) {
    if (row.state == "01" || row.state == "0A") unread += row.rx_queue;
  });
  return unread;
}

// The service's connections at `port` in a TCP state.
inline int connections_in_state(int port, std::string_view wanted) {
  int count = 0;
  for_each_tcp_row(port, [&](const TcpRow& row) { count += row.state == wanted ? 1 : 0; });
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
  std::map<int, ServiceQueues> queues;
  for_each_tcp_row(port, [&](const TcpRow& row) {
    if (row.state == "01") queues[row.remote_port] = {row.tx_queue, row.rx_queue};
  });
  return queues;
}

// Waits until the service has accepted every connection and read every
// byte its clients sent but `left` at most.
inline void wait_until_read(int port, std::uint64_t left = 0) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (unread_bytes(port) > left && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace velmora::testing

#pragma once
// The bound on request bodies held in memory, all connections together, in
// shares: /mcp bodies (their sender's bearer was checked from the head) and
// the others, large and small apart. Bytes count as they arrive, never an
// announced length, and only until the body's message has been parsed. No
// I/O here.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace velmora_mcp::web {

class BodyShare {
 public:
  explicit BodyShare(std::size_t bound);
  // A hold that outlives its share would release into freed memory: that is
  // a broken invariant of the server's order of destruction, and ends the
  // process.
  ~BodyShare();
  BodyShare(const BodyShare&) = delete;
  BodyShare& operator=(const BodyShare&) = delete;

  std::size_t bound() const { return bound_; }
  std::size_t held() const { return held_; }

 private:
  friend class BodyHold;
  const std::size_t bound_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> holds_{0};  // alive, whatever they hold
};

// What one request body holds of its share, until its message has been
// parsed; the hold ends with this object, whatever path the request takes.
class BodyHold {
 public:
  explicit BodyHold(BodyShare& share);
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;
  ~BodyHold();

  // Holds `bytes` in all; false, holding what it held, when the share has no
  // room for the growth.
  bool hold(std::size_t bytes);
  // The body has arrived whole.
  void read_whole() {}
  void release() { hold(0); }
  bool ended() const { return false; }

 private:
  BodyShare& share_;
  std::size_t held_ = 0;
};

// The service's shares.
struct BodyBudget {
  BodyShare mcp;
  BodyShare large;
  BodyShare small;
};

}  // namespace velmora_mcp::web

#pragma once
// The bound on request bytes held in memory, all connections together, in
// shares: /mcp bodies (their sender's bearer was checked from the head) and
// the others, large and small apart. Bytes count as they arrive, never an
// announced length, and only until the body's message has been parsed.
// A share with no room for new bytes makes room by ending the body that has
// gone longest without a new byte, never one already read: a body still
// arriving outlives one that stalled. In the /mcp share one user's bodies
// hold at most a part, past which that user's own bodies are what is ended.
// What a request holds once its body has arrived is charged elsewhere in
// the ledger (ledger.hpp): it cannot be ended to make room, and two users'
// calls would otherwise leave no room for a third user's upload. No I/O
// here: an ended body's reader is told through the callback its hold was
// given.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>

namespace velmora_mcp::web {

class BodyHold;

class BodyShare {
 public:
  using Owner = std::optional<std::int64_t>;

  // One owner's bodies hold at most `per_owner` bytes (0: no such part;
  // bodies without an owner have none either).
  explicit BodyShare(std::size_t bound, std::size_t per_owner = 0);
  // A hold that outlives its share would release into freed memory: that is
  // a broken invariant of the server's order of destruction, and ends the
  // process.
  ~BodyShare();
  BodyShare(const BodyShare&) = delete;
  BodyShare& operator=(const BodyShare&) = delete;

  std::size_t bound() const { return bound_; }
  // Bytes of bodies being received.
  std::size_t held() const;

 private:
  friend class BodyHold;
  // Ends `hold` to make room: its bytes return to the share now.
  void end(BodyHold& hold);

  const std::size_t bound_;
  const std::size_t per_owner_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;
  std::size_t holds_ = 0;  // alive, whatever they hold
  // Bodies whose bytes are arriving, by their last new byte: the one that
  // has gone longest without one first; all of them, and each owner's
  // apart. A body moves to the back as its bytes arrive.
  std::list<BodyHold*> unfinished_;
  struct OwnerPart {
    std::size_t held = 0;
    std::list<BodyHold*> unfinished;
  };
  std::map<std::int64_t, OwnerPart> owners_;
};

// What one request body holds of its share, until its message has been
// parsed; the hold ends with this object, whatever path the request takes.
class BodyHold {
 public:
  // `ended` is called when the share ends this body to make room for
  // another: it only schedules the end of the body's reading (it runs under
  // the share's lock, on whichever thread needed the room).
  BodyHold(BodyShare& share, std::optional<std::int64_t> owner = std::nullopt,
           std::function<void()> ended = {});
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;
  ~BodyHold();

  // Holds `bytes` in all. False when the body has been ended, now or
  // before, to make room: it holds nothing any more.
  bool hold(std::size_t bytes);
  // The body has arrived whole: it is no longer ended to make room.
  void read_whole();
  void release();
  bool ended() const;

 private:
  friend class BodyShare;
  void leave_unfinished();

  BodyShare& share_;
  const std::optional<std::int64_t> owner_;
  std::function<void()> on_end_;
  // Guarded by the share's mutex.
  std::size_t held_ = 0;
  bool ended_ = false;
  bool unfinished_ = false;
  std::list<BodyHold*>::iterator in_share_;
  std::list<BodyHold*>::iterator in_owner_;
};

}  // namespace velmora_mcp::web

#pragma once
// The open connections of the HTTP service and their cap. Every open
// connection is in one of two orders: the quiet ones, which wait for their
// client (between requests, inside a head or a body, or with a request that
// waits in a queue for its turn), the one quiet longest first; and those
// whose answer is being made or sent, which the cap never closes. At the
// cap the quietest is chosen to make room: the front of a list, never a
// scan. No I/O here: the caller closes what the table chooses.

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace velmora_mcp::web {

// A connection's place in the table; a member of the connection.
struct TablePlace {
  // Chosen at the cap to make room: it ends without lingering, whatever its
  // client sends from then on. Read on the connection's strand.
  std::atomic<bool> evicted{false};

 private:
  template <class T>
  friend class ConnectionTable;
  std::list<void*>::iterator it;
  bool quiet = false;
  bool open = false;
};

// `T` has a member `TablePlace place`.
template <class T>
class ConnectionTable {
 public:
  explicit ConnectionTable(std::size_t cap) : cap_(cap) {}

  std::size_t cap() const { return cap_; }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return open_.size();
  }

  struct Admission {
    bool admitted = false;
    // The quietest connection, chosen to make room: the caller closes it.
    std::shared_ptr<T> to_close;
  };
  // Adds `conn` among the quiet ones when there is room, or when room is
  // made by choosing the quietest connection; refused when every connection
  // at the cap is answering.
  Admission admit(const std::shared_ptr<T>& conn) {
    Admission admission;
    std::lock_guard lock(mutex_);
    if (open_.size() >= cap_) {
      if (quiet_.empty()) return admission;
      T* chosen = static_cast<T*>(quiet_.front());
      // Chosen for good: it ends whatever it sends from now on, and the
      // next admission picks another.
      answering_.splice(answering_.end(), quiet_, quiet_.begin());
      chosen->place.quiet = false;
      chosen->place.evicted = true;
      admission.to_close = *open_.find(chosen);
    }
    open_.insert(conn);
    conn->place.it = quiet_.insert(quiet_.end(), conn.get());
    conn->place.quiet = true;
    conn->place.open = true;
    admission.admitted = true;
    return admission;
  }

  // The connection waits for its client again (or its request waits in a
  // queue): it goes last among the quiet ones. One chosen to make room
  // stays chosen: taking the choice back would leave the newcomer and it
  // both open, one past the cap.
  void heard(T& conn) { move(conn, true); }
  // Its answer is being made: the cap leaves it until it waits again.
  void answering(T& conn) { move(conn, false); }

  // A request that waited in a queue gets its turn: its connection is
  // answering from now on. False when the connection was chosen to make
  // room, or has closed, meanwhile: the request is dropped.
  bool take_turn(T& conn) {
    std::lock_guard lock(mutex_);
    if (!conn.place.open || conn.place.evicted) return false;
    place(conn, false);
    return true;
  }

  // Takes the connection out; true when the table is empty then.
  bool remove(const std::shared_ptr<T>& conn) {
    std::lock_guard lock(mutex_);
    if (conn->place.open) {
      (conn->place.quiet ? quiet_ : answering_).erase(conn->place.it);
      conn->place.open = false;
      open_.erase(conn);
    }
    return open_.empty();
  }

  bool empty() const {
    std::lock_guard lock(mutex_);
    return open_.empty();
  }
  std::vector<std::shared_ptr<T>> snapshot() const {
    std::lock_guard lock(mutex_);
    return {open_.begin(), open_.end()};
  }
  // Lets go of every connection (at the end of the service, when no
  // connection runs any more).
  void clear() {
    std::lock_guard lock(mutex_);
    for (const auto& conn : open_) conn->place.open = false;
    quiet_.clear();
    answering_.clear();
    open_.clear();
  }

 private:
  struct ByAddress {
    using is_transparent = void;
    bool operator()(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b) const { return a < b; }
    bool operator()(const std::shared_ptr<T>& a, const T* b) const { return a.get() < b; }
    bool operator()(const T* a, const std::shared_ptr<T>& b) const { return a < b.get(); }
  };

  void move(T& conn, bool quiet) {
    std::lock_guard lock(mutex_);
    if (conn.place.open && !conn.place.evicted) place(conn, quiet);
  }
  void place(T& conn, bool quiet) {
    auto& from = conn.place.quiet ? quiet_ : answering_;
    auto& to = quiet ? quiet_ : answering_;
    to.splice(to.end(), from, conn.place.it);
    conn.place.quiet = quiet;
  }

  const std::size_t cap_;
  mutable std::mutex mutex_;
  std::set<std::shared_ptr<T>, ByAddress> open_;
  std::list<void*> quiet_;
  std::list<void*> answering_;
};

}  // namespace velmora_mcp::web

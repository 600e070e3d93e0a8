#pragma once
// The open connections of the HTTP service and their cap. Every open
// connection is in one of two orders: the quiet ones, which wait for their
// client (between requests, inside a head or a body, or with a request that
// waits in a queue for its turn), the one quiet longest first; and those
// whose answer is being made or sent, which the cap never closes. At the
// cap the quietest is chosen to make room: the front of a list, never a
// scan.
//
// What request heads hold (the bytes read of a head, and the parser's copy
// of it until its request ends) counts here too, all heads together as one
// charge on the ledger's part of work without a signed-in owner: whose a
// head is cannot be told before it has been read. When a head has no room
// to grow, the quiet connection whose head holds bytes and that has gone
// longest without one is chosen to make room, and so on until there is
// room: the front of a second list, in the same order, never a scan. No
// I/O here: the caller closes what the table chooses.

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "velmora_mcp/web/server/ledger.hpp"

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
  // What its head holds, and its place among the quiet heads holding
  // bytes (while `head > 0` and it is quiet).
  std::size_t head = 0;
  std::list<void*>::iterator in_heads;
  bool holding = false;
};

// `T` has a member `TablePlace place`.
template <class T>
class ConnectionTable {
 public:
  // Heads count on `ledger`'s part of work without an owner; without a
  // ledger they are only tallied.
  explicit ConnectionTable(std::size_t cap, Ledger* ledger = nullptr) : cap_(cap), ledger_(ledger) {}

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
      admission.to_close = choose(*static_cast<T*>(quiet_.front()));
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

  struct HeadRoom {
    bool granted = false;
    // The connections chosen to make room: the caller closes them.
    std::vector<std::shared_ptr<T>> to_close;
  };
  // `conn`'s head holds `bytes` in all from now on. Less is always granted.
  // More, when the ledger has no room for it, is made room for by choosing
  // the quiet connections whose heads hold bytes, the one that has gone
  // longest without a byte first (never `conn` itself), until there is
  // room; refused, holding what it held, when choosing all of them would
  // not do, or when `conn` was chosen itself or has been taken out. A head
  // that grows has just heard from its client: it goes last among the
  // quiet ones.
  HeadRoom hold_head(T& conn, std::size_t bytes) {
    HeadRoom room;
    std::lock_guard lock(mutex_);
    TablePlace& own = conn.place;
    if (!own.open || own.evicted) {
      room.granted = bytes <= own.head;
      return room;
    }
    if (bytes <= own.head) {
      heads_total_ -= own.head - bytes;
      if (own.holding) holding_bytes_ -= own.head - bytes;
      own.head = bytes;
      count_heads(heads_total_);
      if (bytes == 0) leave_heads(conn);
      room.granted = true;
      return room;
    }
    const std::size_t more = bytes - own.head;
    if (!count_heads(heads_total_ + more)) {
      // Nobody is chosen when choosing every head that may be chosen would
      // not do.
      const std::size_t others = holding_bytes_ - (own.holding ? own.head : 0);
      if (more > others && ledger_->charge(std::nullopt, more - others) == std::nullopt) return room;
      do {
        T* quietest = front_of_heads(conn);
        if (quietest == nullptr) return room;
        room.to_close.push_back(choose(*quietest));
      } while (!count_heads(heads_total_ + more));
    }
    heads_total_ += more;
    if (own.holding) holding_bytes_ += more;
    own.head = bytes;
    if (own.quiet) place(conn, true);
    room.granted = true;
    return room;
  }
  // What every head holds now, all together.
  std::size_t heads() const {
    std::lock_guard lock(mutex_);
    return heads_total_;
  }

  // Takes the connection out, with what its head holds; true when the
  // table is empty then.
  bool remove(const std::shared_ptr<T>& conn) {
    std::lock_guard lock(mutex_);
    if (conn->place.open) {
      (conn->place.quiet ? quiet_ : answering_).erase(conn->place.it);
      conn->place.open = false;
      open_.erase(conn);
    }
    give_back_head(*conn);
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
    for (const auto& conn : open_) {
      conn->place.open = false;
      conn->place.holding = false;
      conn->place.head = 0;
    }
    quiet_.clear();
    answering_.clear();
    heads_.clear();
    open_.clear();
    heads_total_ = 0;
    holding_bytes_ = 0;
    charge_.reset();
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
  // Moves the connection last among the quiet ones, or among the
  // answering ones; among the quiet heads holding bytes too, or out of them.
  void place(T& conn, bool quiet) {
    auto& from = conn.place.quiet ? quiet_ : answering_;
    auto& to = quiet ? quiet_ : answering_;
    to.splice(to.end(), from, conn.place.it);
    conn.place.quiet = quiet;
    if (!quiet || conn.place.head == 0) {
      leave_heads(conn);
    } else if (conn.place.holding) {
      heads_.splice(heads_.end(), heads_, conn.place.in_heads);
    } else {
      conn.place.in_heads = heads_.insert(heads_.end(), &conn);
      conn.place.holding = true;
      holding_bytes_ += conn.place.head;
    }
  }
  void leave_heads(T& conn) {
    if (!conn.place.holding) return;
    heads_.erase(conn.place.in_heads);
    conn.place.holding = false;
    holding_bytes_ -= conn.place.head;
  }
  // What the connection's head holds goes back.
  void give_back_head(T& conn) {
    leave_heads(conn);
    heads_total_ -= conn.place.head;
    conn.place.head = 0;
    count_heads(heads_total_);
  }
  // Chooses a quiet connection to make room, for good: it ends whatever
  // it sends from now on, the next choice picks another, and what its head
  // holds goes back now (its memory a moment later, as it ends).
  std::shared_ptr<T> choose(T& chosen) {
    answering_.splice(answering_.end(), quiet_, chosen.place.it);
    chosen.place.quiet = false;
    chosen.place.evicted = true;
    give_back_head(chosen);
    return *open_.find(&chosen);
  }
  // The quiet head holding bytes that has gone longest without one, but
  // `asking`.
  T* front_of_heads(const T& asking) const {
    for (void* conn : heads_) {
      if (conn != &asking) return static_cast<T*>(conn);
    }
    return nullptr;
  }
  // Charges `total` for all heads together; false when the ledger has no
  // room for it.
  bool count_heads(std::size_t total) {
    if (ledger_ == nullptr) return true;
    if (total == 0) {
      charge_.reset();
      return true;
    }
    if (charge_) return charge_->resize(total);
    charge_ = ledger_->charge(std::nullopt, total);
    return charge_.has_value();
  }

  const std::size_t cap_;
  Ledger* const ledger_;
  mutable std::mutex mutex_;
  std::set<std::shared_ptr<T>, ByAddress> open_;
  std::list<void*> quiet_;
  std::list<void*> answering_;
  // The quiet connections whose heads hold bytes, in the order of `quiet_`.
  std::list<void*> heads_;
  std::size_t heads_total_ = 0;
  std::size_t holding_bytes_ = 0;  // what those in `heads_` hold

  std::optional<Charge> charge_;
};

}  // namespace velmora_mcp::web

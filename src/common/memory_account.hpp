#pragma once
// Memory counted where it is taken. A thread that works for someone names
// the account it works for (`WorkingFor`); every allocation made through
// the global operator new meanwhile is counted against that account, and
// every deallocation meanwhile counts back, whoever allocated the block.
// Counting goes in batches: each thread keeps a slack of at most
// `kSlackBytes` taken or given back that it has not told its account yet,
// so that an account's lock is taken once per batch, not per allocation.
//
// Counting is everywhere; refusing is not: an allocation may be refused
// only inside a `MayRefuse` scope, where the account's refusal makes it
// throw `LimitExceeded`, a std::bad_alloc, and the work in hand fails,
// never the process and never another account's work. Which places those
// are, and the rules of the service's accounts, are written once, in
// docs/architecture.md ("Memory").
//
// Threads with no account (the command-line client, the stdio server, the
// service's own housekeeping) pay one thread-local read per allocation.
//
// The account is a thread's, not a coroutine's: a `WorkingFor` never spans
// a co_await, or the work resumed on that thread meanwhile would be counted
// against it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <optional>
#include <string_view>

#include "common/log.hpp"

namespace velmora::memory {

// The most a thread takes or gives back before it tells its account.
inline constexpr std::size_t kSlackBytes = 32 * 1024;

// An account's answer to more bytes, and a refusal's reason.
enum class Taken {
  granted,
  // No room now: the work fails as if it had not started, and may be
  // tried again.
  no_room,
  // What the work holds itself could never fit: no wait makes room.
  too_large,
  // The work's client has gone: no one waits for what room would bring.
  client_gone,
  // The service stops: no room will come.
  stopping,
};

// How a refusal is told, one row per reason, so that the words of one
// reason never drift apart between the places that tell it: the
// exception's text; the service's log line (its key among repeated lines,
// its level and its text: the exact reason); the error of a JSON-RPC call
// refused while nothing it did may have changed anything (code and text),
// and once something may have, the reason's words in the error that says
// what the tracker answered the call's changes, after "the call was carried
// out, but ", "the tracker refused the change with HTTP 403, but " and the
// like (the service words that answer from what the call changed, not from
// this table); and the answer to an HTTP request refused before its work
// ran (status, and text: empty for the route's own busy words).
// Plain values: the service maps them onto its own types.
struct RefusalWords {
  Taken why;
  std::string_view what;
  velmora::log::RepeatKey log_key;
  velmora::log::Level log_level;
  std::string_view log_text;
  int call_code;
  std::string_view call_text;
  std::string_view call_text_after_change;
  int http_status;
  std::string_view http_text;
};

inline constexpr RefusalWords kRefusalWords[] = {
    // A wait for room may help: the client is told to come back, with the
    // code of a busy server, as when its queue of calls is full, but in words
    // of its own: no queue was full.
    {Taken::no_room, "no memory left for this work now", "memory refused: no room", velmora::log::Level::warn,
     "request memory refused: no room now, the call may be tried again", -32000,
     "the server is short of memory for this call; try again later", "its result is too large to send", 503,
     "The server is short of memory for this request; retry later"},
    {Taken::too_large, "the work's result is too large for the memory it may hold",
     "memory refused: never fits", velmora::log::Level::warn,
     "request memory refused: the request could never fit in its part", -32603,
     "the call needs more memory than one user's calls may hold; nothing was created or changed",
     "its result is too large to send", 413,
     "The message needs more memory to read than one user's requests may hold"},
    // No one reads its answer: it tells the log, and whatever records the
    // answer, why the call ended.
    {Taken::client_gone, "the work's client has gone", "memory refused: client gone",
     velmora::log::Level::info, "request memory refused: its client has gone", -32603,
     "the call's client has gone; nothing was created or changed",
     "its client has gone before its result was sent", 503, ""},
    {Taken::stopping, "the service is stopping", "memory refused: stopping", velmora::log::Level::info,
     "request memory refused: the service is stopping", -32603,
     "server is shutting down; nothing was created or changed",
     "the server is shutting down before its result could be sent", 503, "The server is shutting down"},
};

// The words of the refusal `why`; a take granted, asked anyway, is told as
// no room.
constexpr const RefusalWords& refusal_words(Taken why) noexcept {
  for (const RefusalWords& words : kRefusalWords) {
    if (words.why == why) return words;
  }
  return kRefusalWords[0];
}

// What allocations are counted against. Implementations are thread-safe:
// any thread working for the account calls them. They are called with the
// calling thread's counting paused, so they may allocate.
class Account {
 public:
  // `bytes` more for this account. `may_refuse` is false when the bytes
  // were taken already and are told late (a thread's slack settled when
  // its work ends): they are then counted whatever the answer.
  // May wait for room before answering.
  virtual Taken take(std::size_t bytes, bool may_refuse) = 0;
  // `bytes` given back. A thread may free blocks another account took:
  // an account never counts below nothing.
  virtual void give_back(std::size_t bytes) noexcept = 0;
  // A request has been sent for the work, a read among them: its server
  // has done work for it that a refusal from now on would throw away.
  virtual void sent() noexcept {}
  // The work may have had an effect outside this process (a request that
  // can change something, not a read, has been sent for it): from now on
  // it must not fail as if it had not run.
  virtual void committed() noexcept {}
  // The same, asked just before such a request goes out: false when the
  // work may change nothing any more (its client has been told that
  // nothing was created or changed), and the request is then not sent.
  virtual bool commit() noexcept {
    committed();
    return true;
  }
  // Such a request has its answer's status (`status`, its status line
  // read, before any byte of its body): from now on the server has said
  // whether the change was made (a success), refused (a client error), or
  // failed after it may have acted (a server error); a redirect, which a
  // change never follows, says neither. A read's status says nothing of
  // the work's changes and is not told.
  virtual void change_answered(int status) noexcept { (void)status; }
  // What the account answers a take it has no room for: a refusal drill
  // (below) asks it instead of `take`. An account that never refuses its
  // work grants.
  virtual Taken refuse() noexcept { return Taken::no_room; }

 protected:
  Account() = default;
  ~Account() = default;
  Account(const Account&) noexcept {}
  Account& operator=(const Account&) noexcept { return *this; }

 private:
  friend class Drill;
  // The allocations that could have been refused while a drill ran.
  std::atomic<std::uint64_t> asked_{0};
};

// Thrown by the global operator new when the current account refuses.
class LimitExceeded : public std::bad_alloc {
 public:
  explicit LimitExceeded(Taken why) noexcept : why_(why) {}
  const char* what() const noexcept override;
  Taken why() const noexcept { return why_; }

 private:
  Taken why_;
};

// The current thread works for `account` while this lives (null: for no
// one, counting paused). Nests: the account before is current again after,
// with its own slack untouched. On the way out the slack is settled.
class WorkingFor {
 public:
  explicit WorkingFor(Account* account) noexcept;
  ~WorkingFor();
  WorkingFor(const WorkingFor&) = delete;
  WorkingFor& operator=(const WorkingFor&) = delete;

 private:
  Account* previous_;
  std::int64_t previous_slack_;
  int previous_may_refuse_;
  int previous_place_;
};

// The places written to take a refusal, so that a drill aims at one by a
// name the compiler knows, and a test can drill every one of them.
enum class Place : std::uint8_t {
  mcp_message,          // parsing an MCP message
  tool_arguments,       // reading a tool call's arguments
  tracker_url_value,    // percent-encoding a value into a path
  tracker_url,          // building a request's URL
  tracker_request,      // encoding a request body
  tracker_answer,       // receiving the tracker's answer
  tracker_record,       // decoding it
  paged_rows,           // the rows of a list read page by page
  tool_result,          // a tool's result as a tree
  tool_text,            // a tool's result as text
  answer_text,          // building an answer's text
  form,                 // reading a form
  form_body,            // reading a form's body
  client_registration,  // reading a client's registration
};

// A place's name, for logs and drills.
constexpr std::string_view place_name(Place place) noexcept {
  switch (place) {
    case Place::mcp_message:
      return "mcp message";
    case Place::tool_arguments:
      return "tool arguments";
    case Place::tracker_url_value:
      return "tracker url value";
    case Place::tracker_url:
      return "tracker url";
    case Place::tracker_request:
      return "tracker request";
    case Place::tracker_answer:
      return "tracker answer";
    case Place::tracker_record:
      return "tracker record";
    case Place::paged_rows:
      return "paged rows";
    case Place::tool_result:
      return "tool result";
    case Place::tool_text:
      return "tool text";
    case Place::answer_text:
      return "answer text";
    case Place::form:
      return "form";
    case Place::form_body:
      return "form body";
    case Place::client_registration:
      return "client registration";
  }
  return {};
}

// Every place, in the enumeration's order.
inline constexpr Place kPlaces[] = {
    Place::mcp_message,     Place::tool_arguments,      Place::tracker_url_value, Place::tracker_url,
    Place::tracker_request, Place::tracker_answer,      Place::tracker_record,    Place::paged_rows,
    Place::tool_result,     Place::tool_text,           Place::answer_text,       Place::form,
    Place::form_body,       Place::client_registration,
};

namespace detail {
constexpr bool every_place_listed() noexcept {
  for (std::size_t i = 0; i < std::size(kPlaces); ++i) {
    if (static_cast<std::size_t>(kPlaces[i]) != i || place_name(kPlaces[i]).empty()) return false;
  }
  // A place added after the last listed has a name (the switch above
  // cannot leave it out) and no row.
  return place_name(static_cast<Place>(std::size(kPlaces))).empty();
}
}  // namespace detail
static_assert(detail::every_place_listed(), "list every place in kPlaces, in order");

// While this lives, an allocation of the current thread may be refused by
// its account: the place is written to take a `LimitExceeded` and leaves
// nothing half done when one comes. Keep it narrow: what the place builds
// is destroyed outside it (a JSON tree's destructor allocates, and may not
// throw). A `NoRefusal` inside it wins; a `WorkingFor` inside it starts
// without it. Nests. `place` names the place, so that a drill can aim at
// it; a scope without one keeps the place of the one it is in.
class MayRefuse {
 public:
  MayRefuse() noexcept;
  explicit MayRefuse(Place place) noexcept;
  ~MayRefuse();
  MayRefuse(const MayRefuse&) = delete;
  MayRefuse& operator=(const MayRefuse&) = delete;

 private:
  int previous_place_;
};

// While this lives, what the current thread takes is never refused, even
// inside a `MayRefuse` scope: for a step that may not fail there. The same
// holds, without one, while an exception unwinds the stack. Nests.
class NoRefusal {
 public:
  NoRefusal() noexcept;
  ~NoRefusal();
  NoRefusal(const NoRefusal&) = delete;
  NoRefusal& operator=(const NoRefusal&) = delete;
};

// A block of `size` bytes holding what `block` held (null: a new block), as
// C's realloc makes it: a block the allocator maps apart (a large one)
// grows where it lies or is moved by remapping its pages, so that a buffer
// grown so never holds its old and new copies at once. Counted against the
// current account by its usable size, and refused as the global operator
// new refuses (LimitExceeded) before the block changes: after a throw,
// `block` is as it was. Give it back with `release`, never with operator
// delete.
void* reallocate(void* block, std::size_t size);
void release(void* block) noexcept;

// The account the current thread works for; null when none.
Account* current_account() noexcept;

// How long the current thread has spent, in all, asking its accounts for
// room (an account may wait for room before it answers). Work that keeps a
// clock of its own, such as a request's time limit, leaves these waits out
// by reading it before and after.
std::chrono::steady_clock::duration time_waited() noexcept;

// Tells the current account, if any, that a request has been sent for its
// work (see `Account::sent`).
void note_sent() noexcept;

// Tells the current account, if any, that its work may have had an effect
// outside this process (see `Account::commit`): false when the account
// forbids it, and the request that would have had it must not be sent.
bool note_committed() noexcept;

// Tells the current account, if any, the status of the answer to the
// change it sent last (see `Account::change_answered`).
void note_change_answered(int status) noexcept;

// A refusal drill, for tests that show that work takes a refusal at every
// place it may get one, as SQLite fails its Nth allocation: while one is
// set, every allocation that may be refused asks its account at once, and
// each account refuses its `nth` such request (counting from 1), or each
// with `probability` (drawn from `seed` and the request's number), with
// `Account::refuse`. A drill aimed at a `place` asks, counts and refuses
// only there: elsewhere allocations go as without a drill, so that a test
// can tell that a place still takes its refusal. Process-wide; set one
// drill at a time.
struct DrillPlan {
  std::uint64_t nth = 0;
  double probability = 0;
  std::uint64_t seed = 0;
  std::optional<Place> place = std::nullopt;
};

class Drill {
 public:
  explicit Drill(const DrillPlan& plan) noexcept;
  // Ends the drill.
  ~Drill();
  Drill(const Drill&) = delete;
  Drill& operator=(const Drill&) = delete;

  // The refusals it has made so far, all accounts together.
  std::uint64_t refusals() const noexcept;

  // For the allocator: whether `account`'s next refusable request is to be
  // refused; false when no drill runs.
  static bool refuses_next(Account& account) noexcept;
  // Whether a drill runs, aimed at the place numbered `place` (as
  // `Place`; negative outside any named place) or at every place.
  static bool running(int place) noexcept;
  // Counts a refusal made.
  static void refused() noexcept;
};

}  // namespace velmora::memory

#pragma once
// What a tool call has created or changed in the tracker, and how the
// service learns it. A call whose result cannot be sent (the service
// stopping, no room for its text, a result too large) is answered with an
// error that names what the call made, so that its caller does not make it
// twice, and never says that nothing was made while the tracker said that
// something was.
//
// The road, from the tool to that error:
// 1. the tool's body notes what it is about to create or change before it
//    sends the change (`ToolContext::noted`, `noting`: `note`, `note_coming`);
// 2. the HTTP layer, just before a request that can change the tracker goes
//    out, calls `velmora::memory::note_committed`, and with the status line
//    of its answer `velmora::memory::note_change_answered`
//    (velmora_client/http.cpp); both reach the account the thread works
//    for, the request's memory (`web::RequestMemory::commit`,
//    `change_answered`), opened with the call's `Changes`
//    (`web::Ledger::open`), which tells it (`mark_sent`, `answered`);
// 3. a call that fails quoting the tracker's answer leaves its error here
//    (`VelmoraMcpServer::run_tool`: `failed_with`);
// 4. the error that takes the place of the call's result reads `standing`
//    (web/server/request_memory.cpp, `changed_call_text`).
// Over stdio no one asks: the call has no `Changes`, and its thread works
// for no account.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora_mcp::tools {

// What the status of the tracker's answer to a change request says of the
// change.
enum class ChangeAnswer {
  // No status yet: it may have been made.
  none,
  // 2xx: made.
  success,
  // 4xx: not made.
  refused,
  // 5xx: it may have been made (a gateway can fail after the tracker acted).
  failed,
  // Any other status, such as a redirect the client does not follow:
  // neither made nor refused, so it may have been made.
  answered,
};

// The answer of `status`; 0: none yet.
ChangeAnswer change_answer(int status) noexcept;

// What one call has noted, and what the tracker has said of the change
// requests sent for it. A note ("article DEMO-A-7") is made before the
// request that makes its change goes out, and goes with every change
// request the call sends after it (the change sent again, a field's type
// found), until a note made after one of them starts a new change: a call
// of several changes names only what its successful changes made, never
// what it meant to make before it failed. A note is made as soon as one of
// its requests is answered with a success; it is refused only when every one
// of them is answered with a client error; otherwise (a server error, a
// status that is neither, no status yet) it may have been made.
class Changes {
 public:
  // Notes that the call creates or changes `what` (a kind and an id).
  void note(std::string what);
  // A change about to be made whose id is not known yet ("article
  // \"Runbook\" in project DEMO"): named like the others until `note`
  // replaces it, keeping what its requests were answered, so that a call
  // whose result never comes back (the tracker's echo too large to read)
  // still names what it made.
  void note_coming(std::string what);
  // A request that can change the tracker is going out for the call: it goes
  // with the notes of the change under way. Allocates nothing.
  void mark_sent() noexcept;
  // The tracker answered the request sent last with `status` (its body may
  // not be read yet); told once per request. Allocates nothing.
  void answered(int status) noexcept;
  // The call failed with `text`, its error quoting the tracker's answer of
  // `status`: kept when `status` is that of the answer to the change request
  // sent last, so that an error that takes the place of the call's own still
  // shows what the tracker said. The status is all that ties the two: a
  // change answered with an error fails the call with that answer (a change
  // sent again, with its retry's, the request sent last), and a read after a
  // change fails the call only once the change was made, whose success no
  // error quotes.
  void failed_with(int status, std::string text);

  // Everything noted, in order.
  std::vector<std::string> noted() const;
  // The notes a change request went out with.
  std::vector<std::string> sent() const;

  // What the tracker has said of the call's changes so far.
  struct Standing {
    // Change requests sent.
    std::size_t requests = 0;
    // The answer to the last one, and its status (0: none yet).
    ChangeAnswer last = ChangeAnswer::none;
    int last_status = 0;
    // Whether every one of them was answered with a client error.
    bool all_refused = false;
    // The notes made, and those that may have been made, in order.
    std::vector<std::string> made;
    std::vector<std::string> maybe;
    // The call's error quoting the tracker's answer to the last change
    // request, when the call failed with it.
    std::optional<std::string> tracker_text;
  };
  Standing standing() const;

 private:
  struct Note {
    std::string what;
    // Change requests that went with it, and of them those answered with a
    // client error.
    std::size_t requests = 0;
    std::size_t refused = 0;
    bool succeeded = false;
  };
  void add(std::string what);

  mutable std::mutex mutex_;
  std::vector<Note> notes_;
  // The first note of the change under way: a change request sent goes with
  // the notes from here on.
  std::size_t change_start_ = 0;
  // The note `note` replaces, if any.
  std::optional<std::size_t> coming_;
  // The notes the request sent last went with: [last_start_, last_end_).
  std::size_t last_start_ = 0;
  std::size_t last_end_ = 0;
  std::size_t requests_ = 0;
  int last_status_ = 0;
  bool last_answered_ = false;
  // Change requests answered with a client error.
  std::size_t refused_ = 0;
  std::optional<std::string> tracker_text_;
};

}  // namespace velmora_mcp::tools

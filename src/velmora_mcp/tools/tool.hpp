#pragma once
// A tool is a table row: name, description, argument record, body. The rows
// live in the tool modules (issues, comments, work_items, projects, articles,
// agile, users); the catalogue only collects them. `make_tool` derives the
// rest of the row from the argument record: its input schema, its reader and
// its log summary.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora_mcp/tools/args.hpp"

namespace velmora_client::client {
class Client;
}

namespace velmora_mcp::tools {

using ClientHandle = std::shared_ptr<velmora_client::client::Client>;

// What a call has created or changed in the tracker, as its body notes it
// ("article DEMO-A-7"): a call whose result cannot be sent is answered
// with an error that names them, so that the caller does not do it twice.
// A note is made before the request that makes the change goes out, and
// goes with the first request that can change the tracker sent after it:
// the error names only those, never what the call meant to make before it
// failed. What the tracker answered each such request says whether its
// notes were made: a success made them, a client error (4xx) refused
// them, and a server error, or no answer yet, may have made them.
class Changes {
 public:
  void note(std::string what) {
    std::lock_guard lock(mutex_);
    // The id of what the note coming announced: it went with the request
    // the note coming went with.
    Note made{std::move(what), 0, 0};
    if (coming_) {
      made.request = coming_->request;
      made.status = coming_->status;
    }
    coming_.reset();
    noted_.push_back(std::move(made));
  }
  // A change about to be made whose id is not known yet ("article
  // \"Runbook\" in project DEMO"): named like the others until `note`
  // replaces it, so that a call whose result never comes back (the
  // tracker's echo too large to read) still names what it made.
  void note_coming(std::string what) {
    std::lock_guard lock(mutex_);
    coming_ = Note{std::move(what), 0, 0};
  }
  // A request that can change the tracker is going out for the call: what
  // it has noted since the last one goes with it. Allocates nothing.
  void mark_sent() noexcept {
    std::lock_guard lock(mutex_);
    ++requests_;
    last_status_ = 0;
    tracker_text_.reset();
    for (auto& note : noted_) {
      if (note.request == 0) note.request = requests_;
    }
    if (coming_ && coming_->request == 0) coming_->request = requests_;
  }
  // The tracker answered the change sent last with `status` (its body may
  // not be read yet). Allocates nothing.
  void answered(int status) noexcept {
    std::lock_guard lock(mutex_);
    if (requests_ == 0) return;
    last_status_ = status;
    for (auto& note : noted_) {
      if (note.request == requests_) note.status = status;
    }
    if (coming_ && coming_->request == requests_) coming_->status = status;
  }
  // The call failed with `text`, its error quoting the tracker's answer of
  // `status` to one of its requests: kept when that answers the change sent
  // last, so that an error that takes the place of the call's own still
  // shows what the tracker said.
  void failed_with(int status, std::string text) {
    std::lock_guard lock(mutex_);
    if (requests_ != 0 && status == last_status_) tracker_text_ = std::move(text);
  }
  // Everything noted, the note coming last.
  std::vector<std::string> noted() const { return listed(false); }
  // What the call may have made: the notes a change request went out
  // after.
  std::vector<std::string> made() const { return listed(true); }

  // What the tracker has said of the call's changes so far.
  struct Standing {
    // Requests that can change the tracker sent.
    std::size_t sent = 0;
    // The status of the last one's answer; 0 while none has come.
    int last_status = 0;
    // What went with a change answered with a success.
    std::vector<std::string> made;
    // What went with a change whose answer has not come, or came with
    // neither a success nor a client error.
    std::vector<std::string> maybe;
    // The call's error quoting the tracker's answer to the last change,
    // when the call failed with it.
    std::optional<std::string> tracker_text;
  };
  Standing standing() const {
    std::lock_guard lock(mutex_);
    Standing standing;
    standing.sent = requests_;
    standing.last_status = last_status_;
    standing.tracker_text = tracker_text_;
    auto add = [&](const Note& note) {
      if (note.request == 0 || (note.status >= 400 && note.status <= 499)) return;
      (note.status >= 200 && note.status <= 299 ? standing.made : standing.maybe).push_back(note.what);
    };
    for (const auto& note : noted_) add(note);
    if (coming_) add(*coming_);
    return standing;
  }

 private:
  struct Note {
    std::string what;
    // The change request it went with, counting from 1; 0: none yet.
    std::size_t request = 0;
    // The status of that request's answer; 0: none yet.
    int status = 0;
  };
  std::vector<std::string> listed(bool only_sent) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> all;
    for (const auto& note : noted_) {
      if (note.request != 0 || !only_sent) all.push_back(note.what);
    }
    if (coming_ && (coming_->request != 0 || !only_sent)) all.push_back(coming_->what);
    return all;
  }

  mutable std::mutex mutex_;
  std::vector<Note> noted_;
  std::optional<Note> coming_;
  std::size_t requests_ = 0;
  int last_status_ = 0;
  std::optional<std::string> tracker_text_;
};

// What a tool body gets besides its arguments.
struct ToolContext {
  // The tracker client of this call: the session's one client over stdio, a
  // client for the authenticated user in the HTTP service.
  ClientHandle client;
  // Whether the tool may read or write files of the machine it runs on. False
  // in the HTTP service: a remote caller may not make the server read its own
  // files (`file_path` uploads are refused there).
  bool local_files_allowed = true;
  // Where the call notes what it created or changed; null when no one asks.
  std::shared_ptr<Changes> changes;

  // Notes that the call created or changed `what` (a kind and an id).
  // A change to a known id is noted before its request goes out: only
  // what was noted before a change was sent counts as made.
  void noted(std::string what) const {
    if (changes) changes->note(std::move(what));
  }
  // Notes a change about to be made whose id comes with the tracker's
  // answer; `noted` with the id replaces it.
  void noting(std::string what) const {
    if (changes) changes->note_coming(std::move(what));
  }
};

// A body renders its answer with util::json and returns the text. It fails by
// throwing: error::ToolError for a specific MCP error (invalid_params for its
// own argument checks), any other exception becomes internal_error of it.
template <class A>
using Body = std::string (*)(const ToolContext&, A);

// A call whose arguments have been read: the summary for the log and the
// body bound to the record.
struct PreparedCall {
  std::string summary;
  std::function<std::string(const ToolContext&)> run;
};

struct Tool {
  std::string_view name;
  std::string_view description;
  std::shared_ptr<const nlohmann::ordered_json> input_schema;
  // Reads the call's arguments object into the record; throws args::ArgsError,
  // or args::ArgumentTooLong for a value past its bound.
  std::function<PreparedCall(const nlohmann::ordered_json& arguments)> prepare;
  // The description a server without local files (the HTTP service) shows
  // instead, when the tool reads them; empty: `description` everywhere.
  std::string_view description_without_local_files = {};

  std::string_view description_for(bool local_files_allowed) const {
    return local_files_allowed || description_without_local_files.empty() ? description
                                                                          : description_without_local_files;
  }
};

// `tool` with the description a server without local files shows.
inline Tool without_local_files(Tool tool, std::string_view description) {
  tool.description_without_local_files = description;
  return tool;
}

template <args::ArgumentRecord A>
Tool make_tool(std::string_view name, std::string_view description, Body<A> body) {
  return Tool{name, description, args::schema<A>(), [body](const nlohmann::ordered_json& arguments) {
                auto record = std::make_shared<A>(args::read<A>(arguments));
                std::string summary = args::log_summary(*record);
                return PreparedCall{std::move(summary), [body, record](const ToolContext& ctx) {
                                      return body(ctx, std::move(*record));
                                    }};
              }};
}

// The body of a tool whose implementation has not landed yet: fails the call
// with an internal error that says so.
[[noreturn]] void not_available_yet(std::string_view tool);

}  // namespace velmora_mcp::tools

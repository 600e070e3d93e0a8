#pragma once
// A tool is a table row: name, description, argument record, body. The rows
// live in the tool modules (issues, comments, work_items, projects, articles,
// agile, users); the catalogue only collects them. `make_tool` derives the
// rest of the row from the argument record: its input schema, its reader and
// its log summary.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velmora_mcp/tools/args.hpp"
#include "velmora_mcp/tools/changes.hpp"

namespace velmora_client::client {
class Client;
}

namespace velmora_mcp::tools {

using ClientHandle = std::shared_ptr<velmora_client::client::Client>;

// What a tool body gets besides its arguments.
struct ToolContext {
  // The tracker client of this call: the session's one client over stdio, a
  // client for the authenticated user in the HTTP service.
  ClientHandle client;
  // Whether the tool may read or write files of the machine it runs on. False
  // in the HTTP service: a remote caller may not make the server read its own
  // files (`file_path` uploads are refused there).
  bool local_files_allowed = true;
  // Where the call notes what it created or changed (changes.hpp); null
  // when no one asks.
  std::shared_ptr<Changes> changes;

  // Notes that the call creates or changes `what` (a kind and an id),
  // before the request that makes the change goes out: a note is named
  // only once a change request has gone out after it.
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

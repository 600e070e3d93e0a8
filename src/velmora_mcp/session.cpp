/*
 * Checks each JSON-RPC message, runs the initialize handshake through the atomic phase, and sends
 * requests on to the server's tool listing and tool calls. Cancellation bookkeeping lives in
 * in_flight_, a map keyed by the id's JSON text and guarded by in_flight_mutex_. request_received
 * adds a pending count, and handle wraps each message in an InFlightScope that takes the count
 * back on exit. cancel and abandon set the flag that makes handle drop the answer. handle_message
 * answers malformed messages with error responses before handle_request sees them, and
 * handle_request refuses every method but initialize and ping until initialize has succeeded.
 */
#include "velmora_mcp/session.hpp"

#include <algorithm>

#include "common/codec.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace velmora_mcp::server {
namespace {

constexpr std::string_view log_target = "velmora_mcp";

error::McpError invalid_request_error(std::string message) {
  return error::invalid_request(std::move(message));
}

// A request id must be a string or an integer.
bool valid_id(const Json& id) {
  // A null, fractional, boolean, array or object id fails here, so handle_message answers such a
  // message with id null.
  return id.is_string() || id.is_number_integer();
}

// The in-flight key of a request that may be cancelled (every request but
// `initialize`): its id's JSON text.
std::optional<std::string> cancellable_key(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto method = message.find("method");
  // `initialize` is never keyed, so a cancellation naming it finds no entry and is ignored.
  if (method == message.end() || !method->is_string() || *method == "initialize") return std::nullopt;
  auto id = message.find("id");
  if (id == message.end() || !valid_id(*id)) return std::nullopt;
  // The dumped JSON text keeps number and string ids apart: 7 gives the key 7 while "7" gives the
  // key "7" with its quotes.
  return id->dump();
}

}  // namespace

class Session::InFlightScope {
 public:
  // The scope attaches only when request_received counted this request; otherwise key_ stays empty
  // and both the destructor and cancelled() do nothing.
  InFlightScope(Session& session, const Json& message) : session_(session) {
    auto key = cancellable_key(message);
    if (!key) return;
    std::lock_guard lock(session_.in_flight_mutex_);
    // Only requests the transport announced are tracked.
    if (session_.in_flight_.contains(*key)) key_ = std::move(key);
  }
  ~InFlightScope() {
    if (!key_) return;
    std::lock_guard lock(session_.in_flight_mutex_);
    auto it = session_.in_flight_.find(*key_);
    // Each scope gives back one pending count, and the entry is removed when the count reaches
    // zero, so two in-flight requests that share an id keep the entry until both have left handle.
    if (it != session_.in_flight_.end() && --it->second.pending <= 0) session_.in_flight_.erase(it);
  }
  InFlightScope(const InFlightScope&) = delete;
  InFlightScope& operator=(const InFlightScope&) = delete;

  // The flag is read under the lock because cancel or abandon may set it from another thread while
  // this request runs.
  bool cancelled() const {
    if (!key_) return false;
    std::lock_guard lock(session_.in_flight_mutex_);
    auto it = session_.in_flight_.find(*key_);
    return it != session_.in_flight_.end() && it->second.cancelled;
  }

 private:
  Session& session_;
  std::optional<std::string> key_;
};

const std::vector<std::string_view> supported_protocol_versions = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                                   "2025-11-25"};

// A listed version is returned exactly as requested; any other string gets protocol_version.
std::string_view negotiate_protocol_version(std::string_view requested) {
  for (auto v : supported_protocol_versions) {
    if (v == requested) return v;
  }
  return protocol_version;
}

Json make_response(const Json& id, Json result) {
  Json j = Json::object();
  j["jsonrpc"] = "2.0";
  j["id"] = id;
  j["result"] = std::move(result);
  return j;
}

Json make_error_response(const Json& id, const error::McpError& error) {
  Json j = Json::object();
  j["jsonrpc"] = "2.0";
  j["id"] = id;
  j["error"] = error.to_json();
  return j;
}

std::optional<Json> parse_message(std::string_view text) {
  // A byte-order mark in front of a message is tolerated, as JSON readers
  // commonly do.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // Only DecodeError becomes nullopt; any other exception from parse_value reaches the caller.
  try {
    return velmora::codec::parse_value(text);
  } catch (const velmora::codec::DecodeError&) {
    return std::nullopt;
  }
}

Json parse_error_response() {
  // The id is null because a message that cannot be parsed has no id to echo.
  return make_error_response(nullptr, error::McpError{error::parse_error_code, "Parse error", std::nullopt});
}

Session::Session(std::shared_ptr<const VelmoraMcpServer> server) : server_(std::move(server)) {}

std::string Session::negotiated_version() const {
  // Empty until initialize has run, since negotiated_version_ is written only there.
  return phase() == Phase::awaiting_initialize ? std::string() : negotiated_version_;
}

// Any message that is not a well-formed request with an id counts as lifecycle, so malformed
// messages are also answered in arrival order; among requests, only `initialize` qualifies.
bool Session::is_lifecycle(const Json& message) {
  if (!message.is_object()) return true;
  auto method = message.find("method");
  if (method == message.end() || !method->is_string()) return true;
  if (!message.contains("id")) return true;  // a notification
  return *method == "initialize";
}

// operator[] creates the entry on first sight, and a repeated id adds to pending instead of
// replacing it.
void Session::request_received(const Json& message) {
  auto key = cancellable_key(message);
  if (!key) return;
  std::lock_guard lock(in_flight_mutex_);
  ++in_flight_[*key].pending;
}

bool Session::is_cancelled(const Json& id) const {
  // An invalid id never keys an entry, so the answer is false without taking the lock.
  if (!valid_id(id)) return false;
  std::lock_guard lock(in_flight_mutex_);
  auto it = in_flight_.find(id.dump());
  return it != in_flight_.end() && it->second.cancelled;
}

void Session::abandon(const Json& id) {
  if (!valid_id(id)) return;
  std::lock_guard lock(in_flight_mutex_);
  // Only an entry that is already counted is marked; unlike request_received, an unknown id
  // creates nothing.
  if (auto it = in_flight_.find(id.dump()); it != in_flight_.end()) it->second.cancelled = true;
}

void Session::request_dropped(const Json& id) {
  if (!valid_id(id)) return;
  std::lock_guard lock(in_flight_mutex_);
  auto it = in_flight_.find(id.dump());
  // Mirrors the InFlightScope destructor for a request that never reaches handle.
  if (it != in_flight_.end() && --it->second.pending <= 0) in_flight_.erase(it);
}

std::optional<Json> Session::handle(const Json& message, const RequestContext& ctx) {
  // The scope is built before any check so that its destructor ends the bookkeeping on every
  // return and on an exception from handle_message.
  InFlightScope in_flight(*this, message);
  // The protocol wants no answer to a cancelled request; one cancelled
  // before it started is not run either.
  if (in_flight.cancelled()) return std::nullopt;
  auto response = handle_message(message, ctx);
  // Checked again after the work: a cancellation that arrives while the call runs drops the answer
  // even though the call completed.
  if (in_flight.cancelled()) return std::nullopt;
  return response;
}

std::optional<Json> Session::handle_message(const Json& message, const RequestContext& ctx) {
  if (message.is_array()) {
    // A JSON array is a batch; it gets a single error with id null instead of per-element answers.
    return make_error_response(nullptr, invalid_request_error("batch requests are not supported"));
  }
  if (!message.is_object()) {
    return make_error_response(nullptr,
                               invalid_request_error("Invalid Request: a message must be a JSON object"));
  }
  auto id_it = message.find("id");
  const bool has_id = id_it != message.end();
  // The id echoed in error answers: the message's own id when it is a string or an integer, else
  // null, so {"id":1.5} is answered with "id":null.
  const Json reply_id = has_id && valid_id(*id_it) ? *id_it : Json(nullptr);
  auto version = message.find("jsonrpc");
  // The version check runs before the method lookup, so a response without "jsonrpc":"2.0" is
  // answered with an error rather than being dropped.
  if (version == message.end() || *version != "2.0") {
    return make_error_response(reply_id, invalid_request_error("Invalid Request: `jsonrpc` must be \"2.0\""));
  }
  auto method = message.find("method");
  if (method == message.end()) {
    // A response to a request of ours; the server sends none, so there is
    // nothing to match it with.
    if (has_id && (message.contains("result") || message.contains("error"))) return std::nullopt;
    return make_error_response(reply_id, invalid_request_error("Invalid Request: no `method`"));
  }
  if (!method->is_string()) {
    return make_error_response(reply_id, invalid_request_error("Invalid Request: `method` must be a string"));
  }
  const std::string& name = method->get_ref<const std::string&>();
  auto params = message.find("params");
  const Json* params_ptr = params == message.end() ? nullptr : &*params;
  // A message without an id is a notification whatever its method or params, and it never gets an
  // answer, not even an error.
  if (!has_id) {
    handle_notification(name, params_ptr);
    return std::nullopt;
  }
  // An id that is present but of the wrong type gets an error with id null, because reply_id is
  // null for it.
  if (!valid_id(*id_it)) {
    return make_error_response(nullptr,
                               invalid_request_error("Invalid Request: `id` must be a string or an integer"));
  }
  // A missing or null params passes here; a params array or scalar is refused, and each method
  // then demands what it needs.
  if (params_ptr != nullptr && !params_ptr->is_object() && !params_ptr->is_null()) {
    return make_error_response(reply_id, error::invalid_params("`params` must be an object"));
  }
  return handle_request(reply_id, name, params_ptr, ctx);
}

void Session::handle_notification(const std::string& method, const Json* params) {
  if (method == "notifications/initialized") {
    auto expected = Phase::awaiting_initialized;
    // The compare-exchange moves to running only from awaiting_initialized, so this notification
    // before initialize, or a repeated one, changes nothing.
    phase_.compare_exchange_strong(expected, Phase::running);
  } else if (method == "notifications/cancelled" && params != nullptr && params->is_object()) {
    cancel(*params);
  }
  // Other notifications (progress, roots changed) need no action.
}

void Session::cancel(const Json& params) {
  auto id = params.find("requestId");
  // A missing or invalid requestId is ignored silently, with no log entry.
  if (id == params.end() || !valid_id(*id)) return;
  bool in_flight = false;
  {
    std::lock_guard lock(in_flight_mutex_);
    // A call already running goes on to its end; only its answer is dropped.
    if (auto it = in_flight_.find(id->dump()); it != in_flight_.end()) {
      it->second.cancelled = true;
      in_flight = true;
    }
  }
  // The id is client text, so it is logged only through client_text_shown.
  velmora::log::debug(
      log_target,
      in_flight ? "request cancelled by the client" : "cancellation of a request not in flight ignored",
      {{"request_id", velmora::text::client_text_shown(id->dump())}});
}

Json Session::handle_request(const Json& id, const std::string& method, const Json* params,
                             const RequestContext& ctx) {
  // `initialize` and `ping` are dispatched in every phase; initialize checks the phase itself.
  if (method == "initialize") return initialize(id, params);
  if (method == "ping") return make_response(id, Json::object());
  // Only awaiting_initialize is refused, so tools/list and tools/call already work between the
  // initialize answer and the initialized notification.
  if (phase() == Phase::awaiting_initialize) {
    return make_error_response(
        id, invalid_request_error("the session is not initialized: send `initialize` first"));
  }
  if (method == "tools/list") return make_response(id, server_->list_tools());
  if (method == "tools/call") return call_tool(id, params, ctx);
  // The unknown method name is client text and is echoed back only through client_text_shown.
  return make_error_response(
      id, error::McpError{error::method_not_found_code,
                          "Method not found: " + velmora::text::client_text_shown(method), std::nullopt});
}

Json Session::initialize(const Json& id, const Json* params) {
  // A second initialize is refused, which keeps negotiated_version_ written only once.
  if (phase() != Phase::awaiting_initialize) {
    return make_error_response(id, invalid_request_error("the session is already initialized"));
  }
  if (params == nullptr || !params->is_object()) {
    return make_error_response(id, error::invalid_params("initialize: `params` must be an object"));
  }
  auto requested = params->find("protocolVersion");
  if (requested == params->end() || !requested->is_string()) {
    return make_error_response(id, error::invalid_params("initialize: `protocolVersion` must be a string"));
  }
  negotiated_version_ = std::string(negotiate_protocol_version(requested->get_ref<const std::string&>()));
  std::string client_name;
  std::string client_version;
  if (auto info = params->find("clientInfo"); info != params->end() && info->is_object()) {
    client_name = info->value("name", "");
    client_version = info->value("version", "");
  }
  velmora::log::debug(log_target, "MCP client initializing",
                      {{"client", velmora::text::client_text_shown(client_name)},
                       {"client_version", velmora::text::client_text_shown(client_version)},
                       {"protocol_version", negotiated_version_}});
  // The phase moves on only after negotiated_version_ is written, so a thread that loads a later
  // phase also sees the version.
  phase_.store(Phase::awaiting_initialized);
  return make_response(id, server_->get_info(negotiated_version_));
}

Json Session::call_tool(const Json& id, const Json* params, const RequestContext& ctx) {
  if (params == nullptr || !params->is_object()) {
    return make_error_response(id, error::invalid_params("tools/call: `params` must be an object"));
  }
  auto name = params->find("name");
  if (name == params->end() || !name->is_string()) {
    return make_error_response(id, error::invalid_params("tools/call: `name` must be a string"));
  }
  // Any `task` key, even a null one, is refused before the tool is looked up.
  if (params->contains("task")) {
    return make_error_response(id, error::invalid_params("Tool does not support task-based invocation"));
  }
  const Json* arguments = nullptr;
  // A null `arguments` is treated like a missing one, so the server receives nullptr in both
  // cases.
  if (auto a = params->find("arguments"); a != params->end() && !a->is_null()) {
    if (!a->is_object()) {
      return make_error_response(id, error::invalid_params("tools/call: `arguments` must be an object"));
    }
    arguments = &*a;
  }
  // The outcome is either a ToolResult, which becomes the result, or an McpError, which becomes
  // the error response.
  auto outcome = server_->call_tool(name->get_ref<const std::string&>(), arguments, ctx);
  if (auto* result = std::get_if<ToolResult>(&outcome))
    return make_response(id, std::move(*result).to_json());
  return make_error_response(id, std::get<error::McpError>(outcome));
}

}  // namespace velmora_mcp::server

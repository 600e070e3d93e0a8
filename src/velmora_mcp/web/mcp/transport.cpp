/*
 * Implements the request checks and message routing of the MCP endpoint. check_head vets the head.
 * accept then parses and classifies a POST body and either answers at once, returns a Call for an
 * existing session, or returns a Call with no entry for an initialize that open_session then
 * serves. end_session serves DELETE. Every session lookup passes the caller's owner key to
 * McpSessions, so one user's id is unknown to another.
 */
#include "velmora_mcp/web/mcp/transport.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/log.hpp"
#include "common/memory_account.hpp"
#include "common/text.hpp"
#include "velmora_mcp/error.hpp"
#include "velmora_mcp/web/mcp/auth_mw.hpp"

namespace velmora_mcp::web {
namespace {

constexpr std::string_view log_target = "velmora_mcp::web";

using server::Json;

// Returns every value of a repeated header, in arrival order; the Host, Origin and Accept checks
// need every copy, not only the first.
std::vector<std::string_view> header_values(const http::fields& headers, std::string_view name) {
  std::vector<std::string_view> out;
  auto [first, last] = headers.equal_range(name);
  for (auto it = first; it != last; ++it) out.push_back(it->value());
  return out;
}

std::optional<std::string_view> first_header(const http::fields& headers, std::string_view name) {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->value();
}

HttpResponse refused(const Refusal& refusal) {
  return text_response(static_cast<http::status>(refusal.status), refusal.text);
}

HttpResponse json_response(http::status status, const Json& body) {
  HttpResponse res{status, 11};
  res.set(http::field::content_type, "application/json");
  // Invalid UTF-8 is replaced rather than thrown on, and the output is compact and not
  // ASCII-escaped.
  res.body() = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  res.prepare_payload();
  return res;
}

// A media type without its parameters, lower case.
std::string media_type(std::string_view value) {
  // For example, " Application/JSON ; charset=utf-8" gives "application/json"; with no ';' the
  // whole value is used.
  return velmora::text::ascii_lower(velmora::text::trim(value.substr(0, value.find(';'))));
}

bool accepts_json_and_event_stream(const http::fields& headers) {
  bool json = false;
  bool stream = false;
  for (auto value : header_values(headers, "Accept")) {
    std::size_t start = 0;
    // Using <= lets a trailing comma yield one last empty item. media_type drops parameters such
    // as q, so only the type names count: "application/json, text/event-stream;q=0.9" sets both
    // flags.
    while (start <= value.size()) {
      auto comma = value.find(',', start);
      auto item =
          media_type(value.substr(start, comma == std::string_view::npos ? value.npos : comma - start));
      json = json || item == "application/json";
      stream = stream || item == "text/event-stream";
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return json && stream;
}

bool is_json_body(const http::fields& headers) {
  // Only the first Content-Type header is considered.
  auto value = first_header(headers, "Content-Type");
  return value && media_type(*value) == "application/json";
}

HttpResponse missing_session_id() {
  return text_response(http::status::bad_request, "Bad Request: Mcp-Session-Id header is required");
}

HttpResponse unknown_session() {
  return text_response(http::status::not_found, "Not Found: Session not found");
}

HttpResponse invalid_message(std::string message) {
  return json_response(http::status::bad_request,
                       server::make_error_response(nullptr, error::invalid_request(std::move(message))));
}

enum class Kind { request, notification, response };

// What a message is, or the answer refusing it.
std::variant<Kind, HttpResponse> classify(const Json& message) {
  // A JSON array is a batch and is refused before any other check.
  if (message.is_array()) return invalid_message("batch requests are not supported");
  if (!message.is_object()) return invalid_message("Invalid Request: a message must be a JSON object");
  auto version = message.find("jsonrpc");
  if (version == message.end() || *version != "2.0") {
    return invalid_message("Invalid Request: `jsonrpc` must be \"2.0\"");
  }
  auto method = message.find("method");
  if (method != message.end()) {
    if (!method->is_string()) return invalid_message("Invalid Request: `method` must be a string");
    // Any `id` member, whatever its value, makes this a request; without one it is a notification.
    return message.contains("id") ? Kind::request : Kind::notification;
  }
  // A message without `method` is a response only when it has `id` together with `result` or
  // `error`.
  if (message.contains("id") && (message.contains("result") || message.contains("error")))
    return Kind::response;
  return invalid_message("Invalid Request: no `method`");
}

}  // namespace

SessionOwner owner_of(const server::RequestContext& ctx) {
  // Without a principal, every caller gets the same empty owner key.
  if (!ctx.principal) return std::nullopt;
  return ctx.principal->user_id;
}

std::string sse_event(std::optional<std::uint64_t> id, std::string_view event, std::string_view data) {
  std::string out;
  // For example, (3, "message", "{}") gives "id: 3\nevent: message\ndata: {}\n\n". data is written
  // as a single data field, so it must hold no line break.
  if (id) out += fmt::format("id: {}\n", *id);
  if (!event.empty()) out += fmt::format("event: {}\n", event);
  out += "data: ";
  out += data;
  out += "\n\n";
  return out;
}

McpTransport::McpTransport(std::string_view public_base_url, ServerFactory new_server,
                           McpSessionLimits limits, std::chrono::milliseconds keep_alive)
    : host_origin_(public_base_url),
      new_server_(std::move(new_server)),
      sessions_(std::move(limits)),
      keep_alive_(keep_alive) {}

std::optional<HttpResponse> McpTransport::check_head(const HttpRequest& head) const {
  // Host and Origin come first, so a disallowed host is refused even on a method that would
  // otherwise get 405.
  if (auto refusal = host_origin_.check_host(header_values(head, "Host"))) return refused(*refusal);
  if (auto refusal = host_origin_.check_origin(header_values(head, "Origin"))) return refused(*refusal);
  const auto method = head.method();
  if (method != http::verb::post && method != http::verb::delete_) {
    auto res = text_response(http::status::method_not_allowed, "Method Not Allowed");
    res.set(http::field::allow, "POST, DELETE");
    return res;
  }
  // Only the first version header is checked. An unsupported one is echoed through
  // client_text_shown, with the supported versions joined by ", ".
  if (auto version = first_header(head, "MCP-Protocol-Version")) {
    const auto& supported = server::supported_protocol_versions;
    if (std::find(supported.begin(), supported.end(), *version) == supported.end()) {
      std::string list;
      for (auto v : supported) list += (list.empty() ? "" : ", ") + std::string(v);
      return text_response(
          http::status::bad_request,
          fmt::format("Bad Request: Unsupported protocol version: {} (supported versions: {})",
                      velmora::text::client_text_shown(*version), list));
    }
  }
  if (method == http::verb::post) {
    // Accept is checked before Content-Type, so a request failing both gets 406.
    if (!accepts_json_and_event_stream(head)) {
      return text_response(http::status::not_acceptable,
                           "Not Acceptable: Client must accept both application/json and text/event-stream");
    }
    if (!is_json_body(head)) {
      return text_response(http::status::unsupported_media_type,
                           "Unsupported Media Type: Content-Type must be application/json");
    }
  }
  return std::nullopt;
}

HttpResponse McpTransport::end_session(const HttpRequest& head, const SessionOwner& owner) {
  auto id = first_header(head, kSessionIdHeader);
  if (!id) return missing_session_id();
  // end() returns false for an unknown, expired or other owner's id, so all three are answered
  // with 404.
  if (!sessions_.end(*id, owner)) return unknown_session();
  velmora::log::debug(log_target, "MCP session ended by the client");
  return empty_response(http::status::ok);
}

std::variant<HttpResponse, McpTransport::Call> McpTransport::accept(const HttpRequest& request,
                                                                    const server::RequestContext& ctx,
                                                                    const SessionOwner& owner) {
  // The parse is where the request's memory may refuse it (the tree it
  // built then goes as the refusal unwinds); what follows changes sessions
  // and queues, and destroys the message, and is never refused.
  std::optional<Json> message;
  {
    const velmora::memory::MayRefuse refusable(velmora::memory::Place::mcp_message);
    message = server::parse_message(request.body());
  }
  // A body that does not parse as JSON gets the JSON-RPC parse error with status 400.
  if (!message) return json_response(http::status::bad_request, server::parse_error_response());
  auto kind = classify(*message);
  if (auto* answer = std::get_if<HttpResponse>(&kind)) return std::move(*answer);
  auto id = first_header(request, kSessionIdHeader);
  // Without a session id, only an initialize request goes on, as a Call with a null entry; an
  // initialize notification or any other message gets 400.
  if (!id) {
    if (std::get<Kind>(kind) == Kind::request && (*message)["method"] == "initialize") {
      return Call{nullptr, std::move(*message)};
    }
    return missing_session_id();
  }
  // find also refreshes the session's last activity, so each message keeps the session from going
  // idle.
  auto entry = sessions_.find(*id, owner);
  if (!entry) return unknown_session();
  if (std::get<Kind>(kind) == Kind::request) {
    // In flight from now on, so that a `notifications/cancelled` POSTed while
    // it runs drops its answer.
    entry->session().request_received(*message);
    return Call{std::move(entry), std::move(*message)};
  }
  // Notifications and responses change only the session's phase: handled
  // here, in the order they arrive.
  entry->session().handle(*message, ctx);
  return empty_response(http::status::accepted);
}

McpTransport::Opened McpTransport::open_session(const Json& message, const server::RequestContext& ctx,
                                                const SessionOwner& owner) {
  // Each session gets its own server from the factory, and handle runs the initialize exchange on
  // it.
  auto session = std::make_shared<server::Session>(new_server_());
  auto answer = session->handle(message, ctx);
  // When handle returns no answer, the answer is JSON null.
  Opened opened{answer ? std::move(*answer) : Json(nullptr), nullptr};
  // A session still awaiting initialize means the handshake did not succeed; it is dropped and
  // entry stays null, so no id is issued.
  if (session->phase() != server::Session::Phase::awaiting_initialize) {
    opened.entry = sessions_.open(owner, std::move(session));
    velmora::log::debug(log_target, "MCP session opened");
  }
  return opened;
}

}  // namespace velmora_mcp::web

#pragma once
// A small HTTP/1.1 server for test fakes (tracker, Hub, package registry).
//
// Real sockets on 127.0.0.1 with an ephemeral port, one thread per
// connection, Content-Length and chunked request bodies, keep-alive. Every
// request is logged. Answers come from, in this order: a scripted answer
// queued for the route, the guard (an auth check), the route table, else 404.
// Answers can carry faults: a delay, a dropped or reset connection, a
// truncated, slowly paced or held body, any header bytes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velmora::testing {

// A socket listening on 127.0.0.1 at a port the system picks, written to
// `port`. Throws std::runtime_error naming `who` when it cannot.
int listen_on_loopback(int backlog, std::string_view who, int& port);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // the raw request target as received
  std::string path;    // raw path below the server's prefix, without the query
  std::string query;   // raw text after '?'
  HeaderList headers;  // as received, in order
  std::string body;
  std::map<std::string, std::string> params;  // route placeholders, percent-decoded
  std::chrono::steady_clock::time_point received;
  std::uint64_t connection = 0;  // the connection that brought it: 1, 2, … in accept order

  // First header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
  // First query parameter of that name, percent-decoded ('+' is a blank).
  std::optional<std::string> query_param(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  HeaderList headers;  // written byte for byte, in order
  std::string body;

  // Faults.
  std::chrono::milliseconds delay{0};  // wait before answering
  bool drop = false;                   // close the connection without an answer
  // Close with a TCP reset instead of an orderly close: before any answer,
  // or after `truncate_after` bytes of the body when that is set.
  bool reset = false;
  // Announce the whole body, send only this many bytes, then close.
  std::optional<std::size_t> truncate_after;
  // Send the body in pieces of `pace_bytes` with `pace_interval` between them.
  std::size_t pace_bytes = 0;
  std::chrono::milliseconds pace_interval{0};
  // Send the head and this many bytes of the body, then wait in `hold`
  // (a test's gate) before the rest.
  std::optional<std::size_t> hold_after;
  std::function<void()> hold;
  bool close = false;  // "Connection: close" and close after the answer

  static HttpResponse json(int status, const nlohmann::ordered_json& body);
  static HttpResponse text(int status, std::string body,
                           std::string content_type = "text/plain; charset=utf-8");
  static HttpResponse html(int status, std::string page);
  static HttpResponse bytes(int status, std::string body, std::string content_type);
  static HttpResponse empty(int status = 204);
  static HttpResponse redirect(int status, std::string location);
  static HttpResponse dropped();
  // The connection is reset before any answer.
  static HttpResponse reset_connection();

  HttpResponse& with_header(std::string name, std::string value);
  HttpResponse& after(std::chrono::milliseconds wait);
  HttpResponse& truncated(std::size_t sent_bytes);
  // Sends the head and `sent_bytes` of the body, then resets the connection.
  HttpResponse& reset_after(std::size_t sent_bytes);
  // Sends the body `bytes` at a time with `interval` between the pieces.
  HttpResponse& paced(std::size_t bytes, std::chrono::milliseconds interval);
  // Sends the head and `sent_bytes` of the body, then waits in `hold` before
  // the rest: an answer whose status has come while its body has not.
  HttpResponse& held_after(std::size_t sent_bytes, std::function<void()> hold);
};

using Handler = std::function<HttpResponse(const HttpRequest&)>;
// Returns an answer to stop the request (for example 401), or nothing.
using Guard = std::function<std::optional<HttpResponse>(const HttpRequest&)>;
// How much later than otherwise a request is answered.
using Pacer = std::function<std::chrono::milliseconds(const HttpRequest&)>;

class HttpServer {
 public:
  // `prefix` is a base path such as "/youtrack" ("" for none); requests
  // outside it get 404. Starts listening at once.
  explicit HttpServer(std::string prefix = "");
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string origin() const;
  // origin() + prefix.
  std::string base_url() const;

  // Routes match a method ("*" for any) and a path pattern below the prefix:
  // segments match exactly, "{name}" matches one non-empty segment and lands
  // in `params`. The first route registered wins.
  void route(std::string method, std::string pattern, Handler handler);
  // The same, ahead of every route registered so far.
  void route_first(std::string method, std::string pattern, Handler handler);
  // Queues answers for matching requests, used one per request before the
  // guard and the routes; later requests fall through to the routes.
  void script(std::string method, std::string pattern, std::vector<HttpResponse> answers);
  // Drops every scripted answer not used yet.
  void clear_scripts();
  void set_guard(Guard guard);
  // Delays every answer by what the pacer says for its request (a tracker
  // that is slow for some users only).
  void set_pacer(Pacer pacer);

  std::vector<HttpRequest> requests() const;
  // Requests with that method and raw path (below the prefix, no query).
  std::vector<HttpRequest> requests(std::string_view method, std::string_view path) const;
  void clear_requests();

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
  };
  struct Script {
    std::string method;
    std::vector<std::string> segments;
    std::deque<HttpResponse> answers;
  };

  struct Connection {
    int fd = -1;
    std::uint64_t number = 0;
    bool done = false;
    std::thread thread;
  };

  void accept_loop();
  void serve_connection(Connection& connection);
  HttpResponse answer(HttpRequest& request);
  HttpResponse answer_unpaced(HttpRequest& request);
  bool write_response(int fd, const HttpRequest& request, const HttpResponse& response);
  // Waits for `d` or until the server stops; false when it stopped.
  bool pause(std::chrono::milliseconds d);

  std::string prefix_;
  int listen_fd_ = -1;
  int port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::vector<Route> routes_;
  std::vector<Script> scripts_;
  Guard guard_;
  Pacer pacer_;
  std::vector<HttpRequest> log_;
  std::list<Connection> connections_;  // finished ones are joined on the next accept
  std::uint64_t accepted_ = 0;         // connections accepted so far (under mutex_)
  std::thread accept_thread_;
};

// One part of a multipart/form-data body.
struct MultipartPart {
  std::string name;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  std::string data;
};

// Splits a multipart/form-data body; nullopt when it is malformed or the
// Content-Type names no boundary.
std::optional<std::vector<MultipartPart>> parse_multipart(std::string_view content_type,
                                                          std::string_view body);

// Decodes %XX escapes ('+' stays '+').
std::string percent_decode(std::string_view s);

}  // namespace velmora::testing

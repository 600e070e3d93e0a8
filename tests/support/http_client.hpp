#pragma once
// A small HTTP/1.1 client for tests that speak to the service under test:
// libcurl with one handle per client, so consecutive requests share a
// keep-alive connection. Headers are sent exactly as given ("Host: x"
// replaces curl's own, "Host:" removes it).

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::testing {

struct ClientRequest {
  ClientRequest() = default;
  ClientRequest(std::string m, std::string u, std::vector<std::string> h = {},
                std::optional<std::string> b = std::nullopt)
      : method(std::move(m)), url(std::move(u)), headers(std::move(h)), body(std::move(b)) {}

  std::string method = "GET";  // "HEAD" asks for the head only
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{30'000};
  // The address the request leaves from: another loopback address, such as
  // 127.0.0.2 (Linux answers all of 127/8), stands for another client.
  std::optional<std::string> source_address;
  // Called with each piece of the body as it arrives.
  std::function<void(std::string_view)> on_data;
};

struct ClientResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool new_connection = false;  // whether this request opened a connection

  // First header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Throws std::runtime_error when no answer arrives (connection refused,
  // reset, timeout).
  ClientResponse send(const ClientRequest& request);

 private:
  void* curl_;
};

// One request on a fresh client.
ClientResponse http_send(const ClientRequest& request);

// The events of a text/event-stream body: each as its fields ("id",
// "event", "data") in order; comment lines (": ...") as {":", text}.
using SseEvent = std::vector<std::pair<std::string, std::string>>;
std::vector<SseEvent> parse_sse(std::string_view body);

}  // namespace velmora::testing

/*
 * Carries one request through a libcurl easy handle and collects its answer. `send` clears the
 * handle's options and sets them anew from the ClientRequest. It hands `on_body` the request and
 * response pair, so each body piece is appended and passed on to `on_data`, and hands `on_header`
 * the response, whose header lines it splits into name and value. An HttpClient owns its handle
 * from construction to destruction, and `http_send` makes a new client for each call. `parse_sse`
 * splits a body already read into events, each a list of fields in order.
 */
#include "support/http_client.hpp"

#include <curl/curl.h>

#include <stdexcept>

namespace velmora::testing {
namespace {

// Context for `on_body`: the request supplies the `on_data` callback, the response collects the
// body.
struct Exchange {
  const ClientRequest* request;
  ClientResponse* response;
};

// libcurl's write callback; returning the full size * count tells curl every byte was taken, any
// other count would make it abort the transfer with an error.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  std::string_view piece(data, size * count);
  exchange->response->body.append(piece);
  if (exchange->request->on_data) exchange->request->on_data(piece);
  return size * count;
}

// libcurl calls this once per header line, status lines and the blank line closing a head
// included; the blank line has no colon and is skipped, so only "Name: value" lines are kept, with
// blanks before the value and the CRLF after it removed.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* response = static_cast<ClientResponse*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    response->headers.clear();  // a 100 Continue came first
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    response->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

// ASCII case-insensitive comparison that needs equal lengths first, so a header shorter than seven
// bytes never equals "Expect:".
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Returns a copy of the first header of that name; later duplicates are never returned.
std::optional<std::string> ClientResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

HttpClient::HttpClient() : curl_(curl_easy_init()) {
  if (curl_ == nullptr) throw std::runtime_error("curl_easy_init failed");
}

HttpClient::~HttpClient() {
  curl_easy_cleanup(static_cast<CURL*>(curl_));
}

ClientResponse HttpClient::send(const ClientRequest& request) {
  CURL* curl = static_cast<CURL*>(curl_);
  // The reset clears the previous request's options (method, body, headers) while the handle keeps
  // its open connections, which is what lets consecutive sends share one.
  curl_easy_reset(curl);
  ClientResponse response;
  Exchange exchange{&request, &response};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // NOSIGNAL keeps curl from using signals for its timeouts, which matters when clients run on
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
  // HEAD uses NOBODY so no body is awaited; a GET with a body, or any other method, is named
  // through CUSTOMREQUEST, since POSTFIELDS alone would turn the request into a POST. For example,
  // DELETE with a body goes out as "DELETE" with that body.
  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || request.body) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // The "host!" prefix tells libcurl the value is a host name or address to bind to, not the name
  // of a network interface.
  const std::string source = request.source_address ? "host!" + *request.source_address : std::string();
  if (request.source_address) curl_easy_setopt(curl, CURLOPT_INTERFACE, source.c_str());
  if (request.body) {
    // libcurl does not copy POSTFIELDS data, so the body must outlive curl_easy_perform; it does,
    // since the request is borrowed for the whole call.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  curl_slist* headers = nullptr;
  // No "Expect: 100-continue" pause unless a test asks for it.
  bool expect_given = false;
  for (const auto& h : request.headers) {
    headers = curl_slist_append(headers, h.c_str());
    expect_given = expect_given || iequals(std::string_view(h).substr(0, 7), "Expect:");
  }
  // An empty "Expect:" header removes the 100-continue header curl adds on its own to larger
  // bodies, which would otherwise pause the upload.
  if (!expect_given) headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  // Only transport failures throw; any HTTP status, 4xx and 5xx included, comes back as a
  // response.
  if (rc != CURLE_OK) throw std::runtime_error(std::string("HTTP request failed: ") + curl_easy_strerror(rc));
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  // NUM_CONNECTS counts the connections this transfer had to open; 0 means it reused the
  // kept-alive one.
  long connects = 0;
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
  response.new_connection = connects > 0;
  return response;
}

ClientResponse http_send(const ClientRequest& request) {
  HttpClient client;
  return client.send(request);
}

// Lines are split at '\n' only, so a trailing '\r' stays in the value. A blank line ends an event,
// and blank lines in a row add nothing. A line without a colon becomes a field of that name with
// an empty value, and only one space after the colon is dropped. The last event counts even
// without a closing blank line.
std::vector<SseEvent> parse_sse(std::string_view body) {
  std::vector<SseEvent> events;
  SseEvent current;
  std::size_t start = 0;
  while (start < body.size()) {
    auto end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    auto line = body.substr(start, end - start);
    start = end + 1;
    if (line.empty()) {
      if (!current.empty()) events.push_back(std::move(current));
      current.clear();
      continue;
    }
    auto colon = line.find(':');
    // A comment line keeps its text after the colon as is, leading space included.
    if (colon == 0) {
      current.emplace_back(":", std::string(line.substr(1)));
      continue;
    }
    auto name = line.substr(0, colon);
    auto value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    current.emplace_back(std::string(name), std::string(value));
  }
  if (!current.empty()) events.push_back(std::move(current));
  return events;
}

}  // namespace velmora::testing

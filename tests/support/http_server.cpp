#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#ifdef VELMORA_WIRE_LOG_TEST_NAMES
#include <gtest/gtest.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/json_text.hpp"

namespace velmora::testing {
namespace {

// With VELMORA_TEST_WIRE_LOG set, every request received is appended to that
// file as one line, under the name of the test that sent it, with what varies
// from run to run (the port in Host, multipart boundaries) left out. Two runs
// of the suite can then be compared request by request.
void append_to_wire_log(const HttpRequest& request) {
  // Being static, the variable is read once, at the first request of the process; unset or empty
  // turns the log off.
  static const char* const path = std::getenv("VELMORA_TEST_WIRE_LOG");
  if (path == nullptr || *path == '\0') return;
  nlohmann::ordered_json line;
#ifdef VELMORA_WIRE_LOG_TEST_NAMES
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  line["test"] = test ? std::string(test->test_suite_name()) + "." + test->name() : std::string();
#else
  line["test"] = "";
#endif
  line["method"] = request.method;
  line["target"] = request.target;
  nlohmann::ordered_json headers = nlohmann::ordered_json::array();
  std::string boundary;
  if (auto type = request.header("Content-Type")) {
    // The boundary is taken as everything after "boundary=" to the end of the header.
    if (auto at = type->find("boundary="); at != std::string::npos) boundary = type->substr(at + 9);
  }
  for (const auto& [name, value] : request.headers) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Host carries the port, which differs from run to run.
    if (lower == "host") continue;
    std::string shown = value;
    // The text up to "boundary=" is kept and the boundary itself dropped; Content-Length is left
    // out as well, since it changes with the boundary's length.
    if (lower == "content-type" && !boundary.empty()) shown.erase(shown.find("boundary=") + 9);
    if (lower == "content-length" && !boundary.empty()) continue;
    headers.push_back(lower + ": " + shown);
  }
  line["headers"] = std::move(headers);
  std::string body = request.body;
  if (!boundary.empty()) {
    for (auto at = body.find(boundary); at != std::string::npos; at = body.find(boundary, at)) {
      body.replace(at, boundary.size(), "BOUNDARY");
    }
  }
  line["body"] = body;
  // With the replace handler, bytes that are not valid UTF-8 come out as U+FFFD instead of making
  // dump throw.
  const std::string text = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write per line: O_APPEND keeps lines of parallel tests whole.
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

// Bounds a request head and each chunk-size or trailer line: reading gives up, and the connection
// closes, once the buffer passes 64 KiB without the ending being found.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// The most a body's announced length reserves at once; a larger body grows.
constexpr std::size_t kMostReserved = 64 * 1024 * 1024;

// ASCII only and independent of the locale, unlike std::tolower.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Trims spaces and tabs only, not CR or LF.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits at '/' after one leading '/', keeping empty segments: "/" gives [""], "/a/b" gives
// ["a","b"] and "/a/" gives ["a",""]. A trailing slash therefore makes a path match a different
// pattern.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = path.empty() || path[0] != '/' ? 0 : 1;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A method of "*" matches any method, and segment counts must agree. A "{name}" segment matches
// any non-empty segment and stores it, percent-decoded, under that name. `params` is written only
// when the whole path matches, so a route that fails leaves it untouched.
bool match(const std::string& method, const std::vector<std::string>& pattern, const HttpRequest& request,
           std::map<std::string, std::string>* params) {
  if (method != "*" && method != request.method) return false;
  auto segments = split_path(request.path);
  if (segments.size() != pattern.size()) return false;
  std::map<std::string, std::string> found;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const auto& p = pattern[i];
    if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
      if (segments[i].empty()) return false;
      found[p.substr(1, p.size() - 2)] = percent_decode(segments[i]);
    } else if (p != segments[i]) {
      return false;
    }
  }
  if (params != nullptr) *params = std::move(found);
  return true;
}

// Codes not listed get the phrase "Status".
const char* reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

// MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE. Partial
// sends are looped over and EINTR retried; false means the connection is gone.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Buffered reader of one connection.
class Reader {
 public:
  // Bytes received beyond what one call returns stay in buffer_ for the next call, so a body that
  // arrived with its head, or a pipelined next request, is not lost.
  explicit Reader(int fd) : fd_(fd) {}

  // Reads up to and including "\r\n\r\n"; nullopt on EOF or error.
  std::optional<std::string> head() {
    for (;;) {
      auto end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string out = buffer_.substr(0, end + 4);
        buffer_.erase(0, end + 4);
        return out;
      }
      // The size is checked only after a failed search, so a head can end a little past 64 KiB, up
      // to one read more.
      if (buffer_.size() > kMaxHeaderBytes || !fill()) return std::nullopt;
    }
  }

  // The next `n` bytes: those buffered, then the rest as they arrive,
  // appended in place. A body of megabytes is copied once, never regrown
  // or cut from the front of a growing buffer.
  std::optional<std::string> exactly(std::size_t n) {
    std::string out;
    // Reserving at most 64 MiB stops an announced Content-Length of gigabytes from being allocated
    // before any byte arrives; larger bodies grow as they come.
    out.reserve(std::min(n, kMostReserved));
    const std::size_t buffered = std::min(n, buffer_.size());
    out.append(buffer_, 0, buffered);
    buffer_.erase(0, buffered);
    char chunk[64 * 1024];
    while (out.size() < n) {
      // It never asks for more than is still missing, so bytes of the next request stay in the
      // socket for later reads.
      const ssize_t got = ::recv(fd_, chunk, std::min(sizeof chunk, n - out.size()), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return std::nullopt;
      out.append(chunk, static_cast<std::size_t>(got));
    }
    return out;
  }

  // One CRLF-ended line without its CRLF, used for chunk sizes and trailers.
  std::optional<std::string> line() {
    for (;;) {
      auto end = buffer_.find("\r\n");
      if (end != std::string::npos) {
        std::string out = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return out;
      }
      if (buffer_.size() > kMaxHeaderBytes || !fill()) return std::nullopt;
    }
  }

 private:
  // One recv per call, its bytes appended to the buffer; false on end of stream or error.
  bool fill() {
    char chunk[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }

  int fd_;
  std::string buffer_;
};

// Each chunk is a hex size line, then that many bytes and a CRLF. stoul stops at the first non-hex
// character, so "1a;ext" reads as 26 and extensions are ignored, while a line not starting with a
// hex digit ends in nullopt. Trailers after the zero chunk are read and dropped.
std::optional<std::string> read_chunked(Reader& reader) {
  std::string body;
  for (;;) {
    auto size_line = reader.line();
    if (!size_line) return std::nullopt;
    std::size_t size = 0;
    try {
      size = std::stoul(*size_line, nullptr, 16);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (size == 0) {
      // Trailers, then the empty line.
      for (;;) {
        auto trailer = reader.line();
        if (!trailer) return std::nullopt;
        if (trailer->empty()) return body;
      }
    }
    // The two extra bytes are the CRLF after the chunk's data; only the data is kept.
    auto data = reader.exactly(size + 2);
    if (!data) return std::nullopt;
    body.append(*data, 0, size);
  }
}

// Waits (briefly) until the peer has received every byte sent, so that a
// reset does not throw away the part of the answer it should cut short.
void wait_until_delivered(int fd) {
  // SIOCOUTQ reports the bytes still in the send queue that the peer has not acknowledged. The
  // wait gives up after 2000 yields, or at once if the ioctl fails, and the reset then goes ahead
  // anyway.
  for (int i = 0; i < 2000; ++i) {
    int unsent = 0;
    if (::ioctl(fd, SIOCOUTQ, &unsent) != 0 || unsent == 0) return;
    std::this_thread::yield();
  }
}

}  // namespace

// Only '%' followed by two hex digits (either case) is decoded: "%41" gives "A", while "%zz" or a
// final "%4" stays literal. '+' is left as it is.
std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The name is matched case-insensitively and the first duplicate wins; header_count tells how many
// there are.
std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::size_t HttpRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }));
}

// The first pair whose percent-decoded key equals `name` wins, and a pair without '=' gives an
// empty value. Only the value has '+' turned into a space, before decoding, so "a+b%2B" gives "a
// b+".
std::optional<std::string> HttpRequest::query_param(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    auto eq = pair.find('=');
    std::string key = percent_decode(pair.substr(0, eq));
    if (key != name) continue;
    std::string value = eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
    std::replace(value.begin(), value.end(), '+', ' ');
    return percent_decode(value);
  }
  return std::nullopt;
}

HttpResponse HttpResponse::json(int status, const nlohmann::ordered_json& body) {
  // The bytes `dump` writes (bytes that are not UTF-8 become U+FFFD), in
  // one string of their size, its texts written in runs: a crowd's answers
  // of megabytes each would spend the fake's time in `dump`'s byte-by-byte
  // escaping.
  std::string text;
  text.reserve(velmora::codec::json_text_size(body, -1));
  velmora::codec::append_json_text(text, body, -1);
  return bytes(status, std::move(text), "application/json;charset=UTF-8");
}

HttpResponse HttpResponse::text(int status, std::string body, std::string content_type) {
  return bytes(status, std::move(body), std::move(content_type));
}

HttpResponse HttpResponse::html(int status, std::string page) {
  return bytes(status, std::move(page), "text/html;charset=UTF-8");
}

// Each body-carrying constructor ends here; only Content-Type is set, and Content-Length is added
// when the answer is written.
HttpResponse HttpResponse::bytes(int status, std::string body, std::string content_type) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

HttpResponse HttpResponse::empty(int status) {
  HttpResponse r;
  r.status = status;
  return r;
}

HttpResponse HttpResponse::redirect(int status, std::string location) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// The connection is closed without any answer.
HttpResponse HttpResponse::dropped() {
  HttpResponse r;
  r.drop = true;
  return r;
}

// The connection ends with a TCP reset before any byte of the answer.
HttpResponse HttpResponse::reset_connection() {
  HttpResponse r;
  r.reset = true;
  return r;
}

// The head and the first `sent_bytes` of the body go out, are waited on until delivered, and then
// the connection is reset.
HttpResponse& HttpResponse::reset_after(std::size_t sent_bytes) {
  truncate_after = sent_bytes;
  reset = true;
  return *this;
}

// The body goes out in pieces of `bytes` with `interval` between them; 0 bytes sends it whole.
HttpResponse& HttpResponse::paced(std::size_t bytes, std::chrono::milliseconds interval) {
  pace_bytes = bytes;
  pace_interval = interval;
  return *this;
}

// The first `sent_bytes` of the (possibly cut) body go out, then `then` is called before the rest
// follows.
HttpResponse& HttpResponse::held_after(std::size_t sent_bytes, std::function<void()> then) {
  hold_after = sent_bytes;
  hold = std::move(then);
  return *this;
}

HttpResponse& HttpResponse::with_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// The answer waits this long before it is written; the pacer adds to it.
HttpResponse& HttpResponse::after(std::chrono::milliseconds wait) {
  delay = wait;
  return *this;
}

// Without a reset the connection closes normally after the cut, while the head still announces the
// whole body's length.
HttpResponse& HttpResponse::truncated(std::size_t sent_bytes) {
  truncate_after = sent_bytes;
  return *this;
}

// Port 0 lets the kernel choose a free port, which getsockname then reads back into `port`; on
// failure the socket is closed before throwing.
int listen_on_loopback(int backlog, std::string_view who, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string(who) + ": socket() failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error(std::string(who) + ": cannot listen on 127.0.0.1");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// Trailing slashes are stripped, so "/api/" and "/api" are the same prefix and "/" means none. The
// socket listens before the accept thread starts, so port_ is ready for origin().
HttpServer::HttpServer(std::string prefix) : prefix_(std::move(prefix)) {
  while (!prefix_.empty() && prefix_.back() == '/') prefix_.pop_back();
  listen_fd_ = listen_on_loopback(128, "fake server", port_);
  accept_thread_ = std::thread([this] { accept_loop(); });
}

// stopping_ is set and open sockets are shut down under the lock, so connection threads blocked in
// recv return and pause() waits end through the notify. Shutting down the listening socket makes
// accept4 fail, ending the accept loop, and only after that join may the connection list be walked
// without the lock.
HttpServer::~HttpServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& c : connections_) {
      if (!c.done) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  stop_cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  accept_thread_.join();
  ::close(listen_fd_);
  // No new connection threads start once the accept loop has ended.
  for (auto& c : connections_) c.thread.join();
}

std::string HttpServer::origin() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string HttpServer::base_url() const {
  return origin() + prefix_;
}

void HttpServer::route(std::string method, std::string pattern, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_.push_back(Route{std::move(method), split_path(pattern), std::move(handler)});
}

void HttpServer::route_first(std::string method, std::string pattern, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_.insert(routes_.begin(), Route{std::move(method), split_path(pattern), std::move(handler)});
}

void HttpServer::script(std::string method, std::string pattern, std::vector<HttpResponse> answers) {
  std::lock_guard lock(mutex_);
  scripts_.push_back(Script{std::move(method), split_path(pattern),
                            std::deque<HttpResponse>(answers.begin(), answers.end())});
}

void HttpServer::clear_scripts() {
  std::lock_guard lock(mutex_);
  scripts_.clear();
}

void HttpServer::set_guard(Guard guard) {
  std::lock_guard lock(mutex_);
  guard_ = std::move(guard);
}

void HttpServer::set_pacer(Pacer pacer) {
  std::lock_guard lock(mutex_);
  pacer_ = std::move(pacer);
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<HttpRequest> HttpServer::requests(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<HttpRequest> out;
  for (const auto& r : log_) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

void HttpServer::clear_requests() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

// True when the whole wait passed, false as soon as the server is stopping, so delays and pacing
// end early at shutdown.
bool HttpServer::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  return !stop_cv_.wait_for(lock, d, [this] { return stopping_; });
}

void HttpServer::accept_loop() {
  for (;;) {
    // Any error other than EINTR or ECONNABORTED, such as the one the destructor's shutdown
    // causes, ends the loop.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    // TCP_NODELAY makes small pieces of paced or held answers leave at once instead of being held
    // back to be coalesced.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mutex_);
    // Checked under the same lock the destructor sets it with, so no connection thread starts once
    // the destructor has begun.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Reaping finished connections here keeps the list from growing with every connection a test
    // opens.
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (it->done) {
        it->thread.join();  // it only returns after marking itself done
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    auto& connection = connections_.emplace_back();
    connection.fd = fd;
    // Numbers start at 1 and are never reused by one server; each request carries its connection's
    // number, so tests can tell which requests shared a connection.
    connection.number = ++accepted_;
    // The thread holds a reference to its own list entry, which is erased only after the thread
    // has been joined.
    connection.thread = std::thread([this, &connection] { serve_connection(connection); });
  }
}

void HttpServer::serve_connection(Connection& connection) {
  const int fd = connection.fd;
  Reader reader(fd);
  for (;;) {
    // Serves one request after another on the same connection; any parse or read failure breaks
    // out and closes it without an answer.
    auto head = reader.head();
    if (!head) break;
    HttpRequest request;
    request.received = std::chrono::steady_clock::now();
    request.connection = connection.number;
    std::string_view text(*head);
    auto line_end = text.find("\r\n");
    std::string_view request_line = text.substr(0, line_end);
    // The method runs up to the first space and the version follows the last; the target lies
    // between them. A line with fewer than two spaces closes the connection.
    auto sp1 = request_line.find(' ');
    auto sp2 = request_line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) break;
    request.method = std::string(request_line.substr(0, sp1));
    request.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::string_view version = request_line.substr(sp2 + 1);
    text.remove_prefix(line_end + 2);
    // The head always ends in "\r\n\r\n", so every line has its CRLF and the empty line ends the
    // loop.
    while (!text.empty()) {
      auto end = text.find("\r\n");
      std::string_view header = text.substr(0, end);
      text.remove_prefix(end + 2);
      if (header.empty()) break;
      auto colon = header.find(':');
      if (colon == std::string_view::npos) continue;
      request.headers.emplace_back(std::string(header.substr(0, colon)),
                                   std::string(trim_blanks(header.substr(colon + 1))));
    }

    // Answered before the body is read, since a client waiting for it would otherwise not send its
    // body.
    if (auto expect = request.header("Expect"); expect && iequals(*expect, "100-continue")) {
      if (!send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) break;
    }
    auto encoding = request.header("Transfer-Encoding");
    // Chunked encoding wins over Content-Length; with neither header the body is empty, and a
    // Content-Length that is not a number closes the connection.
    if (encoding && iequals(*encoding, "chunked")) {
      auto body = read_chunked(reader);
      if (!body) break;
      request.body = std::move(*body);
    } else if (auto length = request.header("Content-Length")) {
      std::size_t n = 0;
      try {
        n = std::stoul(*length);
      } catch (const std::exception&) {
        break;
      }
      auto body = reader.exactly(n);
      if (!body) break;
      request.body = std::move(*body);
    }

    auto query_at = request.target.find('?');
    std::string path = request.target.substr(0, query_at);
    if (query_at != std::string::npos) request.query = request.target.substr(query_at + 1);

    // Logged to the wire file before routing, so requests outside the prefix appear there too.
    append_to_wire_log(request);
    HttpResponse response;
    // The prefix must match whole segments: with "/api", "/api" and "/api/x" match but "/apix"
    // does not; stripping "/api" leaves "", which becomes "/".
    if (prefix_.empty() || path == prefix_ || path.rfind(prefix_ + "/", 0) == 0) {
      request.path = path.substr(prefix_.size());
      if (request.path.empty()) request.path = "/";
      response = answer(request);
    } else {
      // Outside the prefix a request is logged with its full path and answered 404, without
      // scripts, guard, routes or pacer.
      request.path = path;
      {
        std::lock_guard lock(mutex_);
        log_.push_back(request);
      }
      response = HttpResponse::json(404, {{"error", "Not Found"}});
    }

    // HTTP/1.1 keeps the connection by default and other versions close it; a Connection header
    // overrides either way, and response.close overrides both.
    bool keep_alive = version == "HTTP/1.1";
    if (auto connection = request.header("Connection")) {
      if (iequals(*connection, "close")) keep_alive = false;
      if (iequals(*connection, "keep-alive")) keep_alive = true;
    }
    if (response.close) keep_alive = false;
    // The delay runs before a drop or reset, so a delayed drop first holds the client; a server
    // stopping during the delay closes without an answer.
    if (response.delay.count() > 0 && !pause(response.delay)) break;
    if (response.drop) break;
    if (response.reset) {
      // A zero linger time makes close() send RST instead of FIN.
      const linger abort{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      // With no cut, the reset goes out at once and no byte of the answer is sent.
      if (!response.truncate_after) break;
    }
    if (!write_response(fd, request, response)) break;
    // Waiting first lets the peer get the cut part; a reset could otherwise discard bytes still
    // queued.
    if (response.reset) wait_until_delivered(fd);
    if (response.truncate_after || !keep_alive) break;
  }
  // Closing and marking done under the lock pairs with the destructor, which shuts down only
  // connections not yet done, under the same lock, so it never touches a descriptor already closed
  // and perhaps reused.
  std::lock_guard lock(mutex_);
  ::close(fd);
  connection.done = true;
}

HttpResponse HttpServer::answer(HttpRequest& request) {
  // The pacer is copied under the lock and called outside it; its result is added to any delay the
  // answer already has.
  Pacer pacer;
  {
    std::lock_guard lock(mutex_);
    pacer = pacer_;
  }
  HttpResponse response = answer_unpaced(request);
  if (pacer) response.delay += pacer(request);
  return response;
}

HttpResponse HttpServer::answer_unpaced(HttpRequest& request) {
  Handler handler;
  Guard guard;
  // Copied before the lock is taken: a body of megabytes copied under it
  // would hold up every other connection's request.
  HttpRequest logged = request;
  {
    std::lock_guard lock(mutex_);
    // Every request inside the prefix is logged, scripted and refused ones included; the copy is
    // taken before matching, so its params stay empty.
    log_.push_back(std::move(logged));
    // Scripts come before the guard and the routes: the first matching script with answers left
    // gives its next answer, in order, and exhausted scripts fall through to the routes.
    for (auto& s : scripts_) {
      if (!s.answers.empty() && match(s.method, s.segments, request, nullptr)) {
        HttpResponse next = std::move(s.answers.front());
        s.answers.pop_front();
        return next;
      }
    }
    // Guard and handler are copied under the lock and called outside it, so a slow handler does
    // not hold up other connections and a handler may call route() or requests() itself.
    guard = guard_;
    // The first matching route in list order wins: route() appends, while route_first() puts a
    // route in front to override earlier ones.
    for (const auto& r : routes_) {
      if (match(r.method, r.segments, request, &request.params)) {
        handler = r.handler;
        break;
      }
    }
  }
  // The guard sees every request that reaches here, even one with no route, and may answer in its
  // place; an exception from the guard or handler becomes a 500 carrying its message.
  try {
    if (guard) {
      if (auto refused = guard(request)) return std::move(*refused);
    }
    if (!handler) return HttpResponse::json(404, {{"error", "Not Found"}, {"error_description", "no route"}});
    return handler(request);
  } catch (const std::exception& e) {
    return HttpResponse::json(500, {{"error", "fake server failure"}, {"error_description", e.what()}});
  }
}

bool HttpServer::write_response(int fd, const HttpRequest& request, const HttpResponse& response) {
  std::string head =
      "HTTP/1.1 " + std::to_string(response.status) + " " + reason_phrase(response.status) + "\r\n";
  // A Content-Length or Transfer-Encoding set by the handler is used as given; otherwise the whole
  // body's size is announced, also when the body is cut, which is what makes the cut visible to
  // the client.
  bool has_length = false;
  for (const auto& [name, value] : response.headers) {
    if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding")) has_length = true;
    head += name + ": " + value + "\r\n";
  }
  // 1xx, 204 and 304 answers carry no body and get no length; a HEAD answer gets the head only,
  // with the length its body would have had.
  bool bodiless = response.status == 204 || response.status == 304 || response.status < 200;
  if (!has_length && !bodiless) head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  if (response.close) head += "Connection: close\r\n";
  head += "\r\n";
  if (!send_all(fd, head)) return false;
  if (bodiless || request.method == "HEAD") return true;

  std::string_view body = response.body;
  // The cut comes first, so the held and paced parts are measured within the cut body.
  if (response.truncate_after) body = body.substr(0, std::min(body.size(), *response.truncate_after));
  if (response.hold_after) {
    const auto first = body.substr(0, std::min(body.size(), *response.hold_after));
    if (!send_all(fd, first)) return false;
    body.remove_prefix(first.size());
    if (response.hold) response.hold();
  }
  if (response.pace_bytes == 0) return send_all(fd, body);
  while (!body.empty()) {
    auto piece = body.substr(0, response.pace_bytes);
    if (!send_all(fd, piece)) return false;
    body.remove_prefix(piece.size());
    // No pause follows the last piece; a server stopping mid-answer abandons the rest.
    if (!body.empty() && !pause(response.pace_interval)) return false;
  }
  return true;
}

// The boundary runs from "boundary=" to the next ';', with surrounding quotes removed; any
// preamble before the first delimiter is skipped. A missing boundary or a malformed body gives
// nullopt.
std::optional<std::vector<MultipartPart>> parse_multipart(std::string_view content_type,
                                                          std::string_view body) {
  auto at = content_type.find("boundary=");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view boundary = content_type.substr(at + 9);
  boundary = boundary.substr(0, boundary.find(';'));
  if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') {
    boundary = boundary.substr(1, boundary.size() - 2);
  }
  if (boundary.empty()) return std::nullopt;
  const std::string delimiter = "--" + std::string(boundary);

  std::vector<MultipartPart> parts;
  auto pos = body.find(delimiter);
  if (pos == std::string_view::npos) return std::nullopt;
  pos += delimiter.size();
  for (;;) {
    // After each delimiter, "--" closes the body, CRLF opens another part, and anything else is
    // malformed.
    if (body.substr(pos, 2) == "--") return parts;  // closing delimiter
    if (body.substr(pos, 2) != "\r\n") return std::nullopt;
    pos += 2;
    auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return std::nullopt;
    std::string_view head = body.substr(pos, head_end - pos);
    // A part's data runs up to the CRLF before the next delimiter; that CRLF belongs to the
    // delimiter, not the data.
    auto next = body.find("\r\n" + delimiter, head_end + 4);
    if (next == std::string_view::npos) return std::nullopt;

    MultipartPart part;
    part.data = std::string(body.substr(head_end + 4, next - head_end - 4));
    while (!head.empty()) {
      auto end = head.find("\r\n");
      std::string_view line = head.substr(0, end);
      head = end == std::string_view::npos ? std::string_view() : head.substr(end + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      auto name = line.substr(0, colon);
      auto value = trim_blanks(line.substr(colon + 1));
      if (iequals(name, "Content-Type")) {
        part.content_type = std::string(value);
      } else if (iequals(name, "Content-Disposition")) {
        // Looks for `; key="` with exactly one space; the leading "; " keeps "name" from matching
        // inside "filename", while unquoted values or other spacing are not found.
        auto param = [&](std::string_view key) -> std::optional<std::string> {
          std::string needle = "; " + std::string(key) + "=\"";
          auto p = value.find(needle);
          if (p == std::string_view::npos) return std::nullopt;
          p += needle.size();
          auto q = value.find('"', p);
          if (q == std::string_view::npos) return std::nullopt;
          return std::string(value.substr(p, q - p));
        };
        // A missing name becomes empty, while file_name stays nullopt, which tells a plain field
        // from a file.
        part.name = param("name").value_or("");
        part.file_name = param("filename");
      }
    }
    parts.push_back(std::move(part));
    // Skips the CRLF and the delimiter, landing on either "--" or the CRLF of the next part.
    pos = next + 2 + delimiter.size();
  }
}

}  // namespace velmora::testing

#include "velmora_client/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace velmora_client::client {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "velmora_client::client";
constexpr std::array<std::chrono::milliseconds, 2> kRetryWaits = {200ms, 800ms};
constexpr int kAttempts = 3;
constexpr int kMaxRedirects = 10;
constexpr std::size_t kMaxIdleHandles = 16;
constexpr long kKeptConnections = 64;  // open connections kept for reuse

enum class Method { Get, Post, Delete };
// Request: the whole-request limit. Transfer: connect and stall limits.
enum class Budget { Request, Transfer };

struct Body {
  const std::string* json = nullptr;
  const MultipartFile* file = nullptr;
};

// What one request (after following redirects) produced.
struct Exchange {
  long status = 0;  // 0: no answer
  std::string body;
  std::optional<std::string> content_type;
  // Why there is no answer (status 0), or why the body broke off.
  std::optional<std::string> error;
  // Where a change was redirected to (the redirect is not followed).
  std::optional<std::string> redirected_to;
};

bool is_success(long status) {
  return status >= 200 && status <= 299;
}
bool is_server_error(long status) {
  return status >= 500 && status <= 599;
}
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// HTTP allows a tab in a field value; every other control byte would break
// the message (CR/LF would even start a new header), so it is refused.
bool has_control_byte(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  }
  return false;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  CurlString owned(out);
  return std::string(owned.get());
}

// Parses `url` the way libcurl will when it sends it (without guessing a
// scheme) and returns its origin "scheme://host:port"; throws velmora::Error
// when the URL does not parse or is not http(s).
std::string request_origin(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) throw velmora::Error("out of memory");
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    throw velmora::Error(fmt::format("invalid URL: {}", curl_url_strerror(rc)));
  }
  auto scheme = velmora::text::ascii_lower(url_part(u.get(), CURLUPART_SCHEME).value_or(""));
  if (scheme != "http" && scheme != "https") {
    throw velmora::Error("unsupported URL scheme: only http and https are allowed");
  }
  auto host = velmora::text::ascii_lower(url_part(u.get(), CURLUPART_HOST).value_or(""));
  auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  return scheme + "://" + host + ":" + port;
}

struct ResponseSink {
  std::string body;
  std::optional<std::string> content_type;
  bool content_type_seen = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<ResponseSink*>(user);
  sink->body.append(data, size * count);
  return size * count;
}

// Keeps the first Content-Type of the final response, only when every byte is
// a tab or printable ASCII.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<ResponseSink*>(user);
  std::string_view line(data, size * count);
  if (line.substr(0, 5) == "HTTP/") {  // a new response (after 1xx): start over
    sink->content_type.reset();
    sink->content_type_seen = false;
    return size * count;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || sink->content_type_seen) return size * count;
  if (!velmora::text::iequals_ascii(line.substr(0, colon), "content-type")) return size * count;
  sink->content_type_seen = true;
  auto value = line.substr(colon + 1);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
  auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return size * count;
  }
  sink->content_type = std::string(value);
  return size * count;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

std::exception_ptr failure(std::string text) {
  return std::make_exception_ptr(velmora::Error(std::move(text)));
}

}  // namespace

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::signal(SIGPIPE, SIG_IGN);
    if (auto rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      throw velmora::InvariantError(
          fmt::format("failed to initialise the HTTP client: {}", curl_easy_strerror(rc)));
    }
  });
}

// The open connections, DNS answers and TLS sessions that clients of one
// tracker share. A connection carries no credentials of its own (each
// request sends its token), so clients acting with different tokens may use
// the same ones.
struct Client::Connections {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Connections() {
    share = curl_share_init();
    if (share == nullptr)
      throw velmora::InvariantError("failed to initialise the HTTP client: curl_share_init failed");
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Connections::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Connections::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Connections() { curl_share_cleanup(share); }
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Connections*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Connections*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
  }
};

struct Client::Impl {
  std::string base_url;
  std::string token;
  std::optional<std::string> base_origin;
  Timeouts timeouts;

  // Outlives the pooled handles below, which point at it.
  std::shared_ptr<Connections> connections;
  CURLSH* share = nullptr;
  std::mutex pool_mutex;
  std::vector<CURL*> idle;

  Impl(std::string base, std::string tok, Timeouts limits, std::shared_ptr<Connections> shared)
      : base_url(std::move(base)),
        token(std::move(tok)),
        timeouts(limits),
        connections(shared ? std::move(shared) : std::make_shared<Connections>()),
        share(connections->share) {
    try {
      base_origin = request_origin(base_url);
    } catch (const velmora::Error&) {
      // Requests to such a base URL fail on their own; the token goes nowhere.
    }
  }

  ~Impl() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // An easy handle from the pool, returned to it when the lease ends.
  class Lease {
   public:
    explicit Lease(Impl& impl) : impl_(impl) {
      {
        std::lock_guard lock(impl_.pool_mutex);
        if (!impl_.idle.empty()) {
          handle_ = impl_.idle.back();
          impl_.idle.pop_back();
        }
      }
      if (handle_ == nullptr) handle_ = curl_easy_init();
      if (handle_ == nullptr)
        throw velmora::InvariantError("failed to initialise the HTTP client: curl_easy_init failed");
    }
    ~Lease() {
      curl_easy_reset(handle_);  // drops every pointer into this request's data
      std::lock_guard lock(impl_.pool_mutex);
      if (impl_.idle.size() < kMaxIdleHandles) {
        impl_.idle.push_back(handle_);
      } else {
        curl_easy_cleanup(handle_);
      }
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    CURL* get() const { return handle_; }

   private:
    Impl& impl_;
    CURL* handle_ = nullptr;
  };

  // Sends one request and, for a GET with `follow_redirects`, follows
  // redirects itself (so that no redirected request carries the token).
  // Never throws for network failures: they come back in `error`.
  Exchange exchange(Method method, const std::string& url, std::string_view accept, Body body, Budget budget,
                    bool follow_redirects) {
    const auto deadline = Clock::now() + timeouts.request;
    std::string current = url;
    for (int hop = 0;; ++hop) {
      Exchange result;
      std::string origin;
      try {
        origin = request_origin(current);
      } catch (const velmora::Error& e) {
        result.error = e.what();
        return result;
      }
      std::chrono::milliseconds remaining{0};
      if (budget == Budget::Request) {
        remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (remaining <= 0ms) {
          result.error = "operation timed out";
          return result;
        }
      }

      bool with_token = hop == 0 && base_origin && origin == *base_origin;
      std::string authorization = with_token ? "Bearer " + token : std::string();
      if (with_token && has_control_byte(authorization)) {
        result.error = "the Authorization header value holds a control character; nothing was sent";
        return result;
      }
      if (has_control_byte(accept)) {
        result.error = "the Accept header value holds a control character; nothing was sent";
        return result;
      }
      if (body.file != nullptr &&
          (has_control_byte(body.file->file_name) || has_control_byte(body.file->content_type))) {
        result.error = "the file name or content type holds a control character; nothing was sent";
        return result;
      }

      std::unique_ptr<curl_slist, SlistDeleter> headers;
      auto add_header = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (next == nullptr) throw std::bad_alloc();
        (void)headers.release();
        headers.reset(next);
      };
      if (with_token) add_header("Authorization: " + authorization);
      add_header("Accept: " + std::string(accept));
      if (body.json != nullptr) add_header("Content-Type: application/json");
      // libcurl would add "Expect: 100-continue" to large bodies and stall
      // against servers that never answer 100.
      add_header("Expect:");

      // Declared before the lease: the handle is reset before these go.
      ResponseSink sink;
      std::array<char, CURL_ERROR_SIZE> error_buffer{};
      std::unique_ptr<curl_mime, MimeDeleter> mime;
      Lease lease(*this);
      CURL* h = lease.get();

      curl_easy_setopt(h, CURLOPT_SHARE, share);
      curl_easy_setopt(h, CURLOPT_URL, current.c_str());
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
      // The connection cache is shared by the client's concurrent calls; at
      // libcurl's default of 5 a busy client would close and reopen
      // connections to the tracker all the time.
      curl_easy_setopt(h, CURLOPT_MAXCONNECTS, kKeptConnections);
      curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer.data());
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
      curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
      curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
      if (budget == Budget::Request) {
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
      } else {
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.transfer_connect.count()));
        auto stall_seconds = std::chrono::ceil<std::chrono::seconds>(timeouts.transfer_stall).count();
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(std::max<decltype(stall_seconds)>(1, stall_seconds)));
      }
      switch (method) {
        case Method::Get:
          curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
          break;
        case Method::Delete:
          curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
          break;
        case Method::Post:
          if (body.file != nullptr) {
            mime.reset(curl_mime_init(h));
            curl_mimepart* part = curl_mime_addpart(mime.get());
            curl_mime_name(part, "file");
            curl_mime_data(part, body.file->bytes.data(), body.file->bytes.size());
            curl_mime_filename(part, body.file->file_name.c_str());
            if (!body.file->content_type.empty()) curl_mime_type(part, body.file->content_type.c_str());
            curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
          } else {
            const std::string& text = body.json != nullptr ? *body.json : std::string();
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
            curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, text.c_str());
          }
          break;
      }
      // libcurl silently resends a request whose reused connection died
      // before any answer; a change must go out at most once, so it always
      // gets a connection of its own.
      if (method != Method::Get) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);

      CURLcode rc = curl_easy_perform(h);
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
      if (rc != CURLE_OK) {
        result.error = error_buffer[0] != '\0' ? std::string(error_buffer.data()) : curl_easy_strerror(rc);
        // Once the request went out, a change whose answer never came may
        // still have been made: the user must look before sending it again.
        long sent = 0;
        curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &sent);
        if (method != Method::Get && sent > 0)
          *result.error += "; the request was sent, so the change may have been applied";
      }

      if (result.status != 0 && is_redirect(result.status)) {
        char* location = nullptr;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
        if (location != nullptr && method != Method::Get) {
          // A change is never sent on: followed as a GET it would be lost
          // while the answer looked like success, and a 307 or 308 would
          // carry its body to wherever the tracker (or something in front of
          // it) points.
          result.redirected_to = location;
          result.body = std::move(sink.body);
          return result;
        }
        if (location != nullptr && follow_redirects) {
          if (hop >= kMaxRedirects) {
            return Exchange{0, {}, {}, fmt::format("too many redirects (more than {})", kMaxRedirects), {}};
          }
          current = location;
          continue;
        }
      }
      result.body = std::move(sink.body);
      result.content_type = std::move(sink.content_type);
      return result;
    }
  }

  GetResult get_with_retry(const std::string& url, std::string_view accept, Budget budget) {
    std::optional<ClientError> last;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      if (attempt > 0) {
        std::this_thread::sleep_for(kRetryWaits.at(static_cast<std::size_t>(attempt - 1)));
        velmora::log::debug(kLogTarget, "retrying GET", {{"url", redact_url(url)}, {"attempt", attempt}});
      }
      Exchange ex = exchange(Method::Get, url, accept, Body{}, budget, true);
      if (ex.status == 0) {
        last = ClientError::make_transport(url, failure(ex.error.value_or("no response")));
        continue;
      }
      if (is_success(ex.status)) {
        if (ex.error) throw ClientError::make_transport(url, failure(*ex.error));
        return GetResult{std::move(ex.body), std::move(ex.content_type)};
      }
      auto error = status_error(url, ex);
      if (!is_server_error(ex.status)) throw error;
      last = std::move(error);
    }
    throw *last;
  }

  // One attempt, no redirect followed; the body of a 2xx answer or a
  // ClientError.
  std::string send_once(Method method, const std::string& url, Body body, Budget budget) {
    Exchange ex = exchange(method, url, "application/json", body, budget, false);
    if (ex.status == 0) throw ClientError::make_transport(url, failure(ex.error.value_or("no response")));
    if (ex.redirected_to) {
      throw ClientError::make_redirect(static_cast<std::uint16_t>(ex.status), url, *ex.redirected_to,
                                       velmora::text::lossy_utf8(ex.body));
    }
    if (!is_success(ex.status)) throw status_error(url, ex);
    if (ex.error) throw ClientError::make_transport(url, failure(*ex.error));
    return std::move(ex.body);
  }

  static ClientError status_error(const std::string& url, const Exchange& ex) {
    // A body that broke off gives an empty failure text.
    std::string text = ex.error ? std::string() : velmora::text::lossy_utf8(ex.body);
    return ClientError::make_status(static_cast<std::uint16_t>(ex.status), url, std::move(text));
  }
};

Client::Client(std::string base_url, std::string token, Timeouts timeouts) {
  global_init();
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  impl_ = std::make_shared<Impl>(std::move(base_url), std::move(token), timeouts, nullptr);
}

Client Client::with_token(std::string token) const {
  Client other(*this);
  other.impl_ =
      std::make_shared<Impl>(impl_->base_url, std::move(token), impl_->timeouts, impl_->connections);
  return other;
}

const std::string& Client::base_url() const {
  return impl_->base_url;
}

std::string Client::full_url(std::string_view path) const {
  return impl_->base_url + std::string(path);
}

GetResult Client::get_with_retry(const std::string& url, std::string_view accept) const {
  return impl_->get_with_retry(url, accept, Budget::Request);
}

std::string Client::get_once(const std::string& url) const {
  return impl_->send_once(Method::Get, url, Body{}, Budget::Request);
}

std::string Client::post_json_body(const std::string& url, const nlohmann::ordered_json& body) const {
  std::string text = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return impl_->send_once(Method::Post, url, Body{&text, nullptr}, Budget::Request);
}

void Client::post_ignore(std::string_view path, const nlohmann::ordered_json& body) const {
  (void)post_json_body(full_url(path), body);
}

void Client::delete_ignore(std::string_view path) const {
  (void)impl_->send_once(Method::Delete, full_url(path), Body{}, Budget::Request);
}

std::string Client::post_multipart_body(const std::string& url, const MultipartFile& file) const {
  return impl_->send_once(Method::Post, url, Body{nullptr, &file}, Budget::Transfer);
}

DownloadedFile Client::download(std::string_view link) const {
  std::string url = resolve_youtrack_url(impl_->base_url, link);
  GetResult result = impl_->get_with_retry(url, "*/*", Budget::Transfer);
  return DownloadedFile{std::move(url), std::move(result.body), std::move(result.content_type)};
}

}  // namespace velmora_client::client

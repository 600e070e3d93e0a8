#include "velmora_client/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/memory_account.hpp"
#include "common/text.hpp"
#include "velmora_client/client_error.hpp"
#include "velmora_client/json_clip.hpp"
#include "velmora_client/json_rows.hpp"
#include "velmora_client/url.hpp"

namespace velmora_client::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "velmora_client::client";
constexpr std::array<std::chrono::milliseconds, 2> kRetryWaits = {200ms, 800ms};
constexpr int kAttempts = 3;
constexpr int kMaxRedirects = 10;
constexpr std::size_t kMaxIdleHandles = 16;
// The longest URL whose handle goes back to the pool (see Lease::discard).
constexpr std::size_t kPooledUrlBytes = 16 * 1024;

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

struct ResponseSink {
  std::string body;
  std::string status_line;
  std::optional<std::string> content_type;
  bool content_type_seen = false;
  // The final answer's announced Content-Length, when it was one number.
  std::optional<std::size_t> announced_length;
  std::optional<std::size_t> max_body;
  bool body_too_large = false;
  // The body is taken in without refusal (`BodyBound::never_refused`).
  bool never_refused = false;
  // What a callback threw, rethrown once curl_easy_perform has returned.
  std::exception_ptr failure;
  // The answer's rows and long texts past its bounds are cut as it
  // arrives (`Request::clip`): the rows first, then the texts of the rows
  // kept.
  AnswerClip* clip = nullptr;
  std::optional<StringClipper> clipper;
  // The answer is to a change: the work's memory account hears its final
  // status as soon as its status line comes (`note_change_answered`), once.
  bool tells_status = false;
  std::optional<RowCutter> rows;
  // The body's bytes as they arrived, before any cut.
  std::size_t received = 0;
  // A 2xx answer's elements go here as they arrive (`Request::elements`),
  // split from the first byte of its body on.
  ElementSink* elements = nullptr;
  std::optional<ArrayElements> split;
  // The bytes of an error answer's body kept to quote it
  // (`Request::quoted_error_bytes`), and whether the answer under way is
  // one, as its status line says.
  std::optional<std::size_t> quoted_error_bytes;
  bool quoting = false;
  // A 2xx answer's body is only counted (`Request::success_body_dropped`),
  // and whether the answer under way is one.
  bool drops_success = false;
  bool dropping = false;
};

// Runs a callback's work. An exception may not unwind through libcurl's C
// frames: it is kept in the sink and the callback answers `refusal`, which
// makes libcurl end the transfer.
template <class F>
std::size_t guarded(ResponseSink& sink, std::size_t refusal, F&& work) noexcept {
  try {
    return std::forward<F>(work)();
  } catch (...) {
    sink.failure = std::current_exception();
    return refusal;
  }
}

int status_code(std::string_view status_line);

// Takes in one piece of the body. Under a bound the buffer is sized from the
// announced length, or grown to at most the bound, so a bounded body never
// holds more than its bound. Any answer other than the piece's size ends the
// transfer.
std::size_t take_in(ResponseSink& sink, const char* data, std::size_t n) {
  std::string& body = sink.body;
  sink.received += n;
  if (sink.quoting) {
    // An error is quoted, not read: its start is kept byte for byte (no
    // lexer drops its white space, no clipper adds a note of ours), the
    // rest only counted.
    const std::size_t kept = *sink.quoted_error_bytes;
    const std::size_t room = kept - std::min(kept, body.size());
    if (room > 0 && body.capacity() < kept) body.reserve(kept);
    body.append(data, std::min(n, room));
    return n;
  }
  if (sink.dropping) return n;
  // A 2xx answer read element by element keeps nothing of a list.
  if (sink.split || (sink.elements != nullptr && is_success(status_code(sink.status_line)))) {
    if (!sink.split) sink.split.emplace(*sink.elements);
    sink.split->feed(std::string_view(data, n));
    return n;
  }
  if (sink.clipper) {
    AnswerClip& clip = *sink.clip;
    // Bytes up to the bound are taken whole, those past it clipped.
    const std::size_t whole =
        clip.received >= clip.uncut_bytes ? 0 : std::min(n, clip.uncut_bytes - clip.received);
    clip.received += n;
    // The rows kept have their texts cut, those past the bound.
    struct Clipping final : RowCutter::Sink {
      StringClipper& clipper;
      std::string& body;
      std::size_t whole;
      const AnswerClip& clip;
      std::size_t had;
      Clipping(StringClipper& c, std::string& b, std::size_t w, const AnswerClip& a)
          : clipper(c), body(b), whole(w), clip(a), had(b.size()) {}
      void take(std::string_view bytes, std::size_t at) override {
        if (at == std::string_view::npos) return clipper.feed(bytes, body, true);
        const std::size_t uncut = at >= whole ? 0 : std::min(bytes.size(), whole - at);
        clipper.feed(bytes.substr(0, uncut), body, false);
        clipper.feed(bytes.substr(uncut), body, true);
      }
      std::size_t kept() const override { return clip.kept + (body.size() - had); }
    };
    const std::size_t cut = sink.clipper->cut();
    Clipping clipping(*sink.clipper, body, whole, clip);
    sink.rows->feed(std::string_view(data, n), clip, clipping);
    clip.cut += sink.clipper->cut() - cut;
    clip.kept += body.size() - clipping.had;
    return n;
  }
  if (sink.max_body) {
    const std::size_t bound = *sink.max_body;
    if ((sink.announced_length && *sink.announced_length > bound) || n > bound - body.size()) {
      sink.body_too_large = true;
      return 0;
    }
    if (body.size() + n > body.capacity()) {
      std::size_t room = std::max(body.size() + n, 2 * body.capacity());
      if (body.empty() && sink.announced_length) room = std::max(room, *sink.announced_length);
      // A fresh buffer of exactly that size: `reserve` on the body itself
      // would round a small step up to twice its capacity, past the bound.
      std::string grown;
      grown.reserve(std::min(room, bound));
      grown.append(body);
      body.swap(grown);
    }
  }
  body.append(data, n);
  return n;
}

// libcurl's body callback. Taking a piece in may be refused (the thread's
// memory account refusing an allocation), which `guarded` turns into the
// end of the transfer; an answer that must not be lost, and the start of an
// error kept to quote it, are taken in where nothing is refused, within
// their bounds.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<ResponseSink*>(user);
  const std::size_t n = size * count;
  return guarded(*sink, 0, [&]() -> std::size_t {
    if (sink->never_refused || sink->quoting) {
      const velmora::memory::NoRefusal unfailing;
      return take_in(*sink, data, n);
    }
    const velmora::memory::MayRefuse refusable(velmora::memory::Place::tracker_answer);
    return take_in(*sink, data, n);
  });
}

// The value of a Content-Length header line when it is one decimal number.
std::optional<std::size_t> content_length(std::string_view value) {
  value = velmora::text::trim(value);
  if (value.empty() || value.size() > 19) return std::nullopt;
  std::size_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

// The status code of a status line ("HTTP/1.1 403 Forbidden", "HTTP/2 200");
// 0 when it holds none.
int status_code(std::string_view status_line) {
  const std::size_t space = status_line.find(' ');
  if (space == std::string_view::npos || status_line.size() < space + 4) return 0;
  int code = 0;
  for (char c : status_line.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

// Keeps the status line, the announced length and the first Content-Type of
// the final response (the type only when every byte is a tab or printable
// ASCII). The final status of a change is told at once: what the work
// answers if it can read no further depends on it.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<ResponseSink*>(user);
  const std::size_t n = size * count;
  return guarded(*sink, 0, [&]() -> std::size_t {
    std::string_view line(data, n);
    if (line.substr(0, 5) == "HTTP/") {  // a new response (after 1xx or a redirect): start over
      // A change is never sent on, and a proxy's answer to CONNECT never
      // comes here: the first final status is the server's answer to it.
      const int code = status_code(line);
      if (sink->tells_status && code >= 200) {
        sink->tells_status = false;
        velmora::memory::note_change_answered(code);
      }
      sink->quoting = sink->quoted_error_bytes && code >= 200 && !is_success(code);
      sink->dropping = sink->drops_success && is_success(code);
      sink->status_line = std::string(velmora::text::trim(line));
      sink->content_type.reset();
      sink->content_type_seen = false;
      sink->announced_length.reset();
      return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    const auto name = line.substr(0, colon);
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
    if (velmora::text::iequals_ascii(name, "content-length")) {
      sink->announced_length = content_length(value);
      return n;
    }
    if (sink->content_type_seen || !velmora::text::iequals_ascii(name, "content-type")) return n;
    sink->content_type_seen = true;
    auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
    while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
    for (unsigned char c : value) {
      if (c != '\t' && (c < 0x20 || c > 0x7E)) return n;
    }
    sink->content_type = std::string(value);
    return n;
  });
}

// Where libcurl is in a multipart file it reads straight from the file's
// bytes. Reading and seeking copy bytes and move an offset; nothing there can
// throw.
struct UploadCursor {
  std::string_view bytes;
  std::size_t at = 0;
};

size_t read_upload(char* buffer, size_t size, size_t count, void* user) noexcept {
  auto* cursor = static_cast<UploadCursor*>(user);
  const std::size_t n = std::min(size * count, cursor->bytes.size() - cursor->at);
  std::memcpy(buffer, cursor->bytes.data() + cursor->at, n);
  cursor->at += n;
  return n;
}

// libcurl rewinds a part when it has to send the body again.
int seek_upload(void* user, curl_off_t offset, int origin) noexcept {
  auto* cursor = static_cast<UploadCursor*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > cursor->bytes.size())
    return CURL_SEEKFUNC_FAIL;
  cursor->at = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// "HTTP/1.1 404 Not Found" gives "Not Found"; HTTP/2 sends no phrase.
std::string reason_phrase(std::string_view status_line) {
  const std::size_t first = status_line.find(' ');
  if (first == std::string_view::npos) return {};
  const std::size_t second = status_line.find(' ', first + 1);
  if (second == std::string_view::npos) return {};
  return std::string(velmora::text::trim(status_line.substr(second + 1)));
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// Set once by `abort_all_requests`.
std::atomic<bool> aborting{false};
constexpr std::string_view kAborted = "the process is shutting down";

// The whole-request limit. It is kept here rather than by libcurl so that
// the time this thread spends waiting for memory room (while the answer's
// bytes are stored, when the work it is sent for has used its part) is left
// out: the tracker is not slow then, and the work has reached it already.
class RequestClock {
 public:
  explicit RequestClock(std::optional<std::chrono::milliseconds> limit)
      : limit_(limit),
        deadline_(Clock::now() + limit.value_or(0ms)),
        waited_(velmora::memory::time_waited()) {}

  // What is left of the limit, past the waits for room so far; nullopt
  // when there is no limit.
  std::optional<std::chrono::milliseconds> remaining() {
    if (!limit_) return std::nullopt;
    const auto waited = velmora::memory::time_waited();
    deadline_ += waited - waited_;
    waited_ = waited;
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
  }

  std::string timed_out(curl_off_t bytes) const {
    return fmt::format("Operation timed out after {} milliseconds with {} bytes received",
                       limit_.value_or(0ms).count(), bytes);
  }

  bool expired = false;
  curl_off_t received = 0;

 private:
  std::optional<std::chrono::milliseconds> limit_;
  Clock::time_point deadline_;
  Clock::duration waited_;
};

// libcurl calls it about once a second at least, also while a transfer waits.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  if (aborting.load()) return 1;
  auto* clock = static_cast<RequestClock*>(user);
  clock->received = received;
  if (auto left = clock->remaining(); left && *left <= 0ms) {
    clock->expired = true;
    return 1;
  }
  return 0;
}

// The name of a list that is a whole answer: the last segment of the
// URL's path ("comments" for .../api/issues/X/comments?fields=...).
std::string list_name(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  return std::string(url.substr(url.rfind('/') + 1));
}

Response failed(std::string why) {
  Response r;
  r.error = std::move(why);
  return r;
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

void abort_all_requests() {
  aborting = true;
}

std::string origin_of(const std::string& url) {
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

// The handle pool and the connections, DNS answers and TLS sessions shared by
// every `Transport` made from one (see `with_bearer`). A connection carries no
// credentials of its own (each request sends its own token), so transports
// acting with different tokens may use the same ones.
struct Transport::Impl {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::mutex pool_mutex;
  std::vector<CURL*> idle;

  Impl() {
    // A lease gives its handle back in its destructor, where nothing may
    // fail: the list never grows past this.
    idle.reserve(kMaxIdleHandles);
    share = curl_share_init();
    if (share == nullptr)
      throw velmora::InvariantError("failed to initialise the HTTP client: curl_share_init failed");
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  ~Impl() {
    for (CURL* h : idle) curl_easy_cleanup(h);
    curl_share_cleanup(share);
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks.at(static_cast<std::size_t>(data)).unlock();
  }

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
      if (discard_) {
        curl_easy_cleanup(handle_);
        return;
      }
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
    // The handle ends with the lease instead of going back to the pool.
    void discard() { discard_ = true; }

   private:
    Impl& impl_;
    CURL* handle_ = nullptr;
    bool discard_ = false;
  };

  Response send(const Request& request, const std::optional<Bearer>& bearer) {
    RequestClock clock(request.limits.total);
    const bool change = request.method != Method::Get;
    const MultipartFile* file = request.file;
    std::string current = request.url;
    for (int hop = 0;; ++hop) {
      Response result;
      if (aborting) return failed(std::string(kAborted));
      std::string origin;
      try {
        origin = origin_of(current);
      } catch (const velmora::Error& e) {
        return failed(std::string(e.message()));
      }
      if (auto left = clock.remaining(); left && *left <= 0ms) return failed(clock.timed_out(clock.received));

      const bool with_token = hop == 0 && bearer && origin == bearer->origin;
      std::string authorization = with_token ? "Bearer " + bearer->token : std::string();
      if (with_token && has_control_byte(authorization)) {
        return failed("the Authorization header value holds a control character; nothing was sent");
      }
      for (const auto& [name, value] : request.headers) {
        if (has_control_byte(name) || has_control_byte(value) || name.find(':') != std::string::npos) {
          return failed(fmt::format("the {} header value holds a control character; nothing was sent", name));
        }
      }
      if (file != nullptr && (has_control_byte(file->file_name) || has_control_byte(file->content_type))) {
        return failed("the file name or content type holds a control character; nothing was sent");
      }

      std::unique_ptr<curl_slist, SlistDeleter> headers;
      auto add_header = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (next == nullptr) throw std::bad_alloc();
        (void)headers.release();
        headers.reset(next);
      };
      if (with_token) add_header("Authorization: " + authorization);
      for (const auto& [name, value] : request.headers) add_header(name + ": " + value);
      add_header("Expect:");

      // Declared before the lease: the handle is reset before these go.
      ResponseSink sink;
      sink.quoted_error_bytes = request.quoted_error_bytes;
      sink.drops_success = request.success_body_dropped;
      if (request.max_body) {
        sink.max_body = request.max_body->bytes;
        sink.never_refused = request.max_body->never_refused;
      } else if (request.elements != nullptr) {
        sink.elements = request.elements;
      } else if (request.clip != nullptr) {
        sink.clip = request.clip;
        sink.clipper.emplace(request.clip->kept_bytes, &request.clip->texts);
        request.clip->answer_name = list_name(current);
        sink.rows.emplace(request.clip->answer_name);
      }
      std::array<char, CURL_ERROR_SIZE> error_buffer{};
      UploadCursor upload;
      std::unique_ptr<curl_mime, MimeDeleter> mime;
      Lease lease(*this);
      CURL* h = lease.get();
      // libcurl keeps copies of a handle's last URL past curl_easy_reset: a
      // pool of handles that carried long URLs would hold megabytes each
      // after their requests have ended.
      if (current.size() > kPooledUrlBytes) lease.discard();

      curl_easy_setopt(h, CURLOPT_SHARE, share);
      // The connection cache is shared by concurrent requests; at libcurl's
      // default of 5 a busy service would close and reopen connections to
      // the tracker all the time.
      curl_easy_setopt(h, CURLOPT_MAXCONNECTS, kKeptConnections);
      curl_easy_setopt(h, CURLOPT_URL, current.c_str());
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer.data());
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
      curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
      curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
      // A proxy's answer to CONNECT is no answer of the server's.
      curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &clock);
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
      if (request.limits.connect) {
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.limits.connect->count()));
      }
      if (request.limits.stall) {
        auto stall_seconds = std::chrono::ceil<std::chrono::seconds>(*request.limits.stall).count();
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(std::max<decltype(stall_seconds)>(1, stall_seconds)));
      }
      switch (request.method) {
        case Method::Get:
          curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
          break;
        case Method::Delete:
          curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
          break;
        case Method::Post:
          if (file != nullptr) {
            // The part is read from the file's own bytes as it is sent
            // (`curl_mime_data` would copy them first).
            mime.reset(curl_mime_init(h));
            if (!mime) throw std::bad_alloc();
            curl_mimepart* part = curl_mime_addpart(mime.get());
            if (part == nullptr) throw std::bad_alloc();
            upload.bytes = file->bytes;
            curl_mime_name(part, "file");
            curl_mime_data_cb(part, static_cast<curl_off_t>(file->bytes.size()), &read_upload, &seek_upload,
                              nullptr, &upload);
            curl_mime_filename(part, file->file_name.c_str());
            if (!file->content_type.empty()) curl_mime_type(part, file->content_type.c_str());
            curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
          } else {
            // Sent from the request's own text, which outlives the transfer.
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.body ? request.body->size() : 0));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body ? request.body->data() : "");
          }
          break;
      }
      if (change) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);

      // From here the request may reach its server, whatever happens next:
      // the work it is sent for has used the server and, when it is a
      // change, may have changed something there. A GET changes nothing:
      // the work may still fail as if no change had been made.
      if (hop == 0) {
        velmora::memory::note_sent();
        // The work's client may have been told already that nothing was
        // changed for it (the service stopping): the change stays unsent.
        if (change && !request.changes_nothing) {
          if (!velmora::memory::note_committed()) return failed(std::string(kAborted));
          sink.tells_status = true;
        }
      }
      CURLcode rc = curl_easy_perform(h);
      if (sink.failure) std::rethrow_exception(sink.failure);
      if (rc == CURLE_OK && sink.elements != nullptr && !sink.split &&
          is_success(status_code(sink.status_line))) {
        // A success without a byte of body: the reader's words for an
        // empty text.
        sink.split.emplace(*sink.elements);
      }
      // A transfer that broke off is the transport's failure, whatever
      // the list had come to.
      if (sink.split && rc == CURLE_OK) {
        sink.split->finish();
        if (!sink.split->is_list()) {
          sink.body = sink.split->start();
          result.elements_fault = sink.split->fault();
        }
      }
      result.elements = sink.split && sink.split->is_list();
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
      if (rc != CURLE_OK) {
        if (rc == CURLE_ABORTED_BY_CALLBACK && clock.expired) {
          result.error = clock.timed_out(clock.received);
        } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
          result.error = std::string(kAborted);
        } else if (sink.body_too_large) {
          result.body_too_large = true;
          std::string().swap(sink.body);
          result.error = fmt::format("the answer exceeds the {}-byte limit; the transfer was stopped there",
                                     *sink.max_body);
        } else {
          result.error = error_buffer[0] != '\0' ? std::string(error_buffer.data()) : curl_easy_strerror(rc);
        }
        long sent = 0;
        curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &sent);
        result.request_sent = sent > 0;
      }

      if (result.status != 0 && is_redirect(result.status)) {
        char* location = nullptr;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
        if (location != nullptr && change) {
          // A change is never sent on: followed as a GET it would be lost
          // while the answer looked like success, and a 307 or 308 would
          // carry its body to wherever the server (or something in front of
          // it) points.
          result.redirected_to = location;
          result.body = std::move(sink.body);
          result.body_received = sink.received;
          return result;
        }
        if (location != nullptr && request.follow_redirects) {
          if (hop >= kMaxRedirects)
            return failed(fmt::format("too many redirects (more than {})", kMaxRedirects));
          current = location;
          continue;
        }
      }
      result.reason = reason_phrase(sink.status_line);
      result.body = std::move(sink.body);
      result.body_received = sink.received;
      result.content_type = std::move(sink.content_type);
      return result;
    }
  }
};

Transport::Transport(std::optional<Bearer> bearer) : bearer_(std::move(bearer)) {
  global_init();
  impl_ = std::make_shared<Impl>();
}

Transport Transport::with_bearer(std::optional<Bearer> bearer) const {
  Transport other(*this);
  other.bearer_ = std::move(bearer);
  return other;
}

Response Transport::send(const Request& request) const {
  return impl_->send(request, bearer_);
}

Response Transport::send_with_retry(const Request& request) const {
  Response last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) {
      std::this_thread::sleep_for(kRetryWaits.at(static_cast<std::size_t>(attempt - 1)));
      velmora::log::debug(kLogTarget, "retrying GET",
                          {{"url", client::shown_url(request.url)}, {"attempt", attempt}});
    }
    last = impl_->send(request, bearer_);
    if (last.status != 0 && !is_server_error(last.status)) return last;
    if (aborting) return last;
  }
  return last;
}

}  // namespace velmora_client::http

#pragma once
// The tracker HTTP client: one YouTrack instance's base URL and bearer token
// over the outbound HTTP layer (`http.hpp`).
//
// Synchronous and thread-safe: any number of threads may call one `Client`
// (or its copies, which share connections) at the same time. Every request
// has a 10-second limit from connecting to the last body byte, except
// attachment transfers (`download`, `post_multipart_json`), which are limited
// by a connect timeout and a stall timeout instead so large files can finish.
// GETs are tried up to three times (after a 5xx answer or when no answer came);
// POST and DELETE are sent exactly once. Failures are `ClientError`s.
//
// GETs follow redirects; a change (POST, DELETE) never does: a redirect
// answer to it is a failure naming the new location. A change that was sent
// but got no answer says that it may have been applied. An error answer's
// body is kept only as far as its failure quotes it, and counted past that
// (`ClientError::make_status`): any size costs the quote.
//
// The bearer token is only sent to the base URL's origin (scheme, host,
// port), never on a redirected request, and a header value holding a control
// byte fails the request before anything is sent.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/codec.hpp"
#include "common/memory_account.hpp"
#include "velmora_client/client_error.hpp"
#include "velmora_client/http.hpp"
#include "velmora_client/url.hpp"

namespace velmora_client::client {

// Initialises libcurl once per process and ignores SIGPIPE. `main` calls it
// before any thread starts; `Client` calls it too, so forgetting is harmless.
// Throws velmora::InvariantError when libcurl cannot be initialised.
void global_init();

// A successful GET: the whole body and the first Content-Type value, kept
// only when every byte is a tab or printable ASCII.
struct GetResult {
  std::string body;
  std::optional<std::string> content_type;
};

struct DownloadedFile {
  std::string url;  // the absolute URL fetched
  std::string bytes;
  std::optional<std::string> content_type;
};

using http::ElementSink;
using http::MultipartFile;

// While one lives on a thread, the JSON answers every `Client` reads on
// that thread (not downloads, nor error answers, which are quoted as the
// tracker sent them) are cut as they arrive (`http::AnswerClip`):
// the answers to the work it spans are taken in whole up to `uncut_bytes`
// together, then each text keeps its first `kept_bytes`; once
// `list_bytes` were kept (each value counting `value_bytes` more than its
// bytes), a list takes no new row (a row under way ends, with
// `rows_after` more at most; an answer after keeps the rows of its first
// `answer_row_bytes`, all of them another `rows_after` at most), and a
// list read page by page ends with the page that lost rows. For work that
// must answer within a bound (an MCP tool call); the command line reads
// answers whole. Scopes nest; the innermost counts.
class ClippedAnswers {
 public:
  ClippedAnswers(std::size_t uncut_bytes, std::size_t kept_bytes, std::size_t list_bytes,
                 std::size_t rows_after, std::size_t answer_row_bytes, std::size_t value_bytes);
  ~ClippedAnswers();
  ClippedAnswers(const ClippedAnswers&) = delete;
  ClippedAnswers& operator=(const ClippedAnswers&) = delete;

  // Texts cut so far, and lists (not those inside rows) that lost rows.
  std::size_t cut() const { return clip_.cut; }
  std::size_t lists_cut() const { return clip_.lists_cut; }
  // The texts cut, each with what it lost.
  const velmora::text::CutTexts& texts() const { return clip_.texts; }
  // Every list that lost rows, by name.
  const std::vector<http::ListCut>& lists() const { return clip_.lists; }
  static http::AnswerClip* current();

 private:
  http::AnswerClip clip_;
  ClippedAnswers* outer_;
};

// While one lives on a thread, the answers read there count toward the
// innermost `ClippedAnswers`' totals only while they are used: when it
// ends, what the work has kept and received is back to what it was when it
// began, with what `keep` added. For answers read, used and dropped (each
// issue of a timeline): a result made of many of them is cut where its own
// bound ends, not where their bytes together would end it. The lists and
// texts cut in it stay counted, so the note can say so. Outside a
// `ClippedAnswers` scope it does nothing.
class DroppedOnceUsed {
 public:
  DroppedOnceUsed();
  ~DroppedOnceUsed();
  DroppedOnceUsed(const DroppedOnceUsed&) = delete;
  DroppedOnceUsed& operator=(const DroppedOnceUsed&) = delete;

  // Whether there are totals to give back (a `ClippedAnswers` scope).
  bool counts() const { return clip_ != nullptr; }
  // What the work keeps of the answers read in it: `bytes` of text in
  // `values` values, each counting `AnswerClip::value_bytes` more.
  void keep(std::size_t bytes, std::size_t values);

 private:
  http::AnswerClip* clip_;
  std::size_t kept_ = 0;
  std::size_t received_ = 0;
  std::size_t kept_since_ = 0;
  std::size_t received_since_ = 0;
};

struct Timeouts {
  // Whole-request limit of every API request (connect to last body byte).
  std::chrono::milliseconds request{10'000};
  // Attachment transfers: limit for connecting, and for a transfer that
  // makes no progress (below 1 byte per second) for this long.
  std::chrono::milliseconds transfer_connect{10'000};
  std::chrono::milliseconds transfer_stall{30'000};
};

class Client {
 public:
  // `base_url` loses every trailing '/'; the token is used as given.
  // Throws velmora::InvariantError when the HTTP client cannot be built.
  Client(std::string base_url, std::string token, Timeouts timeouts = {});

  // A new client of the same tracker, with the same limits, acting with
  // another token. It shares this client's open connections, so clients made
  // per user and per call do not each connect anew.
  Client with_token(std::string token) const;

  const std::string& base_url() const;

  // GET base_url + path (with retry) and decode the body into T.
  template <class T>
  T get_json(std::string_view path) const {
    std::string url = full_url(path);
    GetResult result = get_with_retry(url, "application/json");
    return decode_body<T>(url, result.body, result.content_type);
  }

  // GET a full URL with up to three attempts (waits of 200 ms and 800 ms).
  GetResult get_with_retry(const std::string& url, std::string_view accept) const;

  // GET base_url + path (with retry), a JSON list, and hand its elements
  // to `rows` one by one as they arrive (`http::Request::elements`),
  // keeping none: for work that weighs each row and keeps few (a lookup by
  // name). `rows.begin()` comes before each answer's first element. The
  // answer is never cut (a `ClippedAnswers` scope does not apply): what
  // the work keeps of it, it counts itself (`DroppedOnceUsed::keep`). An
  // answer that is not a list, or a list that breaks off, fails as
  // `get_json<std::vector<...>>` fails on it, in the same words, and of an
  // answer that is not a list no more is held than those words quote (a
  // string's value by its start, `http::kQuotedValueBytes`); a
  // `velmora::codec::DecodeError` that `rows` throws fails as a decode
  // failure of the answer.
  void get_rows(std::string_view path, ElementSink& rows) const;

  // GET a full URL once, "Accept: application/json", without following a
  // redirect (a redirect is a status failure), and return the body of a 2xx
  // answer.
  std::string get_once(const std::string& url) const;

  // POST a compact JSON body once and decode the answer into T.
  template <class T>
  T post_json(std::string_view path, const nlohmann::ordered_json& body) const {
    std::string url = full_url(path);
    return decode_body<T>(url, post_json_body(url, body));
  }

  // POST a JSON body once; any 2xx answer succeeds, its body is counted
  // and dropped as it arrives (an error's is quoted as with any request).
  void post_ignore(std::string_view path, const nlohmann::ordered_json& body) const;

  // DELETE once; any 2xx answer succeeds, its body is counted and dropped
  // as it arrives.
  void delete_ignore(std::string_view path) const;

  // POST a multipart form with one part named "file" once, and decode the
  // answer into T. Not cut by the whole-request limit.
  template <class T>
  T post_multipart_json(std::string_view path, const MultipartFile& file) const {
    std::string url = full_url(path);
    return decode_body<T>(url, post_multipart_body(url, file));
  }

  // GET an attachment link (relative links are resolved against the base
  // URL) with the GET retry, "Accept: */*", and no whole-request limit. A link
  // on another origin is fetched without the token. With `max_bytes`, a file
  // larger than that stops the transfer as soon as it is known (from its
  // announced length, else as its bytes arrive) and fails as a transport
  // error naming the bound, without another attempt.
  DownloadedFile download(std::string_view link, std::optional<std::size_t> max_bytes = std::nullopt) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;

  std::string full_url(std::string_view path) const;
  // The body of the 2xx answer; empty, and none of it held, unless
  // `answer_read`.
  std::string post_json_body(const std::string& url, const nlohmann::ordered_json& body,
                             bool answer_read = true) const;
  std::string post_multipart_body(const std::string& url, const MultipartFile& file) const;

  template <class T>
  static T decode_body(const std::string& url, std::string_view body,
                       const std::optional<std::string>& content_type = std::nullopt) {
    try {
      const velmora::memory::MayRefuse refusable(velmora::memory::Place::tracker_record);
      return velmora::codec::decode<T>(body);
    } catch (const velmora::codec::DecodeError&) {
      throw ClientError::make_decode(url, std::current_exception(), body, content_type);
    }
  }
};

}  // namespace velmora_client::client

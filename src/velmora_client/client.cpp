#include "velmora_client/client.hpp"

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"

namespace velmora_client::client {
namespace {

std::exception_ptr failure(std::string text) {
  return std::make_exception_ptr(velmora::Error(std::move(text)));
}

ClientError status_error(const std::string& url, http::Response& r) {
  // A body that broke off gives an empty failure text.
  if (r.error) return ClientError::make_status(static_cast<std::uint16_t>(r.status), url, std::string());
  // The start of the error as the tracker sent it (`quoted_error_bytes`):
  // the quote counts every byte it sent past that start.
  const std::size_t cut = r.body_received > r.body.size() ? r.body_received - r.body.size() : 0;
  return ClientError::make_status(static_cast<std::uint16_t>(r.status), url, std::move(r.body), cut);
}

std::optional<http::Bearer> bearer_for(const std::string& base_url, std::string token) {
  try {
    return http::Bearer{std::move(token), http::origin_of(base_url)};
  } catch (const velmora::Error&) {
    // Requests to such a base URL fail on their own; the token goes nowhere.
    return std::nullopt;
  }
}

}  // namespace

void global_init() {
  http::global_init();
}

namespace {
thread_local ClippedAnswers* innermost_clip = nullptr;
}  // namespace

ClippedAnswers::ClippedAnswers(std::size_t uncut_bytes, std::size_t kept_bytes, std::size_t list_bytes,
                               std::size_t rows_after, std::size_t answer_row_bytes, std::size_t value_bytes)
    : outer_(innermost_clip) {
  clip_.uncut_bytes = uncut_bytes;
  clip_.kept_bytes = kept_bytes;
  clip_.list_bytes = list_bytes;
  clip_.rows_after = rows_after;
  clip_.answer_row_bytes = answer_row_bytes;
  clip_.value_bytes = value_bytes;
  innermost_clip = this;
}

ClippedAnswers::~ClippedAnswers() {
  innermost_clip = outer_;
}

http::AnswerClip* ClippedAnswers::current() {
  return innermost_clip == nullptr ? nullptr : &innermost_clip->clip_;
}

DroppedOnceUsed::DroppedOnceUsed() : clip_(ClippedAnswers::current()) {
  if (clip_ == nullptr) return;
  kept_ = clip_->kept;
  received_ = clip_->received;
}

DroppedOnceUsed::~DroppedOnceUsed() {
  if (clip_ == nullptr) return;
  clip_->kept = kept_ + kept_since_;
  clip_->received = received_ + received_since_;
}

void DroppedOnceUsed::keep(std::size_t bytes, std::size_t values) {
  if (clip_ == nullptr) return;
  kept_since_ += bytes + values * clip_->value_bytes;
  received_since_ += bytes;
}

struct Client::Impl {
  std::string base_url;
  Timeouts timeouts;
  http::Transport transport;

  Impl(std::string base, std::string token, Timeouts limits)
      : base_url(std::move(base)), timeouts(limits), transport(bearer_for(base_url, std::move(token))) {}

  // Shares `other`'s open connections (see `Client::with_token`).
  Impl(const Impl& other, std::string token)
      : base_url(other.base_url),
        timeouts(other.timeouts),
        transport(other.transport.with_bearer(bearer_for(base_url, std::move(token)))) {}

  // Request: the whole-request limit. Transfer: connect and stall limits.
  http::Limits request_limits() const { return http::Limits{timeouts.request, std::nullopt, std::nullopt}; }
  http::Limits transfer_limits() const {
    return http::Limits{std::nullopt, timeouts.transfer_connect, timeouts.transfer_stall};
  }

  GetResult get_with_retry(const std::string& url, std::string_view accept, http::Limits limits,
                           std::optional<std::size_t> max_bytes = std::nullopt) const {
    http::Request request;
    request.url = url;
    request.headers = {{"Accept", std::string(accept)}};
    request.follow_redirects = true;
    request.limits = limits;
    if (max_bytes) request.max_body = http::BodyBound{.bytes = *max_bytes};
    if (!max_bytes && accept == "application/json") request.clip = ClippedAnswers::current();
    request.quoted_error_bytes = kQuotedBodyKept;
    http::Response r = transport.send_with_retry(request);
    if (r.status == 0) throw ClientError::make_transport(url, failure(r.error.value_or("no response")));
    if (!http::is_success(r.status)) throw status_error(url, r);
    if (r.error) throw ClientError::make_transport(url, failure(*r.error));
    return GetResult{std::move(r.body), std::move(r.content_type)};
  }

  // One attempt, no redirect followed; the body of a 2xx answer or a
  // ClientError.
  std::string send_once(http::Request request) const {
    const std::string url = request.url;
    request.headers.insert(request.headers.begin(), {"Accept", "application/json"});
    request.clip = ClippedAnswers::current();
    request.quoted_error_bytes = kQuotedBodyKept;
    http::Response r = transport.send(request);
    if (r.error && request.method != http::Method::Get && r.request_sent) {
      // Once the request went out, a change whose answer never came may
      // still have been made: the user must look before sending it again.
      *r.error += "; the request was sent, so the change may have been applied";
    }
    if (r.status == 0) throw ClientError::make_transport(url, failure(r.error.value_or("no response")));
    if (r.redirected_to) {
      throw ClientError::make_redirect(static_cast<std::uint16_t>(r.status), url, *r.redirected_to,
                                       velmora::text::lossy_utf8(r.body));
    }
    if (!http::is_success(r.status)) throw status_error(url, r);
    if (r.error) throw ClientError::make_transport(url, failure(*r.error));
    return std::move(r.body);
  }
};

Client::Client(std::string base_url, std::string token, Timeouts timeouts) {
  global_init();
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  impl_ = std::make_shared<Impl>(std::move(base_url), std::move(token), timeouts);
}

Client Client::with_token(std::string token) const {
  Client other(*this);
  other.impl_ = std::make_shared<Impl>(*impl_, std::move(token));
  return other;
}

const std::string& Client::base_url() const {
  return impl_->base_url;
}

std::string Client::full_url(std::string_view path) const {
  // As large as the request's path, which may carry a client's value.
  const velmora::memory::MayRefuse refusable(velmora::memory::Place::tracker_url);
  std::string url;
  url.reserve(impl_->base_url.size() + path.size());
  url += impl_->base_url;
  url += path;
  return url;
}

GetResult Client::get_with_retry(const std::string& url, std::string_view accept) const {
  return impl_->get_with_retry(url, accept, impl_->request_limits());
}

void Client::get_rows(std::string_view path, ElementSink& rows) const {
  const std::string url = full_url(path);
  http::Request request;
  request.url = url;
  request.headers = {{"Accept", "application/json"}};
  request.follow_redirects = true;
  request.limits = impl_->request_limits();
  request.elements = &rows;
  request.quoted_error_bytes = kQuotedBodyKept;
  http::Response r;
  try {
    r = impl_->transport.send_with_retry(request);
  } catch (const velmora::codec::DecodeError&) {
    // The answer began as a JSON list does: the reader's words tell where
    // it went wrong.
    throw ClientError::make_decode(url, std::current_exception(), "[", std::nullopt);
  }
  if (r.status == 0) throw ClientError::make_transport(url, failure(r.error.value_or("no response")));
  if (!http::is_success(r.status)) throw status_error(url, r);
  if (r.error) throw ClientError::make_transport(url, failure(*r.error));
  if (r.elements) return;
  // Not a list: the reader of a list says why, and the start of the body
  // what came instead (an HTML page, nothing).
  throw ClientError::make_decode(
      url, std::make_exception_ptr(velmora::codec::DecodeError(r.elements_fault.value_or("expected a list"))),
      r.body, r.content_type);
}

std::string Client::get_once(const std::string& url) const {
  http::Request request;
  request.url = url;
  request.limits = impl_->request_limits();
  return impl_->send_once(std::move(request));
}

std::string Client::post_json_body(const std::string& url, const nlohmann::ordered_json& body,
                                   bool answer_read) const {
  http::Request request;
  request.success_body_dropped = !answer_read;
  request.method = http::Method::Post;
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  {
    const velmora::memory::MayRefuse refusable(velmora::memory::Place::tracker_request);
    // Written into a string of its exact size: `dump` grows its own to about
    // twice the text, copying it on the way, and the request holds that
    // room for as long as it waits on the tracker.
    std::string text;
    text.reserve(velmora::codec::json_text_size(body, -1));
    velmora::codec::append_json_text(text, body, -1);
    request.body = std::move(text);
  }
  request.limits = impl_->request_limits();
  return impl_->send_once(std::move(request));
}

void Client::post_ignore(std::string_view path, const nlohmann::ordered_json& body) const {
  // A tracker answers a change with the entity it made, texts and all:
  // unread, none of it is held.
  (void)post_json_body(full_url(path), body, false);
}

void Client::delete_ignore(std::string_view path) const {
  http::Request request;
  request.method = http::Method::Delete;
  request.url = full_url(path);
  request.limits = impl_->request_limits();
  request.success_body_dropped = true;
  (void)impl_->send_once(std::move(request));
}

std::string Client::post_multipart_body(const std::string& url, const MultipartFile& file) const {
  http::Request request;
  request.method = http::Method::Post;
  request.url = url;
  request.file = &file;
  request.limits = impl_->transfer_limits();
  return impl_->send_once(std::move(request));
}

DownloadedFile Client::download(std::string_view link, std::optional<std::size_t> max_bytes) const {
  std::string url = resolve_youtrack_url(impl_->base_url, link);
  GetResult result = impl_->get_with_retry(url, "*/*", impl_->transfer_limits(), max_bytes);
  return DownloadedFile{std::move(url), std::move(result.body), std::move(result.content_type)};
}

}  // namespace velmora_client::client

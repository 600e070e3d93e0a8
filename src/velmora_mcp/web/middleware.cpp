#include "velmora_mcp/web/middleware.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace velmora_mcp::web {
namespace {

constexpr std::string_view log_target = "velmora_mcp::web";
constexpr std::string_view trace_target = velmora::log::http_request_target;

std::string_view version_text(unsigned version) {
  switch (version) {
    case 10:
      return "HTTP/1.0";
    case 11:
      return "HTTP/1.1";
    default:
      return "HTTP/?";
  }
}

}  // namespace

std::atomic<std::uint64_t> REQUEST_SEQ{1};

std::string_view request_path(std::string_view target) {
  auto path = target.substr(0, target.find_first_of("?#"));
  return path.empty() ? std::string_view("/") : path;
}

RequestTrace::RequestTrace(const HttpRequest& head)
    : id_(REQUEST_SEQ.fetch_add(1)), start_(std::chrono::steady_clock::now()) {
  // A client's own text: a crowd's long paths make no long lines.
  const std::string method = velmora::text::client_text_shown(head.method_string());
  const std::string path = velmora::text::client_text_shown(request_path(head.target()));
  level_ = path == "/healthz" ? velmora::log::Level::debug : velmora::log::Level::info;
  // A span that its level filters out is not entered: events inside it then
  // carry no trace of it, as with the level filter of any span.
  if (velmora::log::enabled(log_target, level_)) {
    spans_.push_back(std::make_shared<velmora::log::SpanData>(
        velmora::log::SpanData{"http_request", {{"request_id", id_}, {"method", method}, {"path", path}}}));
  }
  traced_ = velmora::log::enabled(trace_target, velmora::log::Level::debug);
  if (traced_) {
    spans_.push_back(std::make_shared<velmora::log::SpanData>(velmora::log::SpanData{
        "request", {{"method", method}, {"uri", path}, {"version", version_text(head.version())}}}));
    velmora::log::SpanScope scope(spans_);
    velmora::log::debug(trace_target, "started processing request");
  }
}

void RequestTrace::handled(unsigned status) {
  const auto latency_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_)
          .count());
  {
    velmora::log::SpanScope scope(spans_);
    if (traced_) {
      velmora::log::debug(trace_target, "finished processing request",
                          {{"latency_ms", latency_ms}, {"status", status}});
    }
    if (status >= 500) {
      // A crowd refused with 503 would write a line per request.
      velmora::log::repeated_event(
          velmora::log::RepeatKey("failed").numbered(static_cast<std::uint16_t>(status)), trace_target,
          velmora::log::Level::error, "response failed",
          {{"classification", fmt::format("Status code: {} {}", status,
                                          http::obsolete_reason(static_cast<http::status>(status)))},
           {"latency_ms", latency_ms}});
    }
  }
  // The request log's own event sits in its span only, outside the trace's.
  velmora::log::SpanStack own(spans_.begin(), spans_.end() - (traced_ ? 1 : 0));
  velmora::log::SpanScope scope(std::move(own));
  velmora::log::Fields fields{{"status", status}, {"latency_ms", latency_ms}};
  if (status < 400) {
    velmora::log::event(log_target, level_, "handled request", std::move(fields));
  } else {
    // Refusals (404, 503, ...) are what a crowd repeats: each status is
    // written at once, then once a second with the count of the others.
    velmora::log::repeated_event(
        velmora::log::RepeatKey("handled").numbered(static_cast<std::uint16_t>(status)), log_target, level_,
        "handled request", std::move(fields));
  }
}

RequestTrace trace_requests(const HttpRequest& head) {
  return RequestTrace(head);
}

bool is_cors_preflight(const HttpRequest& head) {
  return head.method() == http::verb::options && head.find("Access-Control-Request-Method") != head.end();
}

HttpResponse cors_preflight() {
  HttpResponse res{http::status::ok, 11};
  res.set(http::field::access_control_allow_methods, "GET,POST,OPTIONS");
  res.set(http::field::access_control_allow_headers, "authorization,content-type");
  res.prepare_payload();
  return res;
}

void add_cors_headers(const http::fields& request, http::fields& response) {
  if (request.find(http::field::origin) != request.end()) {
    response.set(http::field::access_control_allow_origin, "*");
  }
}

}  // namespace velmora_mcp::web

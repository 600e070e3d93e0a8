#include "vel/commands/version/http_get.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <string_view>

#include "common/text.hpp"

namespace vel::commands::version {

namespace {

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

struct Transfer {
  std::string body;
  std::string status_line;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Transfer*>(user)->body.append(data, size * count);
  return size * count;
}

// Keeps the last status line seen, so a redirect's final answer wins.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/"))
    static_cast<Transfer*>(user)->status_line = std::string(velmora::text::trim(line));
  return size * count;
}

// "HTTP/1.1 404 Not Found" gives "Not Found"; HTTP/2 sends no phrase.
std::string reason_phrase(std::string_view status_line) {
  const std::size_t first = status_line.find(' ');
  if (first == std::string_view::npos) return {};
  const std::size_t second = status_line.find(' ', first + 1);
  if (second == std::string_view::npos) return {};
  return std::string(velmora::text::trim(status_line.substr(second + 1)));
}

void check(CURLcode code, const char* what) {
  if (code != CURLE_OK)
    throw velmora::InvariantError(fmt::format("curl option {}: {}", what, curl_easy_strerror(code)));
}

}  // namespace

GetReply http_get(const std::string& url, const GetLimits& limits) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw velmora::InvariantError("cannot create an HTTP client handle");
  CURL* h = curl.get();
  Transfer transfer;
  char error_text[CURL_ERROR_SIZE] = {0};

  check(curl_easy_setopt(h, CURLOPT_URL, url.c_str()), "URL");
  check(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L), "NOSIGNAL");
  check(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"), "PROTOCOLS");
  check(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"), "REDIR_PROTOCOLS");
  check(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L), "FOLLOWLOCATION");
  check(curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L), "MAXREDIRS");
  check(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect.count())),
        "CONNECTTIMEOUT");
  if (limits.total)
    check(curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(limits.total->count())), "TIMEOUT");
  check(curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes), "LOW_SPEED_LIMIT");
  check(curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count())),
        "LOW_SPEED_TIME");
  check(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text), "ERRORBUFFER");
  check(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body), "WRITEFUNCTION");
  check(curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer), "WRITEDATA");
  check(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header), "HEADERFUNCTION");
  check(curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer), "HEADERDATA");

  const CURLcode result = curl_easy_perform(h);
  if (result != CURLE_OK) {
    const std::string detail = error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(result);
    throw TransportError(fmt::format("error sending request for url ({}): {}", url, detail));
  }

  GetReply reply;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  const std::string reason = reason_phrase(transfer.status_line);
  reply.status_text =
      reason.empty() ? std::to_string(reply.status) : fmt::format("{} {}", reply.status, reason);
  reply.body = std::move(transfer.body);
  return reply;
}

velmora::Error status_error(const GetReply& reply, const std::string& url) {
  return velmora::Error(fmt::format("HTTP status {} for url ({})", reply.status_text, url));
}

}  // namespace vel::commands::version

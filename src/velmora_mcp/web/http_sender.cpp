#include "velmora_mcp/web/http_sender.hpp"

#include <curl/curl.h>

#include <array>
#include <memory>

#include <fmt/format.h>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>

#include "velmora_client/client.hpp"

namespace velmora_mcp::web {
namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool has_control_byte(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

HttpSender::HttpSender(SendLimits limits) : limits_(limits) {
  velmora_client::client::global_init();
}

IncomingResponse HttpSender::send(const OutgoingRequest& request) const {
  // libcurl would guess a scheme for a URL without one; only absolute http
  // and https URLs go out.
  auto parsed = boost::urls::parse_uri(request.url);
  if (!parsed) {
    throw SendError(fmt::format("invalid URL {}: {}", request.url, parsed.error().message()), false);
  }
  if (parsed->scheme_id() != boost::urls::scheme::http && parsed->scheme_id() != boost::urls::scheme::https) {
    throw SendError(fmt::format("URL scheme is not allowed: {}", request.url), false);
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) throw std::bad_alloc();
    (void)headers.release();
    headers.reset(next);
  };
  for (const auto& [name, value] : request.headers) {
    if (has_control_byte(name) || has_control_byte(value) || name.find(':') != std::string::npos) {
      throw SendError(fmt::format("the {} header holds a control character; nothing was sent", name), false);
    }
    add_header(name + ": " + value);
  }
  // libcurl would add "Expect: 100-continue" to large bodies and stall
  // against servers that never answer 100.
  add_header("Expect:");

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) throw velmora::InvariantError("failed to initialise the HTTP client: curl_easy_init failed");
  CURL* h = easy.get();
  std::string body;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.whole_request.count()));
  curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer.data());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, request.body.c_str());
  } else if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    throw velmora::InvariantError(fmt::format("unsupported HTTP method {}", request.method));
  }

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    std::string text = error_buffer[0] != '\0' ? std::string(error_buffer.data()) : curl_easy_strerror(rc);
    throw SendError(fmt::format("error sending request for url ({}): {}", request.url, text), status != 0);
  }
  return IncomingResponse{static_cast<int>(status), std::move(body)};
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

std::string form_body(const TextPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += form_encode(name);
    out.push_back('=');
    out += form_encode(value);
  }
  return out;
}

std::string status_text(int status) {
  namespace http = boost::beast::http;
  auto kind = http::int_to_status(static_cast<unsigned>(status));
  if (status < 0 || kind == http::status::unknown) return std::to_string(status);
  return fmt::format("{} {}", status, std::string_view(http::obsolete_reason(kind)));
}

}  // namespace velmora_mcp::web

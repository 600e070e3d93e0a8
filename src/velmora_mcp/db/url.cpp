#include "velmora_mcp/db/url.hpp"

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/text.hpp"

namespace velmora_mcp::db {
namespace {

std::string_view strip_scheme(std::string_view url) {
  if (url.starts_with("sqlite://")) return url.substr(9);
  if (url.starts_with("sqlite:")) return url.substr(7);
  return url;
}

// Keys and values are compared exactly after decoding, so "Mode" or "RO" throw. A key repeated in
// the query is applied again and the later value wins, but in_memory stays true once mode=memory
// has set it.
void apply_parameter(ConnectOptions& options, const std::string& key, const std::string& value) {
  if (key == "mode") {
    if (value == "ro") {
      options.mode = ConnectOptions::Mode::read_only;
    } else if (value == "rw") {
      options.mode = ConnectOptions::Mode::read_write;
    } else if (value == "rwc") {
      options.mode = ConnectOptions::Mode::read_write_create;
    } else if (value == "memory") {
      options.mode = ConnectOptions::Mode::memory;
      options.in_memory = true;
    } else {
      throw velmora::Error(fmt::format("unknown value {} for `mode`", value));
    }
  } else if (key == "cache") {
    if (value == "private") {
      options.cache = ConnectOptions::Cache::private_cache;
    } else if (value == "shared") {
      options.cache = ConnectOptions::Cache::shared;
    } else {
      throw velmora::Error(fmt::format("unknown value {} for `cache`", value));
    }
  } else if (key == "immutable") {
    if (value == "true") {
      options.immutable = true;
    } else if (value == "false") {
      options.immutable = false;
    } else {
      throw velmora::Error(fmt::format("unknown value {} for `immutable`", value));
    }
  } else if (key == "vfs") {
    options.vfs = value;
  } else {
    throw velmora::Error(fmt::format("unknown query parameter `{}` while parsing connection URL", key));
  }
}

}  // namespace

ConnectOptions parse_database_url(std::string_view url) {
  std::string_view rest = strip_scheme(url);
  std::string_view path = rest;
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    path = rest.substr(0, q);
    query = rest.substr(q + 1);
  }

  ConnectOptions options;
  std::string decoded = velmora::text::percent_decode(path, false);
  if (!velmora::text::is_valid_utf8(decoded)) {
    throw velmora::Error("database path is not valid UTF-8 after percent-decoding");
  }
  std::string_view file = decoded;
  if (file.starts_with("file:")) file.remove_prefix(5);
  if (file == ":memory:") {
    options.in_memory = true;
  } else {
    options.filename = std::filesystem::path(std::string(file));
  }

  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Empty pieces from "&&" or a trailing "&" are skipped. A piece without "=" gets an empty
    // value, which among the known keys only `vfs` accepts.
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string key = velmora::text::percent_decode(piece.substr(0, eq), true);
    std::string value = eq == std::string_view::npos
                            ? std::string()
                            : velmora::text::percent_decode(piece.substr(eq + 1), true);
    apply_parameter(options, key, value);
  }

  if (options.filename.empty() && !options.in_memory) {
    throw velmora::Error("the URL names no database file");
  }
  return options;
}

std::optional<std::filesystem::path> parent_dir_for_url(std::string_view url) {
  // This raw, undecoded screen returns no directory for ":memory:" and mode=memory before the full
  // parse runs.
  if (url.starts_with("sqlite:")) {
    std::string_view rest = url.substr(7);
    if (rest.starts_with("//")) rest.remove_prefix(2);
    std::string_view path = rest;
    std::string_view query;
    if (auto q = rest.find('?'); q != std::string_view::npos) {
      path = rest.substr(0, q);
      query = rest.substr(q + 1);
    }
    if (path.starts_with("file:")) path.remove_prefix(5);
    if (path == ":memory:") return std::nullopt;
    while (!query.empty()) {
      auto amp = query.find('&');
      std::string_view piece = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
      auto eq = piece.find('=');
      if (eq != std::string_view::npos && piece.substr(0, eq) == "mode" && piece.substr(eq + 1) == "memory") {
        return std::nullopt;
      }
    }
  }

  ConnectOptions options;
  try {
    options = parse_database_url(url);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (options.in_memory) return std::nullopt;
  auto parent = options.filename.parent_path();
  if (parent.empty()) return std::nullopt;
  return parent;
}

}  // namespace velmora_mcp::db

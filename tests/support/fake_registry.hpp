#pragma once
// A fake generic package registry for self-update tests, on the shared test
// HTTP server: the version list ("/api/v1/packages/<owner>?type=generic&q=")
// and the release files ("/api/packages/<owner>/generic/<name>/<folder>/<file>",
// with ".sha256" sidecars). Failures are scripted on `server()`.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/http_server.hpp"

namespace velmora::testing {

class FakeRegistry {
 public:
  explicit FakeRegistry(std::string owner = "quillfen", std::string name = "velmora-cli");

  HttpServer& server() { return server_; }
  // "http://127.0.0.1:<port>/api/packages/<owner>/generic/<name>".
  std::string base_url() const;
  // The paths below the server, for scripting failures and reading the log.
  std::string list_path() const;  // "/api/v1/packages/<owner>"
  std::string file_path(const std::string& folder, const std::string& file) const;  // ".../<folder>/<file>"

  // Adds an entry to the version list (any package name, any version text).
  void list(std::string package, std::string version);
  // Lists `version` for this package and publishes `bytes` as
  // "v<version>/<asset>" with a matching "<digest>  <asset>" sidecar.
  void publish(const std::string& version, const std::string& asset, std::string bytes);
  // Publishes `bytes` as "latest/<asset>" with a matching sidecar.
  void publish_latest(const std::string& asset, std::string bytes);
  // Serves `bytes` at "<folder>/<file>", or nothing (404) when absent.
  void set_file(const std::string& folder, const std::string& file, std::optional<std::string> bytes);

  static std::string sha256_hex(const std::string& bytes);

 private:
  std::string owner_;
  std::string name_;
  HttpServer server_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> entries_;
  std::map<std::string, std::string> files_;  // "<folder>/<file>" -> bytes
};

}  // namespace velmora::testing

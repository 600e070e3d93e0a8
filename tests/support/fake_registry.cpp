/*
 * Serves a package registry's version list and release files from two collections kept under one
 * mutex. `list` and `publish` add version entries; `publish`, `publish_latest` and `set_file` fill
 * the files. The two routes registered by the constructor read both on each request.
 */
#include "support/fake_registry.hpp"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

namespace velmora::testing {

FakeRegistry::FakeRegistry(std::string owner, std::string name)
    : owner_(std::move(owner)), name_(std::move(name)) {
  // The registry's search matches every package whose name contains the
  // query, as the real one does.
  server_.route("GET", "/api/v1/packages/{owner}", [this](const HttpRequest& request) {
    // Any other owner, or a missing or different type, answers 404 before the lock is taken.
    if (request.params.at("owner") != owner_ || request.query_param("type") != "generic") {
      return HttpResponse::json(404, {{"message", "not found"}});
    }
    // An absent q is empty and so matches every entry. The "id" is the 1-based position in this
    // answer, not among all entries.
    const std::string query = request.query_param("q").value_or("");
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    std::lock_guard lock(mutex_);
    for (const auto& [package, version] : entries_) {
      if (package.find(query) == std::string::npos) continue;
      list.push_back({{"id", list.size() + 1},
                      {"owner", {{"login", owner_}}},
                      {"name", package},
                      {"version", version},
                      {"type", "generic"}});
    }
    return HttpResponse::json(200, list);
  });
  server_.route(
      "GET", "/api/packages/{owner}/generic/{name}/{folder}/{file}", [this](const HttpRequest& request) {
        if (request.params.at("owner") == owner_ && request.params.at("name") == name_) {
          std::lock_guard lock(mutex_);
          const auto it = files_.find(request.params.at("folder") + "/" + request.params.at("file"));
          if (it != files_.end()) return HttpResponse::bytes(200, it->second, "application/octet-stream");
        }
        return HttpResponse::text(404, "package file not found");
      });
}

std::string FakeRegistry::base_url() const {
  return server_.origin() + "/api/packages/" + owner_ + "/generic/" + name_;
}

std::string FakeRegistry::list_path() const {
  return "/api/v1/packages/" + owner_;
}

std::string FakeRegistry::file_path(const std::string& folder, const std::string& file) const {
  return "/api/packages/" + owner_ + "/generic/" + name_ + "/" + folder + "/" + file;
}

void FakeRegistry::list(std::string package, std::string version) {
  std::lock_guard lock(mutex_);
  entries_.emplace_back(std::move(package), std::move(version));
}

void FakeRegistry::publish(const std::string& version, const std::string& asset, std::string bytes) {
  list(name_, version);
  // A version given as "1.2.0" is filed under "v1.2.0"; one already starting with 'v' is used as
  // is. The sidecar holds the lowercase hex digest, two blanks and the asset name, and it is
  // written before the asset.
  const std::string folder = version.starts_with('v') ? version : "v" + version;
  set_file(folder, asset + ".sha256", sha256_hex(bytes) + "  " + asset + "\n");
  set_file(folder, asset, std::move(bytes));
}

void FakeRegistry::publish_latest(const std::string& asset, std::string bytes) {
  set_file("latest", asset + ".sha256", sha256_hex(bytes) + "  " + asset + "\n");
  set_file("latest", asset, std::move(bytes));
}

void FakeRegistry::set_file(const std::string& folder, const std::string& file,
                            std::optional<std::string> bytes) {
  std::lock_guard lock(mutex_);
  if (bytes) {
    files_[folder + "/" + file] = std::move(*bytes);
  } else {
    // Absent bytes remove the file, so it answers 404 again.
    files_.erase(folder + "/" + file);
  }
}

std::string FakeRegistry::sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

}  // namespace velmora::testing

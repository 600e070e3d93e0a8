#pragma once
// Knowledge-base articles and a project's VCS integration.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/codec.hpp"
#include "velmora_client/models/user.hpp"

namespace velmora_client::models {

using Json = nlohmann::ordered_json;

// The parent of an article.
struct ArticleRef {
  std::string id;
  std::string id_readable;
  std::string summary;

  bool operator==(const ArticleRef&) const = default;
};

// The project of an article.
struct ArticleProjectRef {
  std::string id;  // the project's internal id
  std::string short_name;
  std::string name;

  bool operator==(const ArticleProjectRef&) const = default;
};

struct ArticleTag {
  std::string id;
  std::string name;

  bool operator==(const ArticleTag&) const = default;
};

// One knowledge-base article. Times are epoch milliseconds.
struct Article {
  std::string id;
  std::string id_readable;
  std::string summary;
  std::string content;  // Markdown
  std::int64_t updated = 0;
  std::int64_t created = 0;
  bool has_children = false;
  std::optional<ArticleRef> parent_article;
  std::optional<ArticleProjectRef> project;
  std::vector<ArticleTag> tags;
  std::optional<Json> visibility;  // as the tracker sent it
  std::optional<Author> reporter;

  bool operator==(const Article&) const = default;
};

// A VCS server configured for the whole tracker instance (only read).
struct VcsServer {
  std::string id;
  std::string url;

  bool operator==(const VcsServer&) const = default;
};

// One VCS processor of a project in flat form: the tracker nests the server
// as an object, this record carries its URL and id. Only written.
struct VcsProcessor {
  std::string id;
  std::string type;  // written as `$type`, such as "GiteaChangesProcessor"
  bool enabled = false;
  std::string path;  // repository path on the server, such as owner/repo
  std::string branch_specification;
  std::string committers;  // the name of the committers' user group, empty for none
  std::string server_url;
  std::string server_id;

  bool operator==(const VcsProcessor&) const = default;
};

}  // namespace velmora_client::models

VELMORA_CODEC_RECORD(velmora_client::models::ArticleRef)
VELMORA_CODEC_RECORD(velmora_client::models::ArticleProjectRef)
VELMORA_CODEC_RECORD(velmora_client::models::ArticleTag)
VELMORA_CODEC_RECORD(velmora_client::models::Article)
VELMORA_CODEC_READ_ONLY(velmora_client::models::VcsServer)
VELMORA_CODEC_WRITE_ONLY(velmora_client::models::VcsProcessor)

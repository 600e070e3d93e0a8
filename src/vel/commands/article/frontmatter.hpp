#pragma once
// The article file: a YAML front matter between two "---" lines, one empty
// line, then the article's Markdown content byte for byte.
//
//   ---
//   id: 226-1
//   id_readable: DOC-A-1
//   summary: Getting started
//   project: DOC
//   parent: ''
//   tags: []
//   updated: 1700000000000
//   content_sha256: 9f86d0...
//   ---
//
//   # Getting started
//
// `write` then `read` gives back the same record and exactly the same body.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/sha256.hpp"
#include "velmora_client/models/article.hpp"

namespace vel::commands::article::frontmatter {

// The eight keys, in file order.
struct ArticleFrontmatter {
  std::string id;           // the article's internal id
  std::string id_readable;  // DOC-A-1
  std::string summary;
  std::string project;  // the project's short name, or ""
  std::string parent;   // the parent's internal id, or ""
  std::vector<std::string> tags;
  std::int64_t updated = 0;  // epoch milliseconds, as the tracker reported
  std::string content_sha256;

  static ArticleFrontmatter from_article(const velmora_client::models::Article& article);

  bool operator==(const ArticleFrontmatter&) const = default;
};

// The body checksum: 64 lower-case hex digits of the SHA-256 of exactly the
// body's bytes.
using velmora::hash::sha256_hex;

// The YAML block mapping of the record (no fences), ending with a line feed.
std::string to_yaml(const ArticleFrontmatter& record);

// The whole file text. Throws under "serialize frontmatter".
std::string write(const ArticleFrontmatter& record, std::string_view body);

struct ParsedFile {
  ArticleFrontmatter frontmatter;
  std::string body;
};

// Splits a file text into its front matter and body. Throws velmora::Error
// with the fence messages, or under "parse YAML frontmatter".
ParsedFile read(std::string_view text);

// True when the body's digest is the one recorded in the front matter.
bool body_unchanged(const ArticleFrontmatter& record, std::string_view body);

}  // namespace vel::commands::article::frontmatter

#pragma once
// Users, projects, comments and attachments, as the tracker sends them.

#include <cstdint>
#include <optional>
#include <string>

#include "common/codec.hpp"

namespace velmora_client::models {

// A tracker user.
struct User {
  std::string id;
  std::string login;
  std::string full_name;
  std::string email;
  bool banned = false;

  bool operator==(const User&) const = default;
};

// The short user reference that comments, attachments, work items,
// activities and articles carry.
struct Author {
  std::string login;
  std::string full_name;

  bool operator==(const Author&) const = default;
};

struct Project {
  std::string id;          // the tracker's internal id
  std::string short_name;  // the key used in issue ids
  std::string name;
  std::string description;
  bool archived = false;
  std::optional<User> leader;

  bool operator==(const Project&) const = default;
};

// One comment of an issue. Times are epoch milliseconds.
struct IssueComment {
  std::string id;
  std::optional<std::int64_t> created;
  std::optional<std::int64_t> updated;
  std::string text;
  // None when the tracker sent null (it does for a user it no longer knows);
  // a missing key reads as an empty author.
  std::optional<Author> author = Author{};

  bool operator==(const IssueComment&) const = default;
};

// One file attached to an issue.
struct Attachment {
  std::string id;
  std::string name;
  std::string url;  // relative to the tracker or absolute
  std::int64_t size = 0;
  std::string mime_type;                    // empty when the tracker sent none or null
  std::int64_t created = 0;                 // epoch ms
  std::optional<Author> author = Author{};  // as for IssueComment

  bool operator==(const Attachment&) const = default;
};

}  // namespace velmora_client::models

VELMORA_CODEC_RECORD(velmora_client::models::User)
VELMORA_CODEC_RECORD(velmora_client::models::Author)
VELMORA_CODEC_RECORD(velmora_client::models::Project)
VELMORA_CODEC_RECORD(velmora_client::models::IssueComment)
VELMORA_CODEC_RECORD(velmora_client::models::Attachment)

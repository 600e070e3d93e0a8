/*
 * Gives the codec read-and-write schemas for users, authors, projects, comments and attachments.
 * Text members mostly take kNullDefault, kRequired marks the few keys a record needs, and the
 * author members take kNullAbsent to go with their Author{} default.
 */
#include "velmora_client/models/user.hpp"

#include "common/codec_record.hpp"

using namespace velmora_client::models;
using velmora::codec::field, velmora::codec::kRequired, velmora::codec::kNullDefault,
    velmora::codec::kNullAbsent;

template <>
struct velmora::codec::Schema<User> {
  static constexpr std::string_view name = "User";
  static constexpr auto fields = std::tuple{
      field("id", &User::id, kNullDefault),
      field("login", &User::login, kNullDefault),
      field("fullName", &User::full_name, kNullDefault),
      field("email", &User::email, kNullDefault),
      field("banned", &User::banned),
  };
};
VELMORA_CODEC_DEFINE(User)

template <>
struct velmora::codec::Schema<Author> {
  static constexpr std::string_view name = "Author";
  static constexpr auto fields = std::tuple{
      field("login", &Author::login, kNullDefault),
      field("fullName", &Author::full_name, kNullDefault),
  };
};
VELMORA_CODEC_DEFINE(Author)

template <>
struct velmora::codec::Schema<Project> {
  static constexpr std::string_view name = "Project";
  static constexpr auto fields = std::tuple{
      field("id", &Project::id, kRequired),        field("shortName", &Project::short_name, kRequired),
      field("name", &Project::name, kNullDefault), field("description", &Project::description, kNullDefault),
      field("archived", &Project::archived),       field("leader", &Project::leader),
  };
};
VELMORA_CODEC_DEFINE(Project)

template <>
struct velmora::codec::Schema<IssueComment> {
  static constexpr std::string_view name = "IssueComment";
  static constexpr auto fields = std::tuple{
      field("id", &IssueComment::id, kRequired),
      field("created", &IssueComment::created),
      field("updated", &IssueComment::updated),
      field("text", &IssueComment::text, kNullDefault),
      field("author", &IssueComment::author, kNullAbsent),
  };
};
VELMORA_CODEC_DEFINE(IssueComment)

template <>
struct velmora::codec::Schema<Attachment> {
  static constexpr std::string_view name = "Attachment";
  static constexpr auto fields = std::tuple{
      field("id", &Attachment::id, kRequired),
      field("name", &Attachment::name),
      field("url", &Attachment::url),
      field("size", &Attachment::size),
      field("mimeType", &Attachment::mime_type, kNullAbsent),
      field("created", &Attachment::created),
      field("author", &Attachment::author, kNullAbsent),
  };
};
VELMORA_CODEC_DEFINE(Attachment)

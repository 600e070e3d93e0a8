/*
 * Binds article references, project and tag references, full articles, and version-control server
 * and processor records to JSON keys. Each Schema specialization names the type and lists
 * field(key, member, options) entries that pair a camelCase key with its snake_case member. A
 * codec macro follows each schema. VcsServer and VcsProcessor take the _READ_ONLY and _WRITE_ONLY
 * forms of that macro, where the others take plain VELMORA_CODEC_DEFINE.
 */
#include "velmora_client/models/article.hpp"

#include "common/codec_record.hpp"

using namespace velmora_client::models;
using velmora::codec::field, velmora::codec::kNullDefault, velmora::codec::kOmitEmpty;

template <>
struct velmora::codec::Schema<ArticleRef> {
  static constexpr std::string_view name = "ArticleRef";
  // These are the same three keys, with the same kNullDefault option, that open Article's list
  // below.
  static constexpr auto fields = std::tuple{
      field("id", &ArticleRef::id, kNullDefault),
      field("idReadable", &ArticleRef::id_readable, kNullDefault),
      field("summary", &ArticleRef::summary, kNullDefault),
  };
};
VELMORA_CODEC_DEFINE(ArticleRef)

template <>
struct velmora::codec::Schema<ArticleProjectRef> {
  static constexpr std::string_view name = "ArticleProjectRef";
  static constexpr auto fields = std::tuple{
      field("id", &ArticleProjectRef::id, kNullDefault),
      field("shortName", &ArticleProjectRef::short_name, kNullDefault),
      field("name", &ArticleProjectRef::name, kNullDefault),
  };
};
VELMORA_CODEC_DEFINE(ArticleProjectRef)

template <>
struct velmora::codec::Schema<ArticleTag> {
  static constexpr std::string_view name = "ArticleTag";
  static constexpr auto fields = std::tuple{
      field("id", &ArticleTag::id, kNullDefault),
      field("name", &ArticleTag::name, kNullDefault),
  };
};
VELMORA_CODEC_DEFINE(ArticleTag)

template <>
struct velmora::codec::Schema<Article> {
  static constexpr std::string_view name = "Article";
  // Only id, idReadable, summary, content and tags carry kNullDefault here. updated, created,
  // hasChildren, parentArticle, project, visibility and reporter take no option.
  static constexpr auto fields = std::tuple{
      field("id", &Article::id, kNullDefault),
      field("idReadable", &Article::id_readable, kNullDefault),
      field("summary", &Article::summary, kNullDefault),
      field("content", &Article::content, kNullDefault),
      field("updated", &Article::updated),
      field("created", &Article::created),
      field("hasChildren", &Article::has_children),
      field("parentArticle", &Article::parent_article),
      field("project", &Article::project),
      field("tags", &Article::tags, kNullDefault),
      field("visibility", &Article::visibility),
      field("reporter", &Article::reporter),
  };
};
VELMORA_CODEC_DEFINE(Article)

template <>
struct velmora::codec::Schema<VcsServer> {
  static constexpr std::string_view name = "VcsServer";
  static constexpr auto fields = std::tuple{
      field("id", &VcsServer::id, kNullDefault),
      field("url", &VcsServer::url, kNullDefault),
  };
};
VELMORA_CODEC_DEFINE_READ_ONLY(VcsServer)

template <>
struct velmora::codec::Schema<VcsProcessor> {
  static constexpr std::string_view name = "VcsProcessor";
  // The key "$type" keeps its leading dollar sign. It and serverId are the only two keys here
  // marked kOmitEmpty, and the other six carry no option.
  static constexpr auto fields = std::tuple{
      field("id", &VcsProcessor::id),
      field("$type", &VcsProcessor::type, kOmitEmpty),
      field("enabled", &VcsProcessor::enabled),
      field("path", &VcsProcessor::path),
      field("branchSpecification", &VcsProcessor::branch_specification),
      field("committers", &VcsProcessor::committers),
      field("serverUrl", &VcsProcessor::server_url),
      field("serverId", &VcsProcessor::server_id, kOmitEmpty),
  };
};
VELMORA_CODEC_DEFINE_WRITE_ONLY(VcsProcessor)

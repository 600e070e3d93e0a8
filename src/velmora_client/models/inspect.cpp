/*
 * Maps each IssueInspect member to its JSON key for writing only; the nested issue, comments, work
 * items, sprints and links are written through their own records' schemas.
 */
#include "velmora_client/models/inspect.hpp"

#include "common/codec_record.hpp"

using namespace velmora_client::models;
using velmora::codec::field;

template <>
struct velmora::codec::Schema<IssueInspect> {
  static constexpr std::string_view name = "IssueInspect";
  static constexpr auto fields = std::tuple{
      field("issue", &IssueInspect::issue),          field("comments", &IssueInspect::comments),
      field("workItems", &IssueInspect::work_items), field("sprints", &IssueInspect::sprints),
      field("links", &IssueInspect::links),          field("warnings", &IssueInspect::warnings),
  };
};
VELMORA_CODEC_DEFINE_WRITE_ONLY(IssueInspect)

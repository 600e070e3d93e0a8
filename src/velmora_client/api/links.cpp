#include "velmora_client/api/links.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/codec_record.hpp"
#include "common/keyed_hash.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "velmora_client/api/paging.hpp"
#include "velmora_client/api/path.hpp"
#include "velmora_client/api/verb_list.hpp"

namespace velmora_client::api::detail {

// The issues linked through a slot, of which a slot's lookup keeps only
// their count: each is read as models::Issue is read, one at a time, and
// dropped, so that a slot of any number of issues costs one issue.
struct LinkedIssues {
  std::size_t count = 0;
};

// A link slot as its lookup reads it: read as models::IssueLink is read,
// its issues only counted.
struct SlotHead {
  std::string id;
  std::optional<std::string> direction;
  std::optional<models::IssueLinkType> link_type = models::IssueLinkType{};
  LinkedIssues issues;
};

}  // namespace velmora_client::api::detail

// Read as a std::vector<models::Issue> is read.
template <>
struct velmora::codec::Codec<velmora_client::api::detail::LinkedIssues> {
  template <class Source>
  static void read(Source& in, velmora_client::api::detail::LinkedIssues& out) {
    if (in.peek() != ValueKind::Array) in.invalid_type("a sequence");
    in.begin_array();
    bool first = true;
    while (in.next_element(first)) {
      velmora_client::models::Issue issue;
      read_value(in, issue);
      ++out.count;
    }
  }
};

VELMORA_CODEC_READ_ONLY(velmora_client::api::detail::SlotHead)

// models::IssueLink's table, but for `verb`, which is never read.
template <>
struct velmora::codec::Schema<velmora_client::api::detail::SlotHead> {
  using R = velmora_client::api::detail::SlotHead;
  static constexpr std::string_view name = "IssueLink";
  static constexpr auto fields = std::tuple{
      field("id", &R::id, kOmitEmpty),
      field("direction", &R::direction, kOmitEmpty),
      field("linkType", &R::link_type, kNullAbsent),
      field("issues", &R::issues),
  };
};
VELMORA_CODEC_DEFINE_READ_ONLY(velmora_client::api::detail::SlotHead)

namespace velmora_client::api {

namespace {

using models::IssueLink;
using models::IssueLinkType;

constexpr const char* kLinkTypeFields = "name,localizedName,sourceToTarget,targetToSource,directed";
constexpr const char* kSlotFields =
    "id,direction,linkType(name,localizedName,sourceToTarget,targetToSource,directed),issues(idReadable,"
    "summary)";

// Equal bytes, except that ASCII letters compare without case.
bool same_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool verb_matches(const std::optional<std::string>& verb, std::string_view wanted) {
  return verb && !verb->empty() && same_folded(*verb, wanted);
}

// How well a slot matches the verb or name asked for, lower being better:
// its own verb (`own_verb`), either verb of its type, the type's name or
// localized name.
constexpr std::size_t kMatchRanks = 3;
std::optional<std::size_t> match_rank(const std::optional<std::string>& own_verb,
                                      const std::optional<IssueLinkType>& type, std::string_view wanted) {
  if (verb_matches(own_verb, wanted)) return 0;
  if (!type) return std::nullopt;
  if (verb_matches(type->source_to_target, wanted) || verb_matches(type->target_to_source, wanted)) return 1;
  if (same_folded(type->name, wanted)) return 2;
  if (type->localized_name && same_folded(*type->localized_name, wanted)) return 2;
  return std::nullopt;
}

// Adds both verbs of a link type.
void add_verbs(VerbList& verbs, const std::optional<IssueLinkType>& type) {
  if (!type) return;
  for (const auto* verb : {&type->source_to_target, &type->target_to_source}) {
    if (*verb) verbs.add(**verb);
  }
}

ApiError not_found(std::string_view link_type, const VerbList& verbs) {
  return ApiError::invalid(
      fmt::format("link type '{}' not found; available verbs: {}", link_type, verbs.listed()));
}

std::string link_types_path() {
  return fmt::format("/api/issueLinkTypes?fields={}", kLinkTypeFields);
}

std::string slots_path(std::string_view issue_id) {
  return fmt::format("/api/issues/{}/links?fields={}", encode_path_segment(issue_id), kSlotFields);
}

// Warns of a slot whose link type the tracker sent as null while it links
// issues (see keep_typed_slots); `entry` is its place in the list.
void warn_untyped(bool typed, bool links_issues, std::string_view issue_id, std::size_t entry) {
  if (typed || !links_issues) return;
  velmora::log::warn("velmora_client::api", "skipped a link entry whose link type is null",
                     {{"issue", std::string(issue_id)}, {"entry", std::to_string(entry)}});
}

// The slot the verb or name designates, looked up as resolve_link_slot
// does while the issue's slots are read (api/paging.hpp, `find_row`),
// each slot without its issues; an ApiError naming the verbs of the
// issue's slots when none does.
IssueLink find_slot(const client::Client& client, std::string_view issue_id, std::string_view link_type) {
  const std::string_view wanted = velmora::text::trim(link_type);
  VerbList verbs;
  std::size_t entry = 0;
  auto slot = find_row<detail::SlotHead>(client, slots_path(issue_id), [&](const detail::SlotHead& row) {
    warn_untyped(row.link_type.has_value(), row.issues.count > 0, issue_id, entry++);
    add_verbs(verbs, row.link_type);
    return match_rank(models::slot_verb(row.direction, row.link_type), row.link_type, wanted);
  });
  if (!slot) throw not_found(link_type, verbs);
  return IssueLink{
      std::move(slot->id), std::move(slot->direction), std::move(slot->link_type), std::nullopt, {}};
}

}  // namespace

std::vector<models::IssueLinkType> list_link_types(const client::Client& client) {
  return fetch_all_pages<models::IssueLinkType>(client, link_types_path());
}

std::optional<models::IssueLinkType> find_link_type(const client::Client& client, const LinkTypeRank& rank) {
  return find_row<models::IssueLinkType>(client, link_types_path(), rank);
}

void keep_typed_slots(std::vector<IssueLink>& slots, std::string_view issue_id) {
  std::size_t index = 0;
  std::erase_if(slots, [&](const IssueLink& slot) {
    warn_untyped(slot.link_type.has_value(), !slot.issues.empty(), issue_id, index++);
    return !slot.link_type;
  });
}

std::vector<IssueLink> fetch_link_slots(const client::Client& client, std::string_view issue_id) {
  auto slots = fetch_all_pages<IssueLink>(client, slots_path(issue_id));
  keep_typed_slots(slots, issue_id);
  return slots;
}

std::vector<models::IssueLinkSummary> list_issue_links(const client::Client& client,
                                                       std::string_view issue_id) {
  std::vector<models::IssueLinkSummary> out;
  for (const IssueLink& slot : fetch_link_slots(client, issue_id)) {
    if (slot.issues.empty()) continue;
    models::IssueLinkSummary summary;
    summary.link_type = slot.link_type->name;
    summary.direction = slot.direction.value_or("OUTWARD");
    summary.verb = slot.resolve_verb();
    for (const auto& issue : slot.issues) summary.targets.push_back(issue.id_readable);
    out.push_back(std::move(summary));
  }
  return out;
}

const IssueLink* resolve_link_slot(const std::vector<IssueLink>& slots, std::string_view link_type) {
  const std::string_view wanted = velmora::text::trim(link_type);
  const IssueLink* found = nullptr;
  std::size_t found_rank = kMatchRanks;
  for (const IssueLink& slot : slots) {
    if (const auto rank = match_rank(slot.resolve_verb(), slot.link_type, wanted);
        rank && *rank < found_rank) {
      found = &slot;
      found_rank = *rank;
    }
  }
  return found;
}

ApiError link_slot_not_found(std::string_view link_type, const std::vector<IssueLink>& slots) {
  VerbList verbs;
  for (const IssueLink& slot : slots) add_verbs(verbs, slot.link_type);
  return not_found(link_type, verbs);
}

void create_link(const client::Client& client, std::string_view issue_id, std::string_view link_type,
                 std::string_view target_id) {
  const IssueLink slot = find_slot(client, issue_id, link_type);
  const std::string path = fmt::format("/api/issues/{}/links/{}/issues", encode_path_segment(issue_id),
                                       encode_path_segment(slot.id));
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["idReadable"] = std::string(target_id);
  client_call([&] { client.post_ignore(path, body); });
}

void delete_link(const client::Client& client, std::string_view issue_id, std::string_view link_type,
                 std::string_view target_id) {
  const IssueLink slot = find_slot(client, issue_id, link_type);
  const std::string path = fmt::format("/api/issues/{}/links/{}/issues/{}", encode_path_segment(issue_id),
                                       encode_path_segment(slot.id), encode_path_segment(target_id));
  client_call([&] { client.delete_ignore(path); });
}

}  // namespace velmora_client::api

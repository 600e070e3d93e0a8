#include "velmora_client/api/links.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/text.hpp"
#include "velmora_client/api/paging.hpp"
#include "velmora_client/api/path.hpp"

namespace velmora_client::api {

namespace {

using models::IssueLink;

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
// its own verb, either verb of its type, the type's name or localized name.
constexpr std::size_t kMatchRanks = 3;
std::optional<std::size_t> match_rank(const IssueLink& slot, std::string_view wanted) {
  if (verb_matches(slot.resolve_verb(), wanted)) return 0;
  if (!slot.link_type) return std::nullopt;
  if (verb_matches(slot.link_type->source_to_target, wanted) ||
      verb_matches(slot.link_type->target_to_source, wanted))
    return 1;
  if (same_folded(slot.link_type->name, wanted)) return 2;
  if (slot.link_type->localized_name && same_folded(*slot.link_type->localized_name, wanted)) return 2;
  return std::nullopt;
}

void add_verbs(const IssueLink& slot, std::vector<std::string>& verbs) {
  if (!slot.link_type) return;
  for (const auto* verb : {&slot.link_type->source_to_target, &slot.link_type->target_to_source}) {
    if (*verb && !(*verb)->empty()) verbs.push_back(**verb);
  }
}

ApiError not_found(std::string_view link_type, std::vector<std::string> verbs) {
  std::sort(verbs.begin(), verbs.end());
  verbs.erase(std::unique(verbs.begin(), verbs.end()), verbs.end());
  const std::string list = verbs.empty() ? std::string("(none)") : fmt::format("{}", fmt::join(verbs, ", "));
  return ApiError::invalid(fmt::format("link type '{}' not found; available verbs: {}", link_type, list));
}

std::string slots_path(std::string_view issue_id) {
  return fmt::format("/api/issues/{}/links?fields={}", encode_path_segment(issue_id), kSlotFields);
}

// Warns of a slot whose link type the tracker sent as null while it links
// issues (see keep_typed_slots); `entry` is its place in the list.
void warn_untyped(const IssueLink& slot, std::string_view issue_id, std::size_t entry) {
  if (slot.link_type || slot.issues.empty()) return;
  velmora::log::warn("velmora_client::api", "skipped a link entry whose link type is null",
                     {{"issue", std::string(issue_id)}, {"entry", std::to_string(entry)}});
}

// The slot the verb or name designates, looked up as resolve_link_slot
// does while the issue's slots are read (api/paging.hpp, `find_row`); an
// ApiError naming every verb of the issue's slots when none does.
IssueLink find_slot(const client::Client& client, std::string_view issue_id, std::string_view link_type) {
  const std::string_view wanted = velmora::text::trim(link_type);
  std::vector<std::string> verbs;
  std::size_t entry = 0;
  auto slot = find_row<IssueLink>(client, slots_path(issue_id), [&](const IssueLink& row) {
    warn_untyped(row, issue_id, entry++);
    add_verbs(row, verbs);
    return row.link_type ? match_rank(row, wanted) : std::nullopt;
  });
  if (!slot) throw not_found(link_type, std::move(verbs));
  return std::move(*slot);
}

}  // namespace

std::vector<models::IssueLinkType> list_link_types(const client::Client& client) {
  return fetch_all_pages<models::IssueLinkType>(
      client, fmt::format("/api/issueLinkTypes?fields={}", kLinkTypeFields));
}

void keep_typed_slots(std::vector<IssueLink>& slots, std::string_view issue_id) {
  std::size_t index = 0;
  std::erase_if(slots, [&](const IssueLink& slot) {
    warn_untyped(slot, issue_id, index++);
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
    if (const auto rank = match_rank(slot, wanted); rank && *rank < found_rank) {
      found = &slot;
      found_rank = *rank;
    }
  }
  return found;
}

ApiError link_slot_not_found(std::string_view link_type, const std::vector<IssueLink>& slots) {
  std::vector<std::string> verbs;
  for (const IssueLink& slot : slots) add_verbs(slot, verbs);
  return not_found(link_type, std::move(verbs));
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

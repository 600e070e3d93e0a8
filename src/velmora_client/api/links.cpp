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

const IssueLink& resolve_or_throw(const std::vector<IssueLink>& slots, std::string_view link_type) {
  const IssueLink* slot = resolve_link_slot(slots, link_type);
  if (slot == nullptr) throw link_slot_not_found(link_type, slots);
  return *slot;
}

}  // namespace

std::vector<models::IssueLinkType> list_link_types(const client::Client& client) {
  return fetch_all_pages<models::IssueLinkType>(
      client, fmt::format("/api/issueLinkTypes?fields={}", kLinkTypeFields));
}

void keep_typed_slots(std::vector<IssueLink>& slots, std::string_view issue_id) {
  std::size_t index = 0;
  std::erase_if(slots, [&](const IssueLink& slot) {
    const std::size_t entry = index++;
    if (slot.link_type) return false;
    if (!slot.issues.empty()) {
      velmora::log::warn("velmora_client::api", "skipped a link entry whose link type is null",
                         {{"issue", std::string(issue_id)}, {"entry", std::to_string(entry)}});
    }
    return true;
  });
}

std::vector<IssueLink> fetch_link_slots(const client::Client& client, std::string_view issue_id) {
  const std::string path =
      fmt::format("/api/issues/{}/links?fields={}", encode_path_segment(issue_id), kSlotFields);
  auto slots = fetch_all_pages<IssueLink>(client, path);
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
  for (const IssueLink& slot : slots) {
    if (verb_matches(slot.resolve_verb(), wanted)) return &slot;
  }
  for (const IssueLink& slot : slots) {
    if (!slot.link_type) continue;
    if (verb_matches(slot.link_type->source_to_target, wanted) ||
        verb_matches(slot.link_type->target_to_source, wanted))
      return &slot;
  }
  for (const IssueLink& slot : slots) {
    if (!slot.link_type) continue;
    if (same_folded(slot.link_type->name, wanted)) return &slot;
    if (slot.link_type->localized_name && same_folded(*slot.link_type->localized_name, wanted)) return &slot;
  }
  return nullptr;
}

ApiError link_slot_not_found(std::string_view link_type, const std::vector<IssueLink>& slots) {
  std::vector<std::string> verbs;
  for (const IssueLink& slot : slots) {
    if (!slot.link_type) continue;
    for (const auto* verb : {&slot.link_type->source_to_target, &slot.link_type->target_to_source}) {
      if (*verb && !(*verb)->empty()) verbs.push_back(**verb);
    }
  }
  std::sort(verbs.begin(), verbs.end());
  verbs.erase(std::unique(verbs.begin(), verbs.end()), verbs.end());
  const std::string list = verbs.empty() ? std::string("(none)") : fmt::format("{}", fmt::join(verbs, ", "));
  return ApiError::invalid(fmt::format("link type '{}' not found; available verbs: {}", link_type, list));
}

void create_link(const client::Client& client, std::string_view issue_id, std::string_view link_type,
                 std::string_view target_id) {
  const auto slots = fetch_link_slots(client, issue_id);
  const IssueLink& slot = resolve_or_throw(slots, link_type);
  const std::string path = fmt::format("/api/issues/{}/links/{}/issues", encode_path_segment(issue_id),
                                       encode_path_segment(slot.id));
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["idReadable"] = std::string(target_id);
  client_call([&] { client.post_ignore(path, body); });
}

void delete_link(const client::Client& client, std::string_view issue_id, std::string_view link_type,
                 std::string_view target_id) {
  const auto slots = fetch_link_slots(client, issue_id);
  const IssueLink& slot = resolve_or_throw(slots, link_type);
  const std::string path = fmt::format("/api/issues/{}/links/{}/issues/{}", encode_path_segment(issue_id),
                                       encode_path_segment(slot.id), encode_path_segment(target_id));
  client_call([&] { client.delete_ignore(path); });
}

}  // namespace velmora_client::api

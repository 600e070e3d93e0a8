#pragma once
// Issue links: the instance's link types, an issue's link slots, and adding
// or removing one link through the slot a verb or type name designates.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_client/api/errors.hpp"
#include "velmora_client/client.hpp"
#include "velmora_client/models/link.hpp"

namespace velmora_client::api {

// Every link type, in the tracker's order (paged).
std::vector<models::IssueLinkType> list_link_types(const client::Client& client);

// How well a link type matches what a lookup looks for: lower is better,
// none is no match.
using LinkTypeRank = std::function<std::optional<std::size_t>(const models::IssueLinkType&)>;

// The first link type of the best rank, none when no type matches: the
// list `list_link_types` reads, with its requests, each type weighed by
// `rank` as it arrives and only the best one kept (api/paging.hpp,
// `find_row`).
std::optional<models::IssueLinkType> find_link_type(const client::Client& client, const LinkTypeRank& rank);

// The link slots of an issue, in the tracker's order (one request), without
// the slots whose link type the tracker sent as null.
std::vector<models::IssueLink> fetch_link_slots(const client::Client& client, std::string_view issue_id);

// Leaves out the slots whose link type the tracker sent as null, with one
// warning line in the log for each that linked issues (the tracker lists a
// slot per link type, most of them empty). The tracker documents that member
// as nullable; nothing can be matched, counted or shown through such a slot,
// and the rest of the issue's links stay usable.
void keep_typed_slots(std::vector<models::IssueLink>& slots, std::string_view issue_id);

// Summaries of the slots that link at least one issue; a slot without a
// direction reads "OUTWARD".
std::vector<models::IssueLinkSummary> list_issue_links(const client::Client& client,
                                                       std::string_view issue_id);

// The slot a verb or link type name designates, or nullptr. The request is
// trimmed and compared folding ASCII letters only, in three passes: each
// slot's own verb, then both verbs of each slot's type, then the type's name
// and localized name. Slots without a link type never match.
const models::IssueLink* resolve_link_slot(const std::vector<models::IssueLink>& slots,
                                           std::string_view link_type);

// "link type '<requested>' not found; available verbs: <sorted, distinct
// verbs of every slot's type, or (none)>" as ApiError::Invalid.
ApiError link_slot_not_found(std::string_view link_type, const std::vector<models::IssueLink>& slots);

// Links `target_id` to the issue through the designated slot. Nothing is
// written when no slot matches.
void create_link(const client::Client& client, std::string_view issue_id, std::string_view link_type,
                 std::string_view target_id);

// Removes the link to `target_id` from the designated slot.
void delete_link(const client::Client& client, std::string_view issue_id, std::string_view link_type,
                 std::string_view target_id);

}  // namespace velmora_client::api

/*
 * Builds a timeline of issues. resolve_timeline_ids turns the selector into ids, build_timeline
 * fetches each issue with its custom fields and links, and timeline_entry_from_issue turns one
 * issue into an entry. Start and due dates are read as integer milliseconds from the configured
 * fields; without a due date, an end is derived from the start plus the estimation in whole days.
 * Link slots are matched by their verbs, lowercased, to fill dependencies, children and the
 * parent. The codec schemas at the top say how search rows and issue answers decode, with
 * idReadable required in both.
 */
#include "velmora_client/api/timeline.hpp"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "common/codec_record.hpp"
#include "common/text.hpp"
#include "velmora_client/api/links.hpp"
#include "velmora_client/api/paging.hpp"
#include "velmora_client/api/path.hpp"
#include "velmora_client/output.hpp"

namespace velmora_client::api::detail {
// One row of the search answer.
struct IdOnly {
  std::string id;
  bool operator==(const IdOnly&) const = default;
};
}  // namespace velmora_client::api::detail

VELMORA_CODEC_READ_ONLY(velmora_client::api::detail::IdOnly)

template <>
struct velmora::codec::Schema<velmora_client::api::detail::IdOnly> {
  static constexpr std::string_view name = "IdOnly";
  // Only idReadable is read, and it is required, so a search row without it fails decoding rather
  // than yielding an empty id.
  static constexpr auto fields = std::tuple{
      field("idReadable", &velmora_client::api::detail::IdOnly::id, kRequired),
  };
};
VELMORA_CODEC_DEFINE_READ_ONLY(velmora_client::api::detail::IdOnly)

template <>
struct velmora::codec::Schema<velmora_client::api::RawTimelineIssue> {
  using R = velmora_client::api::RawTimelineIssue;
  static constexpr std::string_view name = "RawTimelineIssue";
  // summary, customFields and links may be absent; idReadable is the one required member.
  static constexpr auto fields = std::tuple{
      field("idReadable", &R::id, kRequired),
      field("summary", &R::summary),
      field("customFields", &R::custom_fields),
      field("links", &R::links),
  };
};
VELMORA_CODEC_DEFINE_READ_ONLY(velmora_client::api::RawTimelineIssue)

namespace velmora_client::api {

namespace {

using models::Json;

// Asks only for what is read below: field values as login, fullName, presentation, name or
// minutes, and for links the direction, the type's two verbs and the linked issues' readable ids.
constexpr const char* kIssueFields =
    "idReadable,summary,customFields(name,value(login,fullName,presentation,name,minutes)),"
    "links(direction,linkType(name,sourceToTarget,targetToSource),issues(idReadable))";
// Dates are handled as milliseconds, so a span of whole days is added as days times this.
constexpr std::int64_t kDayMs = 86'400'000;

// A number written as an integer that fits in 64 signed bits.
std::optional<std::int64_t> integer_value(const Json& value) {
  // A signed integer passes as is; an unsigned one passes only up to INT64_MAX, so 2^63 gives
  // none, as do floats, strings and null.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v);
  }
  return std::nullopt;
}

// The first custom field with exactly this name; later namesakes never count.
const Json* field_value(const RawTimelineIssue& issue, const std::string& name) {
  for (const auto& field : issue.custom_fields) {
    if (field.name == name) return &field.value;
  }
  return nullptr;
}

// A date field: an integer value, or an object whose "value" is one.
std::optional<std::int64_t> date_of(const Json* value) {
  if (value == nullptr) return std::nullopt;
  // A bare integer is taken first; otherwise an object such as {"value": 5} yields its inner
  // integer, and any other shape is absent.
  if (auto v = integer_value(*value)) return v;
  if (value->is_object()) {
    auto it = value->find("value");
    if (it != value->end()) return integer_value(*it);
  }
  return std::nullopt;
}

// start + ceil(estimation / per_day) days, or none on overflow.
std::optional<std::int64_t> computed_end(std::int64_t start, std::int64_t estimation, std::int64_t per_day) {
  // A per-day count below 1 is taken as 1, so a zero or negative setting never divides by zero.
  const std::int64_t m = per_day < 1 ? 1 : per_day;
  std::int64_t rounded = 0;
  // Worked example: estimation 600, per_day 480 gives rounded 1079, 1079 / 480 = 2 days, span
  // 172,800,000, end = start + 2 days; each step is overflow-checked so a huge value leaves the
  // end absent instead of wrapping.
  if (__builtin_add_overflow(estimation, m - 1, &rounded)) return std::nullopt;
  std::int64_t span = 0;
  if (__builtin_mul_overflow(rounded / m, kDayMs, &span)) return std::nullopt;
  std::int64_t end = 0;
  if (__builtin_add_overflow(start, span, &end)) return std::nullopt;
  return end;
}

}  // namespace

std::vector<std::string> resolve_timeline_ids(const client::Client& client,
                                              const TimelineSelector& selector) {
  // Explicit ids come back as a copy with no request and no check that the issues exist.
  if (const auto* ids = std::get_if<TimelineIds>(&selector)) return ids->ids;
  const auto& query = std::get<TimelineQuery>(selector).query;
  // Every search page is fetched before any issue is read, so the whole id list is held first.
  const auto rows = fetch_all_pages<detail::IdOnly>(
      client, fmt::format("/api/issues?fields=idReadable&query={}", encode_query_value(query)));
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(row.id);
  return out;
}

models::Timeline build_timeline(const client::Client& client, const TimelineSelector& selector,
                                const models::TimelineConfig& config) {
  const auto ids = resolve_timeline_ids(client, selector);
  models::Timeline timeline;
  timeline.entries.reserve(ids.size());
  for (const auto& id : ids) {
    // Each issue is read, made an entry and dropped: only the entry stays.
    client::DroppedOnceUsed read;
    const std::string path = fmt::format("/api/issues/{}?fields={}", encode_path_segment(id), kIssueFields);
    // A failing request throws out of the loop, so one bad issue fails the whole timeline and no
    // partial timeline is returned.
    auto issue = client_call([&] { return client.get_json<RawTimelineIssue>(path); });
    // Slots whose link type came as null are dropped here, each with a warning in the log, before
    // the entry is built from the links.
    keep_typed_slots(issue.links, id);
    timeline.entries.push_back(timeline_entry_from_issue(issue, config));
    keep_row(read, timeline.entries.back());
  }
  return timeline;
}

models::TimelineEntry timeline_entry_from_issue(const RawTimelineIssue& issue,
                                                const models::TimelineConfig& config) {
  models::TimelineEntry entry;
  entry.id = issue.id;
  entry.summary = issue.summary;

  // A configured field missing from the issue gives a null pointer and therefore an absent date.
  const auto start = date_of(field_value(issue, config.start_date_field));
  const auto due = date_of(field_value(issue, config.due_date_field));
  // The estimation counts only as an object's "minutes" member; a bare number or other shape
  // leaves it absent.
  if (const Json* estimation = field_value(issue, config.estimation_field);
      estimation && estimation->is_object()) {
    if (auto it = estimation->find("minutes"); it != estimation->end())
      entry.estimation_minutes = integer_value(*it);
  }
  if (const Json* assignee = field_value(issue, config.assignee_field)) {
    const auto names = output::extract_assignee_names(*assignee);
    // All assignee names are joined with ", "; an empty list leaves the assignee unset.
    if (!names.empty()) entry.assignee = fmt::format("{}", fmt::join(names, ", "));
  }

  std::optional<std::int64_t> end;
  // A stored due date always wins; otherwise the end is computed only for a positive estimation
  // with a start, and end_date_stored tells which case applied.
  if (due) {
    end = due;
    entry.end_date_stored = true;
  } else if (entry.estimation_minutes && *entry.estimation_minutes > 0 && start) {
    end = computed_end(*start, *entry.estimation_minutes, config.minutes_per_day);
    // On overflow the end stays absent and end_date_stored is not set.
    if (end) entry.end_date_stored = false;
  }
  if (start) entry.start_date = output::format_ymd_utc(*start);
  if (end) entry.end_date = output::format_ymd_utc(*end);

  // Verbs from the config and from link types are compared after ASCII lowercasing, so case
  // differences never matter.
  const std::string dependency = velmora::text::ascii_lower(config.dependency_verb);
  const std::string aggregation = velmora::text::ascii_lower(config.parent_verb);
  for (const auto& slot : issue.links) {
    if (!slot.link_type) continue;
    const std::string s = velmora::text::ascii_lower(slot.link_type->source_to_target.value_or(""));
    const std::string t = velmora::text::ascii_lower(slot.link_type->target_to_source.value_or(""));
    // An inward slot is read by its target-to-source verb and any other direction by
    // source-to-target, so `own` is the verb as seen from this issue; with dependency verb
    // "depends on" and an outward slot of type "Depends on"/"is required for", the linked issues
    // become dependencies.
    const std::string& own = slot.direction == "INWARD" ? t : s;
    if (own == dependency) {
      for (const auto& linked : slot.issues) entry.dependencies.push_back(linked.id_readable);
    }
    // The parent verb must be one of this type's two verbs; if it is this issue's own verb the
    // linked issues are its children, else the first linked issue of the first such slot becomes
    // the parent and later slots cannot replace it.
    if (aggregation == s || aggregation == t) {
      if (own == aggregation) {
        for (const auto& linked : slot.issues) entry.children.push_back(linked.id_readable);
      } else if (!entry.parent && !slot.issues.empty()) {
        entry.parent = slot.issues.front().id_readable;
      }
    }
  }
  return entry;
}

}  // namespace velmora_client::api

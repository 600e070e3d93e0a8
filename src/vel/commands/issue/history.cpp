/*
 * Fetches an issue's activities within an optional date window and category set, then prints them
 * either as encoded JSON or as aligned text lines. run checks the flags, converts --since and
 * --until to millisecond timestamps and passes them to list_issue_activities. render turns each
 * activity into one line. The removed and added values on that line go through summarize, which
 * reduces each JSON value with summarize_one and shortens the result to kSummaryBudget.
 */
#include "vel/commands/issue/history.hpp"

#include <ostream>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/text.hpp"
#include "vel/commands/issue/frame.hpp"
#include "vel/presentation/compact_text.hpp"
#include "velmora_client/api/api.hpp"
#include "velmora_client/output.hpp"

namespace vel::commands::issue::history {

namespace output = velmora_client::output;
using velmora_client::models::Activity;
using velmora_client::models::Json;

namespace {

constexpr std::size_t kSummaryBudget = 60;

// `text` padded with blanks on the right to `width` characters; a longer
// text is kept whole.
std::string pad(std::string_view text, std::size_t width) {
  std::string out(text);
  // Width is counted in characters from char_count, not bytes, so names with multi-byte letters
  // pad to the same column. A text at or over the width gets no padding and pushes the later
  // columns right.
  const std::size_t chars = velmora::text::char_count(text);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

std::string shorten_or_dash(const std::string& text) {
  // An empty text, for example from an empty array, shows as "-", the same as a null.
  if (text.empty()) return "-";
  return presentation::compact_text(text, kSummaryBudget);
}

}  // namespace

std::string summarize_one(const Json& value) {
  if (value.is_object()) {
    // Keys are tried in this order. A key that is missing, not a string or empty is skipped, and
    // an object with none of them falls back to the generic presentation.
    for (const char* key : {"shortName", "localizedName", "name", "text"}) {
      auto it = value.find(key);
      if (it != value.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        return it->get<std::string>();
      }
    }
  }
  return output::presentation(value);
}

std::string summarize(const Json& value) {
  if (value.is_null()) return "-";
  if (value.is_array()) {
    std::string joined;
    bool first = true;
    for (const auto& element : value) {
      if (!first) joined += ", ";
      joined += summarize_one(element);
      first = false;
    }
    // The joined list is shortened as a whole rather than element by element.
    return shorten_or_dash(joined);
  }
  return shorten_or_dash(summarize_one(value));
}

void render(std::ostream& out, std::string_view issue_id, const std::vector<Activity>& activities) {
  if (activities.empty()) {
    out << fmt::format("No activities for {} in the requested window.\n", issue_id);
    return;
  }
  out << fmt::format("Activity history for {} ({} entries):\n\n", issue_id, activities.size());
  for (const auto& activity : activities) {
    // An activity without a field, or whose field has an empty name, shows "-" in the field
    // column.
    const std::string field = activity.field && !activity.field->name.empty() ? activity.field->name : "-";
    out << fmt::format("  {} {} {} {} {} -> {}\n", output::format_millis(activity.timestamp),
                       pad(output::author_name(activity.author), 25), pad(activity.category.id, 22),
                       pad(field, 14), summarize(activity.removed), summarize(activity.added));
  }
}

void run(const IssueHistoryArgs& args, const velmora_config::Config& config, Context& ctx) {
  const auto client = ctx.client(config);
  if (args.limit == 0) throw velmora::Error("--limit must be at least 1");
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
  if (args.since)
    start = velmora::with_context("--since", [&] { return output::parse_ymd_to_ms_utc(*args.since); });
  if (args.until)
    end = velmora::with_context("--until", [&] { return output::parse_ymd_to_ms_utc(*args.until); });
  // With no --category given, the API's default category list is used.
  const auto& categories =
      args.categories.empty() ? velmora_client::api::kDefaultActivityCategories : args.categories;

  const auto activities = velmora::with_context("list issue activities", [&] {
    return velmora_client::api::list_issue_activities(*client, args.issue_id, categories, start, end,
                                                      args.limit);
  });
  // Both forms print the same fetched list; JSON encodes the activity records themselves, not the
  // summarized text.
  if (args.json) {
    print_json(ctx, velmora::with_context("serialize activities as JSON",
                                          [&] { return velmora::codec::encode(activities); }));
  } else {
    render(ctx.out, args.issue_id, activities);
  }
}

}  // namespace vel::commands::issue::history

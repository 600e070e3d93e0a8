#include "vel/commands/issue/link.hpp"

#include <locale.h>

#include <cstddef>
#include <cwctype>
#include <optional>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/text.hpp"
#include "vel/commands/issue/frame.hpp"
#include "vel/commands/issue/helpers.hpp"
#include "velmora_client/api/api.hpp"

namespace vel::commands::issue::link {

using velmora_client::models::IssueLinkType;

namespace {

bool usable(const std::optional<std::string>& verb) {
  return verb && !verb->empty();
}

// Unicode lower case of UTF-8 text through the C library's wide character
// tables; characters it cannot decode are kept as they are.
std::string lower_case(std::string_view text) {
  std::string out;
  std::mbstate_t in_state{};
  std::mbstate_t out_state{};
  const char* at = text.data();
  const char* end = text.data() + text.size();
  while (at < end) {
    wchar_t wc = 0;
    const std::size_t len = std::mbrtowc(&wc, at, static_cast<std::size_t>(end - at), &in_state);
    if (len == 0 || len == static_cast<std::size_t>(-1) || len == static_cast<std::size_t>(-2)) {
      out += velmora::text::ascii_lower(std::string_view(at, 1));
      in_state = {};
      ++at;
      continue;
    }
    char buffer[MB_LEN_MAX];
    const std::size_t written =
        std::wcrtomb(buffer, static_cast<wchar_t>(std::towlower(static_cast<wint_t>(wc))), &out_state);
    if (written == static_cast<std::size_t>(-1)) {
      out.append(at, len);
    } else {
      out.append(buffer, written);
    }
    at += len;
  }
  return out;
}

// The C library decodes UTF-8 only under a UTF-8 locale. The switch is made
// for the calling thread alone (uselocale) and undone afterwards, so neither
// the process locale nor other threads see it.
std::string unicode_lower(std::string_view text) {
  const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return velmora::text::ascii_lower(text);
  const locale_t previous = ::uselocale(utf8);
  std::string lowered = lower_case(text);
  ::uselocale(previous);
  ::freelocale(utf8);
  return lowered;
}

// Ranks of a link type for the text asked for: any of its verbs first,
// then its name.
constexpr std::size_t kByVerb = 0;
constexpr std::size_t kByName = 1;

// One requested link type resolved over the types as they come, one by
// one (a lookup's rows): each is ranked, and its outward verb gathered
// for the error that names them when none matches.
class VerbResolution {
 public:
  explicit VerbResolution(std::string_view requested)
      : requested_(requested), wanted_(velmora::text::trim(requested)) {}

  std::optional<std::size_t> rank(const IssueLinkType& type) {
    if (usable(type.source_to_target)) outward_.add(*type.source_to_target);
    if (matching_verb(type)) return kByVerb;
    if (velmora::text::iequals_ascii(type.name, wanted_)) return kByName;
    return std::nullopt;
  }

  // The verb of the type ranked best, or the failure to find one.
  std::string verb(const std::optional<IssueLinkType>& found) const {
    if (wanted_.empty()) throw velmora::Error("link type must not be empty");
    if (!found) {
      throw velmora::Error(
          fmt::format("link type '{}' not found; available: {}", requested_, outward_.listed()));
    }
    if (const auto* verb = matching_verb(*found)) return *verb;
    if (usable(found->source_to_target)) return *found->source_to_target;
    return unicode_lower(found->name);
  }

 private:
  const std::string* matching_verb(const IssueLinkType& type) const {
    for (const auto* verb : {&type.source_to_target, &type.target_to_source}) {
      if (usable(*verb) && velmora::text::iequals_ascii(**verb, wanted_)) return &**verb;
    }
    return nullptr;
  }

  std::string_view requested_;
  std::string_view wanted_;
  velmora_client::api::VerbList outward_;
};

}  // namespace

std::string resolve_link_verb(std::string_view requested, const std::vector<IssueLinkType>& types) {
  VerbResolution resolution(requested);
  std::optional<IssueLinkType> found;
  std::size_t found_rank = kByName + 1;
  for (const auto& type : types) {
    if (const auto rank = resolution.rank(type); rank && *rank < found_rank) {
      found = type;
      found_rank = *rank;
    }
  }
  return resolution.verb(found);
}

void run_link_inner(const IssueLinkArgs& args, const velmora_config::Config& config, bool unlink,
                    Context& ctx) {
  const auto client = ctx.client(config);
  VerbResolution resolution(args.link_type);
  // Read in a dry run too: the verb shown must be the one that would be sent.
  const auto found = velmora::with_context("fetch /api/issueLinkTypes to resolve link-type verb", [&] {
    return velmora_client::api::find_link_type(
        *client, [&](const IssueLinkType& type) { return resolution.rank(type); });
  });
  const std::string verb = resolution.verb(found);
  const std::string command =
      unlink ? fmt::format("remove {} {}", verb, args.target_id) : fmt::format("{} {}", verb, args.target_id);
  const char* action = unlink ? "unlink" : "link";

  if (!ctx.dry_run) {
    velmora::with_context(phrase::apply_to(command, args.issue_id),
                          [&] { velmora_client::api::apply_command_one(*client, command, args.issue_id); });
  }
  if (args.json) {
    Json out = envelope("issue", args.issue_id, action);
    out["link_type"] = args.link_type;
    out["verb"] = verb;
    out["command"] = command;
    out["target"] = args.target_id;
    print_envelope(ctx, std::move(out));
  } else if (ctx.dry_run) {
    status(ctx, fmt::format("DRY-RUN: would {} {} with `{}`.", action, args.issue_id, command));
  } else {
    status(ctx,
           fmt::format("{} {} {} {}.", unlink ? "Unlinked" : "Linked", args.issue_id, verb, args.target_id));
  }
}

}  // namespace vel::commands::issue::link

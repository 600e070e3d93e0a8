#include "vel/commands/issue/link.hpp"

#include <locale.h>

#include <algorithm>
#include <cwctype>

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

}  // namespace

std::string resolve_link_verb(std::string_view requested, const std::vector<IssueLinkType>& types) {
  const std::string_view wanted = velmora::text::trim(requested);
  if (wanted.empty()) throw velmora::Error("link type must not be empty");

  for (const auto& type : types) {
    for (const auto* verb : {&type.source_to_target, &type.target_to_source}) {
      if (usable(*verb) && velmora::text::iequals_ascii(**verb, wanted)) return **verb;
    }
  }
  for (const auto& type : types) {
    if (!velmora::text::iequals_ascii(type.name, wanted)) continue;
    if (usable(type.source_to_target)) return *type.source_to_target;
    return unicode_lower(type.name);
  }

  std::vector<std::string> outward;
  for (const auto& type : types) {
    if (usable(type.source_to_target)) outward.push_back(*type.source_to_target);
  }
  std::sort(outward.begin(), outward.end());
  outward.erase(std::unique(outward.begin(), outward.end()), outward.end());
  const std::string available = outward.empty() ? "(none)" : fmt::format("{}", fmt::join(outward, ", "));
  throw velmora::Error(fmt::format("link type '{}' not found; available: {}", requested, available));
}

void run_link_inner(const IssueLinkArgs& args, const velmora_config::Config& config, bool unlink,
                    Context& ctx) {
  const auto client = ctx.client(config);
  // Read in a dry run too: the verb shown must be the one that would be sent.
  const auto types = velmora::with_context("fetch /api/issueLinkTypes to resolve link-type verb",
                                           [&] { return velmora_client::api::list_link_types(*client); });
  const std::string verb = resolve_link_verb(args.link_type, types);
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

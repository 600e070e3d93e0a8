// comment, tag add/remove and apply: changes made through comments and the
// tracker's command language.

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/text.hpp"
#include "vel/commands/issue/bodies.hpp"
#include "vel/commands/issue/frame.hpp"
#include "vel/commands/issue/helpers.hpp"
#include "velmora_client/api/api.hpp"

namespace vel::commands::issue {

namespace api = velmora_client::api;
using velmora::with_context;

namespace comment {
void run(const IssueCommentArgs& args, const Config& config, Context& ctx) {
  const auto client = ctx.client(config);
  std::optional<std::string> inline_text;
  // Words are joined only when some were given, so a missing positional text reaches read_text_arg
  // as nullopt rather than as an empty string.
  if (!args.text.empty()) inline_text = join_words(args.text);
  const auto text = read_text_arg(inline_text, args.comment_file, ctx.in);
  // An absent result and an empty string both end here, whichever source supplied them.
  if (!text || text->empty()) {
    throw velmora::Error("comment text is required: pass it positionally or via --comment-file");
  }
  if (!ctx.dry_run) {
    with_context("add comment", [&] { api::add_comment(*client, args.issue_id, *text); });
  }
  // JSON mode prints the envelope in both real and dry runs; print_envelope marks which through
  // its dry_run key.
  if (args.json) {
    Json out = envelope("issue", args.issue_id, "comment");
    out["text"] = *text;
    print_envelope(ctx, std::move(out));
  } else if (ctx.dry_run) {
    status(ctx, fmt::format("DRY-RUN: would POST a comment to {}: {}", args.issue_id, *text));
  } else {
    status(ctx, fmt::format("Comment added to {}.", args.issue_id));
  }
}
}  // namespace comment

namespace tag {
namespace {

void change(const std::string& issue_id, const std::string& tag, bool add, bool json, const Config& config,
            Context& ctx) {
  const auto client = ctx.client(config);
  // Builds a command-language string: for tag wip, add gives "tag wip" and remove gives "remove
  // tag wip".
  const std::string command = (add ? "tag " : "remove tag ") + tag;
  if (!ctx.dry_run) {
    with_context(phrase::apply_to(command, issue_id),
                 [&] { api::apply_command_one(*client, command, issue_id); });
  }
  if (json) {
    Json out = envelope("issue", issue_id, add ? "tag-add" : "tag-remove");
    out["tag"] = tag;
    print_envelope(ctx, std::move(out));
  } else if (add && ctx.dry_run) {
    status(ctx, fmt::format("DRY-RUN: would tag {} with `{}`.", issue_id, tag));
  } else if (add) {
    status(ctx, fmt::format("Tagged {} with `{}`.", issue_id, tag));
  } else if (ctx.dry_run) {
    status(ctx, fmt::format("DRY-RUN: would remove tag `{}` from {}.", tag, issue_id));
  } else {
    status(ctx, fmt::format("Removed `{}` from {}.", tag, issue_id));
  }
}

}  // namespace

// get_if selects add; anything else is remove, the only other alternative of IssueTagCommands.
void run(const IssueTagCommands& args, const Config& config, Context& ctx) {
  if (const auto* add = std::get_if<IssueTagAddArgs>(&args)) {
    change(add->issue_id, add->tag, true, add->json, config, ctx);
  } else {
    const auto& remove = std::get<IssueTagRemoveArgs>(args);
    change(remove.issue_id, remove.tag, false, remove.json, config, ctx);
  }
}
}  // namespace tag

namespace apply {
void run(const IssueApplyArgs& args, const Config& config, Context& ctx) {
  const auto client = ctx.client(config);
  // A command of only whitespace counts as missing; it is checked before the issue list.
  if (velmora::text::trim(args.command).empty()) throw velmora::Error("--command is required");
  if (args.issue_ids.empty()) throw velmora::Error("at least one issue id is required");
  // The ids are joined for the messages, e.g. A-1 and A-2 give "A-1, A-2".
  const std::string issues = fmt::format("{}", fmt::join(args.issue_ids, ", "));
  if (ctx.dry_run) {
    status(ctx, fmt::format("DRY-RUN: would POST /api/commands with `{}` on {} issue(s): {}", args.command,
                            args.issue_ids.size(), issues));
    return;
  }
  // A single apply_command call covers every id, whereas tag sends one issue through
  // apply_command_one.
  with_context(phrase::apply(args.command),
               [&] { api::apply_command(*client, args.command, args.issue_ids); });
  status(ctx, fmt::format("Applied `{}` to {}.", args.command, issues));
}
}  // namespace apply

}  // namespace vel::commands::issue

// create, update and delete.

#include <ostream>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "vel/commands/issue/bodies.hpp"
#include "vel/commands/issue/frame.hpp"
#include "vel/commands/issue/helpers.hpp"
#include "vel/presentation/confirm.hpp"
#include "velmora_client/api/api.hpp"

namespace vel::commands::issue {

namespace api = velmora_client::api;
using velmora::with_context;

namespace create {
void run(const IssueCreateArgs& args, const Config& config, Context& ctx) {
  const auto client = ctx.client(config);
  // The description is read before the dry-run check, so a missing file or bad UTF-8 fails even in
  // a dry run. An absent description is sent as an empty text.
  const auto description = read_text_arg(args.description, args.description_file, ctx.in);
  api::CreateIssueRequest request{args.project, args.summary, description.value_or(""), args.issue_type,
                                  args.assignee};
  // A dry run stops before create_issue, so nothing reaches the tracker and no JSON is printed.
  if (ctx.dry_run) {
    status(ctx, fmt::format("DRY-RUN: would POST /api/issues for project '{}' with summary '{}'",
                            args.project, args.summary));
    return;
  }
  const auto issue = with_context("create issue", [&] { return api::create_issue(*client, request); });
  if (args.json) {
    print_json(ctx, with_context("serialize issue as JSON", [&] { return velmora::codec::encode(issue); }));
  } else {
    status(ctx, fmt::format("Created {}: {}", issue.id_readable, issue.summary));
  }
}
}  // namespace create

namespace update {
// Builds a tracker command from the non-empty field flags in a fixed order. For example, --state
// Open --assignee me gives "state Open for me", and no usable flags give "".
std::string build_field_command(const IssueUpdateArgs& args) {
  std::vector<std::string> parts;
  auto add = [&](std::string_view word, const std::optional<std::string>& value) {
    if (value && !value->empty()) parts.push_back(fmt::format("{} {}", word, *value));
  };
  add("state", args.state);
  add("priority", args.priority);
  add("type", args.issue_type);
  add("for", args.assignee);
  return join_words(parts);
}

void run(const IssueUpdateArgs& args, const Config& config, Context& ctx) {
  const auto client = ctx.client(config);
  const auto description = read_text_arg(args.description, args.description_file, ctx.in);
  // This tests presence, not content. An empty --state passes the check but adds nothing to the
  // command, which is the case `nothing` reports.
  if (!args.summary && !description && !args.state && !args.priority && !args.issue_type && !args.assignee) {
    throw velmora::Error(
        "no fields to update: pass --summary, --description, --description-file, --state, --priority, "
        "--type, or "
        "--assignee");
  }
  const std::string command = build_field_command(args);
  // A summary or description counts even when it is empty, because only presence is checked.
  const bool top_level = args.summary || description;
  // Empty --state, --priority, --type and --assignee values change nothing;
  // when they are all there is, say so rather than "Updated".
  const bool nothing = !top_level && command.empty();
  if (ctx.dry_run) {
    if (nothing) {
      status(ctx, fmt::format("DRY-RUN: nothing to update on {}.", args.issue_id));
      return;
    }
    status(ctx, fmt::format("DRY-RUN: would update {}", args.issue_id));
    if (args.summary) status(ctx, fmt::format("  - POST /api/issues/{} with new summary", args.issue_id));
    if (description) status(ctx, fmt::format("  - POST /api/issues/{} with new description", args.issue_id));
    if (!command.empty()) status(ctx, fmt::format("  - POST /api/commands with `{}`", command));
    return;
  }
  // Top-level fields are sent before the command, as two separate calls. If the command then
  // fails, the summary and description changes have already been applied.
  if (top_level) {
    with_context("update top-level fields",
                 [&] { api::update_issue(*client, args.issue_id, args.summary, description); });
  }
  if (!command.empty()) {
    with_context(phrase::apply_command(command),
                 [&] { api::apply_command_one(*client, command, args.issue_id); });
  }
  // The JSON form reports which flags were given and the command sent, and it is printed even when
  // nothing changed.
  if (args.json) {
    Json out = Json::object();
    out["id"] = args.issue_id;
    out["command"] = command;
    out["summary_updated"] = args.summary.has_value();
    out["description_updated"] = description.has_value();
    print_json(ctx, out);
  } else if (nothing) {
    status(ctx, fmt::format("Nothing to update on {}.", args.issue_id));
  } else {
    status(ctx, fmt::format("Updated {}.", args.issue_id));
  }
}
}  // namespace update

namespace delete_ {
void run(const IssueDeleteArgs& args, const Config& config, Context& ctx) {
  const auto client = ctx.client(config);
  if (ctx.dry_run) {
    status(ctx, fmt::format("DRY-RUN: would DELETE /api/issues/{}", args.issue_id));
    return;
  }
  // --yes skips the prompt, and a dry run returned above, so it never asks. A declined prompt
  // writes to ctx.out directly and returns without an error.
  if (!args.yes &&
      !presentation::confirm(ctx.out, ctx.in, fmt::format("Delete issue {}? [y/N] ", args.issue_id))) {
    ctx.out << "Aborted.\n";
    return;
  }
  with_context(phrase::delete_issue(args.issue_id), [&] { api::delete_issue(*client, args.issue_id); });
  status(ctx, fmt::format("Deleted issue {}.", args.issue_id));
}
}  // namespace delete_

}  // namespace vel::commands::issue

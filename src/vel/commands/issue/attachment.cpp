/*
 * Runs the four attachment subcommands. `run` hands the parsed variant to list, add, get or
 * remove, and each of these builds a client from the configuration and wraps its one API call in
 * with_context, so a failure carries a short label. list prints JSON or a table. add checks the
 * local path before uploading. get finds an attachment by exact name, picks a destination through
 * download_destination and saves the bytes with write_atomic. remove deletes by id. Under
 * --dry-run every changing step is replaced by a DRY-RUN line.
 */
#include "vel/commands/issue/attachment.hpp"

#include <ostream>
#include <system_error>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/codec.hpp"
#include "common/error.hpp"
#include "vel/commands/issue/frame.hpp"
#include "vel/commands/issue/helpers.hpp"
#include "vel/presentation/table.hpp"
#include "velmora_client/api/api.hpp"
#include "velmora_client/file_name.hpp"
#include "velmora_client/output.hpp"

namespace vel::commands::issue::attachment {

namespace api = velmora_client::api;
using velmora::with_context;

namespace {

void list(const IssueAttachmentListArgs& args, const velmora_config::Config& config, Context& ctx) {
  const auto client = ctx.client(config);
  const auto attachments =
      with_context("list attachments", [&] { return api::list_attachments(*client, args.issue_id); });
  // JSON mode returns before the empty check, so an empty list is still encoded rather than
  // replaced by the sentence below.
  if (args.json) {
    print_json(ctx, velmora::codec::encode(attachments));
    return;
  }
  if (attachments.empty()) {
    // Written straight to ctx.out rather than through status, so --quiet does not hide it.
    ctx.out << fmt::format("No attachments on {}.\n", args.issue_id);
    return;
  }
  presentation::Table table;
  table.header = {"ID", "NAME", "SIZE", "CREATED"};
  for (const auto& a : attachments) {
    table.rows.push_back(
        {a.id, a.name, format_size(a.size), velmora_client::output::format_millis(a.created)});
  }
  presentation::print_table(ctx.out, table);
}

void add(const IssueAttachmentAddArgs& args, const velmora_config::Config& config, Context& ctx) {
  const auto client = ctx.client(config);
  const std::string shown = args.file.string();
  std::error_code ec;
  // The error_code overload keeps is_regular_file from throwing: a missing or unreachable path
  // reports false and ends in the same error as a directory would.
  if (!std::filesystem::is_regular_file(args.file, ec))
    throw velmora::Error(fmt::format("{} is not a regular file", shown));
  // The file check runs before the dry-run return, so a dry run still rejects a path that is not a
  // regular file.
  if (ctx.dry_run) {
    status(ctx, fmt::format("DRY-RUN: would attach {} to {}.", shown, args.issue_id));
    return;
  }
  const auto created = with_context(fmt::format("upload {}", shown), [&] {
    return api::upload_attachment(*client, args.issue_id, args.file);
  });
  // Names the upload by the first record the server returns, and falls back to the local path when
  // that list is empty.
  status(ctx,
         fmt::format("Attached {} to {}.", created.empty() ? shown : created.front().name, args.issue_id));
}

void get(const IssueAttachmentGetArgs& args, const velmora_config::Config& config, Context& ctx) {
  const auto client = ctx.client(config);
  const auto found = with_context("list attachments to find target", [&] {
    return api::find_attachment_named(*client, args.issue_id, args.name);
  });
  // When no attachment has that exact name, this fails before any destination is chosen or
  // anything is downloaded.
  if (!found) throw velmora::Error(fmt::format("no attachment named `{}` on {}", args.name, args.issue_id));
  // The destination is resolved before the dry-run check, so an attachment name that cannot be
  // reduced fails even in a dry run.
  const std::filesystem::path destination = download_destination(found->name, args.output);
  const std::string shown = destination.string();
  // Writing the file is the change a dry run leaves out; the download too,
  // since nothing would be done with it.
  if (ctx.dry_run) {
    status(ctx, fmt::format("DRY-RUN: would save {} to {}.", found->name, shown));
    return;
  }
  const auto file = with_context(fmt::format("download {}", found->url),
                                 [&] { return api::download_attachment(*client, found->url); });
  with_context(fmt::format("write {}", shown), [&] { velmora::fs::write_atomic(destination, file.bytes); });
  // Bypasses status, so this confirmation prints even under --quiet.
  ctx.out << fmt::format("Saved {} ({} bytes) to {}.\n", found->name, file.bytes.size(), shown);
}

void remove(const IssueAttachmentRemoveArgs& args, const velmora_config::Config& config, Context& ctx) {
  const auto client = ctx.client(config);
  // The id goes to the delete call unchecked; a dry run makes no request at all, not even a
  // lookup.
  if (ctx.dry_run) {
    status(ctx,
           fmt::format("DRY-RUN: would remove attachment {} from {}.", args.attachment_id, args.issue_id));
    return;
  }
  with_context(fmt::format("delete attachment {}", args.attachment_id),
               [&] { api::delete_attachment(*client, args.issue_id, args.attachment_id); });
  status(ctx, fmt::format("Removed attachment {} from {}.", args.attachment_id, args.issue_id));
}

}  // namespace

std::filesystem::path download_destination(std::string_view attachment_name,
                                           const std::optional<std::filesystem::path>& output) {
  // An explicit --output is returned untouched; only the tracker-supplied name is reduced through
  // plain_file_name.
  if (output) return *output;
  const auto plain = velmora_client::plain_file_name(attachment_name);
  if (!plain) {
    throw velmora::Error(
        fmt::format("attachment name `{}` is not usable as a file name; pass --output to choose the file",
                    attachment_name));
  }
  return std::filesystem::path(*plain);
}

// One arm per alternative of IssueAttachmentCommands; the final else takes the one left over,
// IssueAttachmentRemoveArgs.
void run(const IssueAttachmentCommands& args, const velmora_config::Config& config, Context& ctx) {
  std::visit(
      [&](const auto& sub) {
        using T = std::decay_t<decltype(sub)>;
        if constexpr (std::is_same_v<T, IssueAttachmentListArgs>) {
          list(sub, config, ctx);
        } else if constexpr (std::is_same_v<T, IssueAttachmentAddArgs>) {
          add(sub, config, ctx);
        } else if constexpr (std::is_same_v<T, IssueAttachmentGetArgs>) {
          get(sub, config, ctx);
        } else {
          remove(sub, config, ctx);
        }
      },
      args);
}

}  // namespace vel::commands::issue::attachment

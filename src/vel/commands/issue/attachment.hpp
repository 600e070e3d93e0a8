#pragma once
// `vel issue attachment list|add|get|remove`: files between the local disk
// and an issue's attachments.

#include <filesystem>
#include <optional>
#include <string_view>

#include "vel/commands/issue/args.hpp"
#include "vel/context.hpp"
#include "velmora_config/config.hpp"

namespace vel::commands::issue::attachment {

void run(const IssueAttachmentCommands& args, const velmora_config::Config& config, Context& ctx);

// Where `get` writes: `output` when given, else the attachment's name reduced
// to one plain file name in the current directory. Fails for a name that
// cannot be reduced (empty, "..", NUL) so a tracker's name never picks a path
// outside the current directory.
std::filesystem::path download_destination(std::string_view attachment_name,
                                           const std::optional<std::filesystem::path>& output);

}  // namespace vel::commands::issue::attachment

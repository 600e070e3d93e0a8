#pragma once
// Attachments of an issue: list, upload, download, delete.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_client/client.hpp"
#include "velmora_client/models/user.hpp"

namespace velmora_client::api {

// The selection of listing and uploading.
inline constexpr std::string_view kAttachmentFields =
    "id,name,url,size,mimeType,created,author(login,fullName)";

// Largest file `upload_attachment` reads from a path (256 MiB).
inline constexpr std::size_t kMaxUploadBytes = std::size_t{256} << 20U;

// Every attachment of the issue, page by page in the tracker's order.
std::vector<models::Attachment> list_attachments(const client::Client& client, std::string_view issue_id);

// The first attachment of the issue with that id, none when it has none:
// its list read as `list_attachments` reads it, keeping only that row.
std::optional<models::Attachment> find_attachment(const client::Client& client, std::string_view issue_id,
                                                  std::string_view attachment_id);

// The first attachment of the issue named exactly `name`, found as
// `find_attachment` finds one by id.
std::optional<models::Attachment> find_attachment_named(const client::Client& client,
                                                        std::string_view issue_id, std::string_view name);

// Uploads one local file as a new attachment named after the path's last
// component; returns what the tracker reports as created. The file is opened
// once, must be a regular file and is read whole, up to `max_bytes`.
// Fails before any request with ApiError::Invalid "read {path}: {reason}" or
// "invalid filename: {path}" (no last component, or not valid UTF-8).
std::vector<models::Attachment> upload_attachment(const client::Client& client, std::string_view issue_id,
                                                  const std::filesystem::path& path,
                                                  std::size_t max_bytes = kMaxUploadBytes);

// Uploads bytes built in memory under `file_name` (no file is written).
std::vector<models::Attachment> upload_attachment_bytes(const client::Client& client,
                                                        std::string_view issue_id, std::string bytes,
                                                        std::string file_name);

// Fetches an attachment link as the tracker gave it (relative or absolute).
// An HTML answer (see `response_is_html`) is the tracker's web UI rather than
// the file and fails with ApiError::Invalid. With `max_bytes`, a larger file
// is not read past the bound (see `Client::download`).
client::DownloadedFile download_attachment(const client::Client& client, std::string_view url,
                                           std::optional<std::size_t> max_bytes = std::nullopt);

void delete_attachment(const client::Client& client, std::string_view issue_id,
                       std::string_view attachment_id);

using client::response_is_html;

}  // namespace velmora_client::api

/*
 * Reads, uploads, downloads and deletes the attachments of one issue. Listing, both finders and
 * uploading share one path from attachments_path, which asks for kAttachmentFields. The finders
 * walk that list with find_row and keep the first matching row. A path upload first reads the
 * whole file with read_upload, then checks the path's last component as a name, and only then
 * passes the bytes to upload_attachment_bytes, so an unreadable file or a bad name fails before
 * any request. Every client call runs inside client_call, so a client failure leaves as
 * ApiError::Client.
 */
#include "velmora_client/api/attachments.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"
#include "velmora_client/api/errors.hpp"
#include "velmora_client/api/paging.hpp"
#include "velmora_client/api/path.hpp"

namespace velmora_client::api {

namespace {

// The issue id goes through encode_path_segment as a single path segment before it is put into the
// path.
std::string attachments_path(std::string_view issue_id) {
  return fmt::format("/api/issues/{}/attachments?fields={}", encode_path_segment(issue_id),
                     kAttachmentFields);
}

// [[noreturn]] lets callers use this after a bare if with nothing after it; every read failure
// takes the "read {path}: {reason}" form.
[[noreturn]] void read_failed(const std::filesystem::path& path, const std::string& reason) {
  throw ApiError::invalid(fmt::format("read {}: {}", path.string(), reason));
}

// The errno value becomes the generic category's text for it, for example "No such file or
// directory" for ENOENT.
[[noreturn]] void read_failed_errno(const std::filesystem::path& path, int error) {
  read_failed(path, std::generic_category().message(error));
}

// Closes the descriptor on every way out.
struct Fd {
  // A negative value, as from a failed open, is skipped by the destructor.
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// One open, one regular file, at most `max_bytes` + 1 bytes read to tell a
// file over the limit.
std::string read_upload(const std::filesystem::path& path, std::size_t max_bytes) {
  // O_NONBLOCK keeps open from waiting on a FIFO before the S_ISREG check can refuse it. O_NOCTTY
  // keeps a terminal from becoming the controlling terminal. O_CLOEXEC keeps the descriptor out of
  // child processes.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (file.fd < 0) read_failed_errno(path, errno);
  struct stat info{};
  // fstat on the open descriptor checks the very file that will be read, not whatever the path
  // names later.
  if (::fstat(file.fd, &info) != 0) read_failed_errno(path, errno);
  if (!S_ISREG(info.st_mode)) read_failed(path, "not a regular file");
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    // room is at least 1 here, because the loop throws as soon as the size passes max_bytes.
    // Example: with max_bytes 100 and a 150-byte file, the first read asks for min(101, 65536) =
    // 101 bytes. Once 101 bytes are held, the size is over 100 and the check below throws.
    const std::size_t room = max_bytes + 1 - bytes.size();
    const ssize_t got = ::read(file.fd, buffer, std::min(room, sizeof buffer));
    if (got < 0) {
      // A read interrupted by a signal is simply asked again.
      if (errno == EINTR) continue;
      read_failed_errno(path, errno);
    }
    // End of file within the limit; an empty file yields an empty string.
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
    if (bytes.size() > max_bytes) read_failed(path, fmt::format("file is larger than {} bytes", max_bytes));
  }
  return bytes;
}

}  // namespace

std::vector<models::Attachment> list_attachments(const client::Client& client, std::string_view issue_id) {
  return fetch_all_pages<models::Attachment>(client, attachments_path(issue_id));
}

std::optional<models::Attachment> find_attachment(const client::Client& client, std::string_view issue_id,
                                                  std::string_view attachment_id) {
  // The ids are compared exactly, and the lambda sees each page's rows in the tracker's order.
  return find_row<models::Attachment>(client, attachments_path(issue_id),
                                      [&](const models::Attachment& row) { return row.id == attachment_id; });
}

std::optional<models::Attachment> find_attachment_named(const client::Client& client,
                                                        std::string_view issue_id, std::string_view name) {
  return find_row<models::Attachment>(client, attachments_path(issue_id),
                                      [&](const models::Attachment& row) { return row.name == name; });
}

std::vector<models::Attachment> upload_attachment(const client::Client& client, std::string_view issue_id,
                                                  const std::filesystem::path& path, std::size_t max_bytes) {
  // The file is read before the name is checked, and either failure throws before any request.
  std::string bytes = read_upload(path, max_bytes);
  // filename() is empty for a path ending in a separator, and is "." or ".." for paths ending that
  // way, which the checks below refuse.
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || !velmora::text::is_valid_utf8(name))
    throw ApiError::invalid(fmt::format("invalid filename: {}", path.string()));
  return upload_attachment_bytes(client, issue_id, std::move(bytes), name);
}

std::vector<models::Attachment> upload_attachment_bytes(const client::Client& client,
                                                        std::string_view issue_id, std::string bytes,
                                                        std::string file_name) {
  const std::string path = attachments_path(issue_id);
  const client::MultipartFile file{std::move(bytes), std::move(file_name), {}};
  // The tracker's answer, a list of attachments, is returned as it was decoded.
  return client_call([&] { return client.post_multipart_json<std::vector<models::Attachment>>(path, file); });
}

client::DownloadedFile download_attachment(const client::Client& client, std::string_view url,
                                           std::optional<std::size_t> max_bytes) {
  // max_bytes is handed to Client::download unchanged; with none, the read is not bounded here.
  auto file = client_call([&] { return client.download(url, max_bytes); });
  // An HTML page can come back in place of the file. Checking it here keeps that page from being
  // handed back as the attachment's bytes.
  if (response_is_html(file.content_type, file.bytes)) {
    // The content type is named in the message only when the answer carried one.
    const std::string type = file.content_type ? fmt::format(" (Content-Type: {})", *file.content_type) : "";
    throw ApiError::invalid(fmt::format(
        "attachment download from {} returned an HTML page{} instead of file bytes; the YouTrack web UI was "
        "served rather than the file endpoint",
        file.url, type));
  }
  return file;
}

void delete_attachment(const client::Client& client, std::string_view issue_id,
                       std::string_view attachment_id) {
  const std::string path = fmt::format("/api/issues/{}/attachments/{}", encode_path_segment(issue_id),
                                       encode_path_segment(attachment_id));
  // The answer's body is not read; success is the only result.
  client_call([&] { client.delete_ignore(path); });
}

}  // namespace velmora_client::api

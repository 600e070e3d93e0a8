/*
 * Drives `vel version update` from the argument to the installed file. run first checks the
 * platform asset and write access to the executable's directory. It then builds a URL, either for
 * the latest build or for the highest published release, downloads it and has verify_checksum
 * compare it with its sidecar. install writes the bytes beside the executable through
 * write_new_file, smoke-tests that copy through verify_installed_binary and only then renames it
 * over the old path. It removes the copy on any failure.
 */
#include "vel/commands/version/update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <ostream>
#include <system_error>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "vel/build_info.hpp"
#include "vel/commands/version/http_get.hpp"
#include "vel/commands/version/registry.hpp"
#include "vel/platform/process.hpp"

namespace vel::commands::version::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "vel::commands::version::update";
// Upper bound for the new binary's `--version` run; exceeding it makes verify_installed_binary
// fail rather than wait on the child.
constexpr std::chrono::seconds kSmokeTestLimit{30};

std::system_error os_error(int code, const std::string& what) {
  return std::system_error(code, std::generic_category(), what);
}

// A download is cut when it stalls, not after a fixed time: builds are large.
GetLimits download_limits() {
  // Only the total time limit is cleared; every other field keeps the default of GetLimits.
  GetLimits limits;
  limits.total.reset();
  return limits;
}

// Trims the text, then keeps everything up to the first whitespace; with none left, npos makes
// substr return the rest, and a blank text gives an empty string. For "1.4.0 (abc123)" the result
// is "1.4.0".
std::string first_word(std::string_view text) {
  text = velmora::text::trim(text);
  const std::size_t end = text.find_first_of(" \t\r\n\v\f");
  return std::string(text.substr(0, end));
}

// Writes `bytes` to a new file at `path` with exactly `mode`.
void write_new_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  // A file left by an earlier attempt would make the O_EXCL open below fail, so it is removed
  // first; a missing file (ENOENT) is not an error.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw os_error(errno, "remove stale " + path.string());
  // Created owner-only, so the partly written content is not readable by others before fchmod
  // gives it the final mode.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw os_error(errno, "create");
  auto fail = [&](const char* what) {
    // errno is saved before close, which may overwrite it, so the thrown error names the step that
    // failed.
    const int code = errno;
    ::close(fd);
    throw os_error(code, what);
  };
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      // A write interrupted by a signal is retried; partial writes advance `written` and the loop
      // writes the remainder.
      if (errno == EINTR) continue;
      fail("write");
    }
    written += static_cast<std::size_t>(n);
  }
  // Set after creation so the umask cannot narrow the old file's permissions.
  if (::fchmod(fd, mode) != 0) fail("set permissions");
  // Flushes the content to disk before the rename in install can make it visible under the
  // executable's name.
  if (::fsync(fd) != 0) fail("sync");
  if (::close(fd) != 0) throw os_error(errno, "close");
}

// Installs `bytes` in place of `executable` and returns the new build's
// banner. The old executable is touched only by the final rename, which
// either happens whole or not at all.
std::string install(const fs::path& executable, std::string_view bytes) {
  struct stat old_file{};
  if (::stat(executable.c_str(), &old_file) != 0) throw os_error(errno, "stat " + executable.string());
  // Keeps the permission bits with setuid, setgid and sticky and drops the file-type bits, so the
  // new file gets the old one's mode.
  const mode_t mode = old_file.st_mode & 07777;

  fs::path new_file = executable;
  // The sibling path swaps the extension: "/usr/bin/vel" becomes "/usr/bin/vel.new" and "vel.exe"
  // becomes "vel.new"; staying in the same directory keeps the rename within one file system.
  new_file.replace_extension("new");
  auto discard = [&] {
    std::error_code ignored;
    fs::remove(new_file, ignored);
  };

  try {
    velmora::with_context(fmt::format("write {}", new_file.string()),
                          [&] { write_new_file(new_file, bytes, mode); });
    // The smoke test runs the copy at its temporary path, so a binary that cannot start is caught
    // while the old executable is still in place.
    std::string banner = velmora::with_context(
        fmt::format("smoke test of the new binary at {} failed; nothing was replaced", new_file.string()),
        [&] { return verify_installed_binary(new_file); });
    velmora::with_context(fmt::format("swap {} into place at {}", new_file.string(), executable.string()),
                          [&] {
                            if (::rename(new_file.c_str(), executable.c_str()) != 0)
                              throw os_error(errno, "rename");
                          });
    return banner;
  } catch (...) {
    // Any failure, including the rename's, removes the temporary copy and rethrows the same
    // exception; cleanup errors are ignored so they cannot replace it.
    discard();
    throw;
  }
}

std::string permission_denied_text(const fs::path& dir) {
#ifdef _WIN32
  return fmt::format(
      "permission denied: cannot write to {}. Re-run from an Administrator prompt, or move the binary to a "
      "directory you own (e.g. `%USERPROFILE%\\bin\\vel.exe`).",
      dir.string());
#else
  return fmt::format(
      "permission denied: cannot write to {}. Re-run as a user who may write there (e.g. with sudo), or move "
      "the "
      "binary to a directory you own (e.g. `~/.local/bin/vel`).",
      dir.string());
#endif
}

}  // namespace

Train resolve_train(std::optional<Train> given, std::string_view build_train) {
  if (given) return *given;
  // The match is exact: "release" selects Train::release, while "Release", "" or any other text
  // selects Train::latest.
  return build_train == "release" ? Train::release : Train::latest;
}

// Chosen at compile time; on any other platform the function is just a throw, which run reports
// together with the update URL.
std::string asset_name() {
#if defined(_WIN32) && (defined(_M_X64) || defined(__x86_64__))
  return "vel-windows-x86_64.exe";
#elif defined(__linux__) && defined(__x86_64__)
  return "vel-linux-x86_64";
#else
  throw velmora::Error("no release asset is published for this operating system and processor");
#endif
}

void check_writable(const fs::path& dir) {
  // The probe name combines the process id and the current time in nanoseconds; a non-positive
  // clock count is written as 0.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const fs::path probe =
      dir / fmt::format(".vel-update-probe-{}-{}", static_cast<long>(::getpid()), nanos > 0 ? nanos : 0);
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int code = errno;
    // Access and read-only errors get the permission message with its advice; any other errno is
    // thrown as a system_error under the probe context.
    if (code == EACCES || code == EPERM || code == EROFS) throw velmora::Error(permission_denied_text(dir));
    velmora::with_context(fmt::format("probe write access for {}", dir.string()),
                          [&] { throw os_error(code, "create probe file"); });
  }
  ::close(fd);
  ::unlink(probe.c_str());
}

std::optional<std::string> first_hex_64(std::string_view text) {
  // The word is lower-cased before the check, so an upper-case digest is accepted and returned in
  // lower case; a 63- or 65-character word, or one holding a letter beyond 'f', gives nothing.
  const std::string word = velmora::text::ascii_lower(first_word(text));
  if (word.size() != 64) return std::nullopt;
  for (char c : word) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return word;
}

std::optional<std::string> parse_sha256_sidecar(std::string_view text) {
  // The last '=' is used, so in "SHA256 (a=b) = <hex>" the text after the final '=' is read; if it
  // is not a digest, the line scan below still runs.
  if (const std::size_t eq = text.rfind('='); eq != std::string_view::npos) {
    if (auto digest = first_hex_64(velmora::text::trim(text.substr(eq + 1)))) return digest;
  }
  std::size_t start = 0;
  // Each line is trimmed and its first word tested; `<=` also visits the empty piece after a
  // trailing newline, which yields nothing, and moving start past the end stops the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (auto digest = first_hex_64(velmora::text::trim(text.substr(start, end - start)))) return digest;
    start = end + 1;
  }
  return std::nullopt;
}

void verify_checksum(const std::string& download_url, std::string_view bytes) {
  const std::string sidecar_url = download_url + ".sha256";
  const GetReply reply = velmora::with_context(
      fmt::format("checksum fetch from {} failed; refusing to install an unverified binary", sidecar_url),
      [&] { return http_get(sidecar_url); });
  // Any non-success reply stops the update before the binary's digest is computed.
  if (!reply.is_success()) {
    throw velmora::Error(
        fmt::format("no checksum sidecar at {} (HTTP {}); refusing to install an unverified binary",
                    sidecar_url, reply.status_text));
  }
  const std::string text = velmora::text::lossy_utf8(reply.body);
  const auto expected = parse_sha256_sidecar(text);
  if (!expected) {
    throw velmora::Error(fmt::format("sidecar at {} did not contain a SHA-256 digest: {}", sidecar_url,
                                     velmora::text::trim(text)));
  }
  const std::string actual = velmora::hash::sha256_hex(bytes);
  // An exact string comparison between the computed hex digest and the lower-cased sidecar digest.
  if (actual != *expected) {
    throw velmora::Error(
        fmt::format("checksum mismatch: expected {} (from {}), got {}. Refusing to install. Re-run `vel "
                    "version update` later, "
                    "or fetch the binary manually.",
                    *expected, sidecar_url, actual));
  }
  velmora::log::debug(kLogTarget, fmt::format("checksum verified: {}", actual));
}

std::string verify_installed_binary(const fs::path& executable) {
  const platform::CapturedRun result = velmora::with_context(
      fmt::format("spawn {} --version", executable.string()),
      [&] { return platform::run_captured(executable, {"--version"}, kSmokeTestLimit); });
  if (result.timed_out) {
    throw velmora::Error(fmt::format("{} --version did not finish within {} seconds", executable.string(),
                                     kSmokeTestLimit.count()));
  }
  if (!result.success()) {
    // Standard error is trimmed for the message; when it is empty the message says "no stderr".
    std::string err(velmora::text::trim(velmora::text::lossy_utf8(result.err)));
    throw velmora::Error(fmt::format("{} --version exited with {}: {}", executable.string(),
                                     result.status_text(), err.empty() ? "no stderr" : err));
  }
  std::string banner(velmora::text::trim(velmora::text::lossy_utf8(result.out)));
  if (banner.empty()) {
    throw velmora::Error(
        fmt::format("{} --version produced no output (expected the version banner)", executable.string()));
  }
  return banner;
}

std::string format_update_result(const fs::path& path, std::string_view from, std::string_view to) {
  // Only the first words are compared: "1.2.0 (abc)" and "1.3.0 (def)" give "Updated <path> 1.2.0
  // -> 1.3.0", while equal or empty first words fall back to the three-line form.
  const std::string from_word = first_word(from);
  const std::string to_word = first_word(to);
  if (!from_word.empty() && !to_word.empty() && from_word != to_word) {
    return fmt::format("Updated {} {} -> {}", path.string(), from_word, to_word);
  }
  return fmt::format("Updated {}\n  from: {}\n  to:   {}", path.string(), from, to);
}

void run(const UpdateArgs& args, Context& ctx) {
  std::ostream& out = ctx.out;
  // A blank or whitespace-only --url counts as none, and the built-in update URL is used.
  std::string base(args.url ? velmora::text::trim(*args.url) : std::string_view());
  if (base.empty()) base = build::default_update_url();

  // asset_name runs first, so an unsupported platform fails before the executable is looked up or
  // the network is touched.
  const std::string asset =
      velmora::with_context(fmt::format("no prebuilt binary published for the current platform at {}", base),
                            [] { return asset_name(); });

  const fs::path executable =
      velmora::with_context("locate current binary", [] { return platform::current_executable(); });
  const fs::path dir = executable.parent_path();
  if (dir.empty())
    throw velmora::Error(fmt::format("current binary {} has no parent dir", executable.string()));
  // Write access is checked before any download, so a directory that cannot take the new file
  // fails early.
  check_writable(dir);

  std::string url;
  // The latest train downloads the current build without comparing versions; only the release
  // train looks up a version and may stop early.
  if (resolve_train(args.train, build::build_train()) == Train::latest) {
    url = build_download_url(base, asset);
  } else {
    const auto latest = velmora::with_context(fmt::format("resolve latest release from {}", base),
                                              [&] { return fetch_latest_version(base); });
    if (!latest) {
      throw velmora::Error(
          fmt::format("no published `v<semver>` release found at {} for the release train", base));
    }
    // Without --force, a release no higher than the running one ends the command; if the running
    // version does not parse, the comparison is skipped and the update proceeds.
    if (!args.force) {
      const auto running = parse_published_version(build::package_version());
      if (running && *latest <= *running) {
        out << fmt::format("Already up to date (running: {}). Pass `--force` to reinstall anyway.\n",
                           build::package_version());
        return;
      }
    }
    url = build_release_url(base, *latest, asset);
  }

  out << fmt::format("Downloading {}\n", url);
  // The URL is printed first, so both dry runs still show what would be fetched; the command's
  // flag is checked before the global one and prints its own wording.
  if (args.dry_run) {
    out << "(dry-run) would download and replace the running binary\n";
    return;
  }
  if (ctx.dry_run) {
    out << "DRY-RUN: would download and replace the running binary\n";
    return;
  }

  const GetReply reply =
      velmora::with_context(fmt::format("GET {}", url), [&] { return http_get(url, download_limits()); });
  // An error reply is turned into an exception by status_error under a "download <url>" context.
  if (reply.is_error()) {
    velmora::with_context(fmt::format("download {}", url), [&] { throw status_error(reply, url); });
  }

  out << "Verifying checksum\n" << std::flush;
  verify_checksum(url, reply.body);

  const std::string banner = install(executable, reply.body);
  std::string_view to = banner;
  // A leading "vel ", which show puts before the long version, is dropped so the new banner lines
  // up with build::long_version().
  if (to.starts_with("vel ")) to.remove_prefix(4);
  out << format_update_result(executable, build::long_version(), to) << '\n';
}

}  // namespace vel::commands::version::update

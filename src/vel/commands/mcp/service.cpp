#include "vel/commands/mcp/service.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>
#include <ostream>
#include <string_view>

#include "common/atomic_file.hpp"
#include "common/env.hpp"
#include "common/error.hpp"
#include "common/read_file.hpp"
#include "common/text.hpp"
#include "vel/platform/process.hpp"
#include "velmora_config/config.hpp"
#include "velmora_mcp/crypto.hpp"
#include "velmora_mcp/db/url.hpp"

namespace vel::commands::mcp::service {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMasterKey = "VELMORA_MCP_MASTER_KEY";
constexpr const char* kSessionKey = "VELMORA_MCP_SESSION_KEY";
constexpr std::chrono::seconds kSystemctlLimit{60};

// An option given with a non-empty value.
std::optional<std::string> given(const std::optional<std::string>& option) {
  if (option && !option->empty()) return option;
  return std::nullopt;
}

// A line break in a value would start a new directive in the unit or a new
// variable in the environment file.
void check_plain(std::string_view what, std::string_view value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7F)
      throw velmora::Error(fmt::format("{} must not contain control characters", what));
  }
}

// systemd reads a unit line by stripping the blanks around the value (a
// trailing backslash joins the next line) and expanding %-specifiers; then
// each setting applies its own syntax. A value that cannot survive that is
// refused rather than written to mean something else.
void check_unit_value(std::string_view what, std::string_view value) {
  check_plain(what, value);
  // systemd ignores settings that are not valid UTF-8.
  if (!velmora::text::is_valid_utf8(value))
    throw velmora::Error(fmt::format("{} must be valid UTF-8: {}", what, velmora::text::lossy_utf8(value)));
}

std::string escape_specifiers(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// A path as systemd takes it: absolute and without `..` components (it
// ignores a setting whose path is not normalized).
void check_unit_path(std::string_view what, const fs::path& path) {
  const std::string text = path.string();
  check_unit_value(what, text);
  if (!path.is_absolute()) throw velmora::Error(fmt::format("{} must be absolute: {}", what, text));
  for (const auto& part : path) {
    if (part == "..")
      throw velmora::Error(fmt::format("{} must not contain a `..` component: {}", what, text));
  }
}

// EnvironmentFile= takes the rest of the line as the path, quotes and
// backslashes included: only specifiers need escaping, and only the blanks
// and backslash that the line reader would strip or join cannot be written.
std::string unit_file_path(std::string_view what, const fs::path& path) {
  check_unit_path(what, path);
  const std::string text = path.string();
  if (text.back() == ' ' || text.back() == '\\')
    throw velmora::Error(fmt::format("{} must not end in a blank or a backslash: {}", what, text));
  return escape_specifiers(text);
}

// The program of ExecStart=, which splits words at blanks (double quotes
// keep one) and expands $VARIABLES in the arguments, the program's own name
// included: a leading ':' turns that off when the path holds a '$'. systemd
// refuses a program path with quotes or backslashes in it.
std::string unit_exec_path(std::string_view what, const fs::path& path) {
  check_unit_path(what, path);
  const std::string text = escape_specifiers(path.string());
  if (text.find_first_of("\"'\\") != std::string::npos)
    throw velmora::Error(fmt::format("{} must not contain quotes or backslashes: {}", what, path.string()));
  const std::string_view prefix = text.find('$') == std::string::npos ? "" : ":";
  if (text.find(' ') == std::string::npos) return fmt::format("{}{}", prefix, text);
  return fmt::format("{}\"{}\"", prefix, text);
}

// Environment= unquotes C-style double-quoted words; it expands no
// variables.
std::string unit_environment(std::string_view what, std::string_view name, std::string_view value) {
  check_unit_value(what, value);
  std::string out = "\"" + std::string(name) + "=";
  for (char c : escape_specifiers(value)) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

fs::path find_systemctl() {
  const auto path = velmora::env::non_empty_bytes("PATH").value_or("/usr/bin:/bin");
  std::string_view rest = path;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      fs::path candidate = fs::path(std::string(dir)) / "systemctl";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  throw velmora::Error("systemctl not found on PATH");
}

void systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"--user"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string shown = "systemctl";
  for (const auto& a : argv) shown += " " + a;
  velmora::with_context(shown, [&] {
    const auto run = platform::run_captured(find_systemctl(), argv, kSystemctlLimit);
    if (!run.success()) {
      const auto said = velmora::text::trim(run.err);
      throw velmora::Error(said.empty() ? fmt::format("failed with {}", run.status_text())
                                        : fmt::format("failed with {}: {}", run.status_text(), said));
    }
  });
}

// systemctl, with a failure printed as a warning on stderr; false then.
bool systemctl_or_warn(Context& ctx, const std::vector<std::string>& args, std::string_view what) {
  try {
    systemctl(args);
    return true;
  } catch (const std::exception& e) {
    ctx.err << fmt::format("Warning: could not {}: {}\n", what, fmt::join(velmora::error_chain(e), ": "));
    return false;
  }
}

std::optional<std::string> setting(const Settings& settings, std::string_view key) {
  for (const auto& [k, v] : settings) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// The state database file that an environment file names, when it exists:
// --purge deletes the key its Hub tokens are encrypted with, not the file.
std::optional<fs::path> state_database_of(const fs::path& env_file) {
  try {
    const auto url = setting(parse_env_file(velmora::fs::read_file(env_file)), "VELMORA_MCP_DATABASE_URL");
    if (!url) return std::nullopt;
    const auto options = velmora_mcp::db::parse_database_url(*url);
    std::error_code ignored;
    if (options.in_memory || !fs::exists(options.filename, ignored)) return std::nullopt;
    return options.filename;
  } catch (const std::exception&) {
    return std::nullopt;  // a file that cannot be read names no store to warn of
  }
}

}  // namespace

Paths paths() {
  const fs::path home = velmora_config::xdg_config_home();
  return Paths{home / "systemd" / "user" / kUnitName, home / "velmora-cli" / "mcp.env"};
}

std::string unit_text(const fs::path& executable, const fs::path& env_file, const std::string& bind_addr) {
  return fmt::format(
      "[Unit]\n"
      "Description=velmora-mcp: YouTrack MCP server (HTTP transport)\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "EnvironmentFile={}\n"
      "Environment={}\n"
      "ExecStart={} mcp serve\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      // One descriptor per client connection: the default soft limit of
      // 1,024 would let a thousand idle connections lock everyone out.
      "LimitNOFILE=65536\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      unit_file_path("the environment file path", env_file),
      unit_environment("--bind-addr", "VELMORA_MCP_BIND_ADDR", bind_addr),
      unit_exec_path("the path of vel", executable));
}

std::string env_file_text(const Settings& settings) {
  std::string out;
  for (const auto& [key, value] : settings) {
    out += key + "=\"";
    for (char c : value) {
      if (c == '\\' || c == '"' || c == '`' || c == '$') out += '\\';
      out += c;
    }
    out += "\"\n";
  }
  return out;
}

Settings parse_env_file(const std::string& text) {
  Settings settings;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      std::string plain;
      for (std::size_t i = 1; i + 1 < value.size(); ++i) {
        if (value[i] == '\\' && i + 2 < value.size()) ++i;
        plain += value[i];
      }
      value = std::move(plain);
    }
    settings.emplace_back(line.substr(0, eq), std::move(value));
  }
  return settings;
}

void install(const InstallArgs& args, Context& ctx) {
  for (const auto& [option, value] :
       {std::pair{"--public-base-url", std::optional(args.public_base_url)},
        std::pair{"--youtrack-base-url", args.youtrack_base_url},
        std::pair{"--hub-issuer", std::optional(args.hub_issuer)},
        std::pair{"--hub-client-id", std::optional(args.hub_client_id)},
        std::pair{"--hub-client-secret", args.hub_client_secret}, std::pair{"--hub-scope", args.hub_scope},
        std::pair{"--bind-addr", args.bind_addr}, std::pair{"--database-url", args.database_url},
        std::pair{"--admin-hub-login", args.admin_hub_login}}) {
    if (value) check_plain(option, *value);
  }
  const auto youtrack = given(args.youtrack_base_url) ? args.youtrack_base_url
                                                      : velmora::env::non_empty_bytes("YOUTRACK_BASE_URL");
  if (!youtrack)
    throw velmora::Error("no YouTrack base URL: pass --youtrack-base-url or set YOUTRACK_BASE_URL");
  const auto home = velmora::env::non_empty_bytes("HOME");
  if (!given(args.database_url) && !home)
    throw velmora::Error("cannot determine the home directory (HOME not set)");

  Settings settings{{"VELMORA_MCP_PUBLIC_BASE_URL", args.public_base_url},
                    {"YOUTRACK_BASE_URL", *youtrack},
                    {"VELMORA_MCP_HUB_ISSUER", args.hub_issuer},
                    {"VELMORA_MCP_HUB_CLIENT_ID", args.hub_client_id}};
  if (auto secret = given(args.hub_client_secret))
    settings.emplace_back("VELMORA_MCP_HUB_CLIENT_SECRET", *secret);
  settings.emplace_back("VELMORA_MCP_HUB_SCOPE", given(args.hub_scope).value_or("0-0-0-0-0 offline_access"));
  settings.emplace_back("VELMORA_MCP_DATABASE_URL",
                        given(args.database_url)
                            .value_or("sqlite://" + velmora::text::lossy_utf8(home.value_or("")) +
                                      "/.local/share/velmora-cli/velmora-mcp.db"));
  if (auto admin = given(args.admin_hub_login)) settings.emplace_back("VELMORA_MCP_ADMIN_HUB_LOGIN", *admin);
  const std::string bind_addr = given(args.bind_addr).value_or("0.0.0.0:8080");
  for (const auto& [key, value] : settings) check_plain(key, value);  // what came from the environment

  const Paths where = paths();
  // Built first: a path systemd would read otherwise stops the install
  // before anything is written.
  const std::string unit = unit_text(platform::current_executable(), where.env_file, bind_addr);

  if (ctx.dry_run) {
    if (!ctx.quiet) {
      ctx.out << fmt::format("DRY-RUN: would write {} and {}, reload the user manager{}.\n",
                             where.unit_file.string(), where.env_file.string(),
                             args.no_start ? "" : fmt::format(" and enable and start {}", kUnitName));
    }
    return;
  }

  // The keys of an earlier install stay: the stored Hub tokens are
  // encrypted with the master key, and browser sessions are signed with the
  // session key.
  Settings previous;
  if (fs::exists(where.env_file)) {
    previous = velmora::with_context(fmt::format("read {}", where.env_file.string()),
                                     [&] { return parse_env_file(velmora::fs::read_file(where.env_file)); });
  }
  for (const char* key : {kMasterKey, kSessionKey}) {
    auto kept = setting(previous, key);
    settings.emplace_back(key, kept && !kept->empty() ? *kept : velmora_mcp::crypto::generate_key());
  }

  velmora_config::write_secure(where.env_file, env_file_text(settings));
  velmora::with_context(fmt::format("write {}", where.unit_file.string()), [&] {
    velmora::fs::create_directories(where.unit_file.parent_path(),
                                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    velmora::fs::write_atomic(
        where.unit_file, unit,
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  });
  if (!ctx.quiet)
    ctx.out << fmt::format("Wrote {}\nWrote {}\n", where.unit_file.string(), where.env_file.string());
  try {
    systemctl({"daemon-reload"});
    if (!args.no_start) systemctl({"enable", "--now", kUnitName});
  } catch (const std::exception&) {
    // Machines without a user bus (containers, some servers) have no user
    // manager: what was written stays, and the operator learns how to run
    // the service without one.
    std::throw_with_nested(velmora::Error(fmt::format(
        "the user service manager could not be reached, so {} is not running; run the service by hand with "
        "`set -a && . {} && set +a && {} mcp serve --bind-addr {}`; docs/deployment.md shows a system "
        "service, and a start script for machines where systemd does not run",
        kUnitName, velmora::text::sh_quote(where.env_file.string()),
        velmora::text::sh_quote(platform::current_executable().string()),
        velmora::text::sh_quote(bind_addr))));
  }

  if (ctx.quiet) return;
  if (args.no_start) {
    ctx.out << fmt::format("Not started; start it with `systemctl --user enable --now {}`.\n", kUnitName);
  } else {
    ctx.out << fmt::format("Enabled and started {}.\n", kUnitName);
  }
}

void uninstall(const UninstallArgs& args, Context& ctx) {
  const Paths where = paths();
  const bool installed = fs::exists(where.unit_file);
  const bool purge = args.purge && fs::exists(where.env_file);

  if (ctx.dry_run) {
    if (!ctx.quiet) {
      ctx.out << (installed ? fmt::format("DRY-RUN: would stop, disable and remove {}", kUnitName)
                            : fmt::format("DRY-RUN: {} is not installed", kUnitName));
      ctx.out << (purge ? fmt::format("; would delete {}.\n", where.env_file.string()) : ".\n");
    }
    return;
  }

  std::string said;
  if (installed) {
    // The files go even when systemctl cannot be reached (no user bus):
    // that failure is a warning, not a reason to leave them behind.
    const bool stopped = systemctl_or_warn(ctx, {"disable", "--now", kUnitName},
                                           fmt::format("stop and disable {}", kUnitName));
    velmora::with_context(fmt::format("remove {}", where.unit_file.string()),
                          [&] { fs::remove(where.unit_file); });
    const bool reloaded = systemctl_or_warn(ctx, {"daemon-reload"}, "reload the user service manager");
    said += stopped && reloaded ? fmt::format("Stopped, disabled and removed {}.\n", kUnitName)
                                : fmt::format("Removed {}.\n", where.unit_file.string());
  } else {
    said += fmt::format("{} is not installed.\n", kUnitName);
  }
  if (purge) {
    const auto store = state_database_of(where.env_file);
    velmora::with_context(fmt::format("remove {}", where.env_file.string()),
                          [&] { fs::remove(where.env_file); });
    said += fmt::format("Deleted {}.\n", where.env_file.string());
    if (store) {
      said += fmt::format(
          "Kept the state database {}: the Hub tokens stored in it cannot be read without the deleted master "
          "key (delete it too to start afresh; a new install makes a new key, and every user signs in "
          "again).\n",
          store->string());
    }
  }
  if (!ctx.quiet) ctx.out << said;
}

}  // namespace vel::commands::mcp::service

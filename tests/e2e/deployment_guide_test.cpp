// The deployment guide's lines for a machine without systemd, run as an
// operator runs them, from the guide itself: the start script, the script
// that runs the service in the background with start-stop-daemon, its
// start, stop and restart lines, the boot script with its daily rotation,
// its one-copy lock and its restart lines, the nginx site, the backup,
// restore and upgrade lines. Only the absolute places are moved into a
// temporary root; the service is the built `vel` (as root: the test machine
// has no user of the service), copied there as /usr/local/bin/vel (a file
// of its own, so that no other test's `vel` is ever taken for this one's
// service), with the fake tracker behind it.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "e2e/doc_blocks.hpp"
#include "e2e/mcp_serve_fixture.hpp"
#include "support/build_paths.hpp"
#include "support/http_client.hpp"
#include "support/peer_skip.hpp"
#include "support/process_runner.hpp"
#include "support/temp_dir.hpp"
#include "velmora_mcp/web/server/http_service.hpp"
#include "velmora_mcp/web/server/memory_bound.hpp"

namespace velmora::testing {
namespace {

using velmora::testing::listen_on;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kHubToken = "hub-token-of-alice";
constexpr const char* kGuide = "docs/deployment.md";
constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr const char* kLogrotate = "/usr/sbin/logrotate";

// The places the guide's lines write to or read from.
constexpr std::array<std::string_view, 12> kPlaces = {
    "/run/",           "/var/log/",          "/etc/ssl/",         "/var/lib/velmora-mcp", "/usr/local/sbin/",
    "/usr/local/bin/", "/etc/velmora-mcp/",  "/etc/logrotate.d/", "/etc/logrotate.conf",  "/etc/nginx/",
    "/var/backups/",   "/var/lib/logrotate/"};

// `text` with each of those places moved under `root`.
std::string under(const fs::path& root, const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const bool path_starts =
        i == 0 || std::string_view(" \t\n'\"=>").find(text[i - 1]) != std::string_view::npos;
    for (const auto place : kPlaces) {
      if (path_starts && text.compare(i, place.size(), place) == 0) {
        out += root.string();
        break;
      }
    }
    out += text[i++];
  }
  return out;
}

// `text` with every `from` replaced by `to`; fails the test when there is none.
std::string replaced_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t count = 0;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
    ++count;
  }
  EXPECT_GT(count, 0u) << "no " << from << " in\n" << text;
  return text;
}

// The guide's lines for the service's user, for a service run as root: the
// test machine has no user velmora-mcp.
std::string as_root(std::string text) {
  const std::string_view setpriv = "setpriv --reuid=velmora-mcp --regid=velmora-mcp --init-groups";
  for (auto at = text.find(setpriv); at != std::string::npos; at = text.find(setpriv, at)) {
    auto end = at + setpriv.size();
    while (end < text.size() && std::string_view(" \\\n").find(text[end]) != std::string_view::npos) ++end;
    text.erase(at, end - at);
  }
  for (const auto& [from, to] :
       {std::pair<std::string_view, std::string_view>{"user=velmora-mcp\n", "user=root\n"},
        {"-o velmora-mcp -g velmora-mcp", "-o root -g root"}}) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

// The pid a file names; none when there is no file (it may go at any time).
std::optional<pid_t> pid_in(const fs::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  if (!(in >> pid)) return std::nullopt;
  return pid;
}

// Whether the process has not ended: a process that ended and that nobody
// has reaped yet (the service's parent is the machine's first process) is
// a zombie.
bool alive(std::optional<pid_t> pid) {
  if (!pid || *pid <= 0) return false;
  std::ifstream stat("/proc/" + std::to_string(*pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto end_of_name = line.rfind(") ");
  return end_of_name != std::string::npos && line.size() > end_of_name + 2 &&
         std::string_view("ZX").find(line[end_of_name + 2]) == std::string_view::npos;
}

// The process that started `pid`; none once it has gone.
std::optional<pid_t> parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  const auto end_of_name = line.rfind(") ");
  if (end_of_name == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(end_of_name + 2));
  std::string state;
  pid_t parent = 0;
  if (!(fields >> state >> parent)) return std::nullopt;
  return parent;
}

// The live processes that run `executable` and whose command line holds `word`.
std::set<pid_t> processes_of(const fs::path& executable, std::string_view word) {
  std::set<pid_t> found;
  std::error_code ec;
  const auto exe = fs::canonical(executable, ec);
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code gone;
    if (ec || fs::read_symlink(entry.path() / "exe", gone) != exe || gone) continue;
    // A file of /proc has no size: read it to its end.
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    const pid_t pid = std::stoi(name);
    if (cmdline.find(word) != std::string::npos && alive(pid)) found.insert(pid);
  }
  return found;
}

// A file's mode bits, owner and group.
struct Owned {
  unsigned mode = 0;
  uid_t user = 0;
  gid_t group = 0;
  bool operator==(const Owned&) const = default;
};
Owned owned(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return {static_cast<unsigned>(st.st_mode & 07777), st.st_uid, st.st_gid};
}
std::ostream& operator<<(std::ostream& out, const Owned& o) {
  return out << std::oct << o.mode << std::dec << " " << o.user << ":" << o.group;
}

class DeploymentGuide : public McpServeFixture {
 protected:
  DeploymentGuide() : McpServeFixture(std::string(kHubToken)) {}

  TempDir dir;
  fs::path root = dir.path();
  fs::path pid_file = root / "run/velmora-mcp.pid";
  fs::path log = root / "var/log/velmora-mcp.log";
  fs::path workdir = root / "var/lib/velmora-mcp";  // the service's, as the start script makes it
  fs::path vel = root / "usr/local/bin/vel";
  fs::path nginx_dir = root / "nginx";       // nginx's own configuration and error log
  std::map<std::string, std::string> lines;  // "start" -> the guide's line that starts it
  fs::path boot_lock = root / "run/velmora-mcp-boot.lock";
  fs::path boot_log = root / "var/log/velmora-mcp-boot.log";
  // The nginx site's https server, plain HTTP here, and its http server (set_up_boot).
  ReservedPort reserved_proxy_port;
  ReservedPort reserved_redirect_port;
  int proxy_port = 0;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the guide's lines run as root (the log goes to the group adm)";
    for (const char* place :
         {"run", "var/log/nginx", "var/lib/velmora-mcp", "var/lib/logrotate", "var/backups", "usr/local/sbin",
          "usr/local/bin", "etc/velmora-mcp", "etc/logrotate.d", "etc/ssl/certs", "etc/ssl/private",
          "etc/nginx/sites-available", "etc/nginx/sites-enabled", "nginx"}) {
      fs::create_directories(root / place);
    }
    // The temporary root is the machine's /: others may look into it, as
    // into / (logrotate insists that the log's directory is root's alone).
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::copy_file(velmora::testing::vel_binary(), vel);
    fs::permissions(vel, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    // The service's settings, as section 4 writes them, with its store in
    // its own directory.
    database = workdir / "state.db";
    auto settings = serve_options().env;
    settings["VELMORA_MCP_BIND_ADDR"] = "127.0.0.1:" + std::to_string(port);
    std::string env_file;
    for (const auto& [name, value] : settings) env_file += name + "='" + value + "'\n";
    write_file(root / "etc/velmora-mcp/mcp.env", env_file);
    fs::permissions(root / "etc/velmora-mcp/mcp.env", fs::perms::owner_read | fs::perms::owner_write);

    for (const char* block : {"deployment-start-script", "deployment-background-script"}) {
      auto made = shell(marked_block(project_doc(kGuide), block));
      ASSERT_EQ(made.exit_code, 0) << block << made.err;
    }
    std::istringstream use(marked_block(project_doc(kGuide), "deployment-background-use"));
    for (std::string line; std::getline(use, line);) {
      std::istringstream words(line);
      std::string program, verb;
      words >> program >> verb;
      if (program == "velmora-mcpctl") lines[verb] = line;
    }
    for (const char* verb : {"start", "stop", "restart", "status"}) ASSERT_EQ(lines.count(verb), 1u) << verb;
  }

  // The boot script, as /usr/local/sbin/velmora-mcp-boot.
  void install_boot_script() {
    auto made = shell(marked_block(project_doc(kGuide), "deployment-boot-script"));
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }

  // The boot script's world: the guide's nginx site enabled in front of the
  // service (speaking plain HTTP on `proxy_port`), the guide's log rotation
  // and the boot script. Skips the test without nginx or logrotate.
  void set_up_boot() {
    if (!fs::exists(kNginx))
      SKIP_WITHOUT_PEER("nginx is missing: bash scripts/install-test-peers.sh installs it");
    if (!fs::exists(kLogrotate))
      SKIP_WITHOUT_PEER("logrotate is missing: bash scripts/install-test-peers.sh installs it");
    proxy_port = reserved_proxy_port.number();
    set_up_nginx(proxy_port, reserved_redirect_port.number(), false);
    auto enabled = shell(marked_block(project_doc(kGuide), "deployment-nginx-enable"));
    ASSERT_EQ(enabled.exit_code, 0) << enabled.err;
    ASSERT_EQ(shell(marked_block(project_doc(kGuide), "deployment-logrotate")).exit_code, 0);
    ASSERT_NO_FATAL_FAILURE(install_boot_script());
  }

  // The boot script run by the test itself, as a container runs its command.
  ProcessOptions boot_options() const {
    ProcessOptions options;
    options.argv = {(root / "usr/local/sbin/velmora-mcp-boot").string()};
    options.env = {{"PATH", (root / "usr/local/sbin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin"}};
    options.cwd = root;
    options.timeout = 120s;
    return options;
  }

  // Whether /healthz answers 200 through nginx within 20 s.
  bool answers_through_nginx() const {
    const std::string health = "http://127.0.0.1:" + std::to_string(proxy_port) + "/healthz";
    for (const auto deadline = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
      try {
        if (http_send({"GET", health}).status == 200) return true;
      } catch (const std::exception&) {
        // nothing listens yet
      }
    }
    return false;
  }

  // nginx's workers under `master`: a reload replaces them.
  static std::set<pid_t> nginx_workers(pid_t master) {
    std::set<pid_t> found;
    for (const pid_t pid : processes_of(kNginx, "worker process")) {
      if (parent_of(pid) == master) found.insert(pid);
    }
    return found;
  }

  // Waits up to `bound` for `pid` to end.
  static bool ends_within(std::optional<pid_t> pid, std::chrono::seconds bound) {
    for (const auto deadline = std::chrono::steady_clock::now() + bound;
         alive(pid) && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(20ms);
    }
    return !alive(pid);
  }

  // Whether boot script `boot` waits for its day to end within 20 s: its
  // sleep runs. A SIGTERM sent before the sleep has started may reach it
  // as it starts, and leave it running for a day.
  static bool sleeps(pid_t boot) {
    const auto sleeping = [&] {
      const auto found = processes_of("/usr/bin/sleep", "");
      return std::any_of(found.begin(), found.end(), [&](pid_t pid) { return parent_of(pid) == boot; });
    };
    for (const auto deadline = std::chrono::steady_clock::now() + 20s;
         !sleeping() && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(20ms);
    }
    return sleeping();
  }

  // Whether nginx, stopped, has ended within 10 s.
  bool nginx_ends() const {
    for (const auto deadline = std::chrono::steady_clock::now() + 10s;
         nginx_master() && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(20ms);
    }
    return !nginx_master();
  }

  // Every boot script, service and nginx the test started end with it. A
  // boot script started by the guide's lines leads a session of its own,
  // with the sleep it waits on.
  void TearDown() override {
    for (const pid_t boot : processes_of("/bin/sh", (root / "usr/local/sbin/velmora-mcp-boot").string())) {
      ::kill(-boot, SIGKILL);
      ::kill(boot, SIGKILL);
    }
    if (const auto nginx = nginx_master()) ::kill(*nginx, SIGTERM);
    for (const pid_t pid : services()) ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((!services().empty() || nginx_master()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    for (const pid_t pid : services()) ::kill(pid, SIGKILL);
  }

  // The nginx that /run/nginx.pid names, while that process runs nginx.
  std::optional<pid_t> nginx_master() const {
    const auto pid = pid_in(root / "run/nginx.pid");
    if (pid && processes_of(kNginx, "").count(*pid) != 0) return pid;
    return std::nullopt;
  }

  // The live services of this root: its `vel`, in the service's working
  // directory.
  std::set<pid_t> services() const {
    std::set<pid_t> found;
    for (const pid_t pid : processes_of(vel, "")) {
      std::error_code gone;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", gone) == workdir && !gone)
        found.insert(pid);
    }
    return found;
  }

  // A block or line of the guide, in a root shell.
  ProcessResult shell(const std::string& text, std::optional<fs::path> cwd = std::nullopt) {
    ProcessOptions options;
    options.argv = {"/bin/sh", "-c", under(root, as_root(text))};
    options.env = {{"PATH", (root / "usr/local/sbin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin"}};
    options.cwd = cwd.value_or(root);
    options.timeout = 120s;
    auto r = run_process(options);
    EXPECT_FALSE(r.timed_out) << text;
    return r;
  }
  ProcessResult run(const std::string& verb) { return shell(lines.at(verb)); }

  // One service runs, the pid file names it, and it answers.
  void expect_running() {
    const auto named = pid_in(pid_file);
    EXPECT_TRUE(named) << "no pid file";
    EXPECT_EQ(services(), (named ? std::set<pid_t>{*named} : std::set<pid_t>{}));
    EXPECT_EQ(http_send({"GET", origin() + "/healthz"}).body, "ok");
  }
  void expect_stopped() {
    EXPECT_EQ(services(), std::set<pid_t>{});
    EXPECT_FALSE(fs::exists(pid_file));
    auto status = run("status");
    EXPECT_NE(status.exit_code, 0);
    EXPECT_EQ(status.out, "velmora-mcp is not running\n");
  }

  // The guide's nginx site on the test's ports in front of the service,
  // nginx's own configuration around the sites enabled, and `nginx` first
  // in the PATH of the guide's lines running with it: as root, in the
  // background by itself, its pid in /run/nginx.pid. Without `tls`, the
  // site speaks plain HTTP (the certificate lines go).
  void set_up_nginx(int https_port, int http_port, bool tls) {
    std::string site = under(root, marked_block(project_doc(kGuide), "deployment-nginx"));
    site = replaced_all(site, "listen 443 ssl;",
                        "listen 127.0.0.1:" + std::to_string(https_port) + (tls ? " ssl;" : ";"));
    site = replaced_all(site, "listen 80;", "listen 127.0.0.1:" + std::to_string(http_port) + ";");
    site = replaced_all(site, "127.0.0.1:8080;", "127.0.0.1:" + std::to_string(port) + ";");
    if (!tls) {
      std::istringstream in(site);
      site.clear();
      for (std::string line; std::getline(in, line);) {
        if (line.find("ssl_certificate") == std::string::npos) site += line + "\n";
      }
    }
    write_file(root / "etc/nginx/sites-available/velmora-mcp", site);
    const std::string d = nginx_dir.string();
    write_file(nginx_dir / "nginx.conf",
               "pid " + (root / "run/nginx.pid").string() + ";\nerror_log " + d +
                   "/error.log;\nevents { worker_connections 256; }\nhttp {\n" + "client_body_temp_path " +
                   d + "/body;\nproxy_temp_path " + d + "/proxy;\nfastcgi_temp_path " + d +
                   "/fastcgi;\nuwsgi_temp_path " + d + "/uwsgi;\nscgi_temp_path " + d + "/scgi;\ninclude " +
                   (root / "etc/nginx/sites-enabled").string() + "/*;\n}\n");
    const fs::path wrapper = root / "usr/local/sbin/nginx";
    write_file(wrapper, "#!/bin/sh\nexec " + std::string(kNginx) + " -e " + d + "/error.log -p " + d +
                            "/ -c " + d + "/nginx.conf \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  }
};

TEST_F(DeploymentGuide, TheBackgroundLinesKeepThePidFileOfTheLiveService) {
  auto started = run("start");
  ASSERT_EQ(started.exit_code, 0) << started.out << started.err;
  expect_running();
  const auto first = pid_in(pid_file);
  ASSERT_TRUE(first);
  EXPECT_EQ(started.out, "velmora-mcp started (pid " + std::to_string(*first) + ")\n");

  // A second start changes nothing: refused, the running service keeps its
  // pid file, and stop finds it.
  auto again = run("start");
  EXPECT_NE(again.exit_code, 0);
  EXPECT_NE(again.err.find("velmora-mcp is running already (pid " + std::to_string(*first) + ")"),
            std::string::npos)
      << again.err;
  expect_running();
  EXPECT_EQ(pid_in(pid_file), first);
  auto status = run("status");
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_EQ(status.out, "velmora-mcp is running (pid " + std::to_string(*first) + ")\n");

  // A stop followed at once by a start. The service's last line says
  // that it stopped.
  auto stopped = run("stop");
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_FALSE(alive(first)) << "stop returned before the service ended";
  const std::string logged = read_file(log);
  const auto last_line = logged.rfind('\n', logged.size() - 2);
  EXPECT_NE(logged.find("stopped serving velmora-mcp\n", last_line == std::string::npos ? 0 : last_line),
            std::string::npos)
      << logged;
  started = run("start");
  ASSERT_EQ(started.exit_code, 0) << started.out << started.err;
  expect_running();
  const auto second = pid_in(pid_file);
  EXPECT_NE(second, first);

  auto restarted = run("restart");
  ASSERT_EQ(restarted.exit_code, 0) << restarted.out << restarted.err;
  expect_running();
  EXPECT_FALSE(alive(second));
  const auto third = pid_in(pid_file);
  EXPECT_NE(third, second);

  stopped = run("stop");
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_FALSE(alive(third));
  expect_stopped();

  // A service that cannot bind (another program, unknown to the pid file,
  // holds its address): the start says so, and leaves no pid file behind.
  const int taken = listen_on(port);
  ASSERT_GE(taken, 0);
  auto refused = run("start");
  ::close(taken);
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("velmora-mcp did not start"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("Error: binding HTTP listener on 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << refused.err;
  expect_stopped();
}

// Starts at the same moment (a boot script and an operator, a restart loop)
// take turns: one starts the service and says so, every other one refuses
// naming it, and the pid file names the one service that runs.
TEST_F(DeploymentGuide, StartsAtTheSameMomentLeaveOneServiceAndSayWhatHappened) {
  for (const int at_once : {2, 6, 2, 6}) {
    SCOPED_TRACE(std::to_string(at_once) + " starts at once");
    std::vector<std::future<ProcessResult>> starts;
    for (int i = 0; i < at_once; ++i)
      starts.push_back(std::async(std::launch::async, [&] { return run("start"); }));
    std::vector<ProcessResult> said;
    for (auto& start : starts) said.push_back(start.get());

    expect_running();
    const auto service = pid_in(pid_file);
    ASSERT_TRUE(service);
    const std::string named = "(pid " + std::to_string(*service) + ")";
    int started = 0;
    for (const auto& r : said) {
      if (r.exit_code == 0) {
        ++started;
        EXPECT_EQ(r.out, "velmora-mcp started " + named + "\n");
      } else {
        EXPECT_EQ(r.err, "velmora-mcp is running already " + named + "\n") << r.out;
      }
    }
    EXPECT_EQ(started, 1);

    auto stopped = run("stop");
    EXPECT_EQ(stopped.out, "velmora-mcp stopped\n") << stopped.err;
    expect_stopped();
  }
}

// A pid file whose number another program has taken (pids are used again,
// and /run may outlive the processes of a container) names no service:
// status says so, start starts the service, stop never signals that program.
// A service killed outright leaves its pid file too, and is started again.
TEST_F(DeploymentGuide, APidFileNamingAnotherProgramOrAKilledServiceIsStale) {
  ProcessOptions sleeper;
  sleeper.argv = {"/bin/sleep", "120"};
  sleeper.env = {{"PATH", "/usr/bin:/bin"}};
  RunningProcess other(sleeper);
  write_file(pid_file, std::to_string(other.pid()) + "\n");

  auto status = run("status");
  EXPECT_EQ(status.exit_code, 3);
  EXPECT_EQ(status.out, "velmora-mcp is not running\n");
  auto started = run("start");
  ASSERT_EQ(started.exit_code, 0) << started.out << started.err;
  expect_running();
  EXPECT_NE(pid_in(pid_file), other.pid());
  ASSERT_EQ(run("stop").exit_code, 0);
  expect_stopped();
  EXPECT_TRUE(alive(other.pid()));

  // Named by the pid file alone, it is not stopped either.
  write_file(pid_file, std::to_string(other.pid()) + "\n");
  auto stopped = run("stop");
  EXPECT_EQ(stopped.exit_code, 0);
  EXPECT_EQ(stopped.out, "velmora-mcp is not running\n");
  EXPECT_TRUE(alive(other.pid())) << "stop signalled a program that is not the service";
  EXPECT_FALSE(fs::exists(pid_file));

  // kill -9 of the service: nothing removes its pid file.
  ASSERT_EQ(run("start").exit_code, 0);
  const auto killed = pid_in(pid_file);
  ASSERT_TRUE(killed);
  ASSERT_EQ(::kill(*killed, SIGKILL), 0);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (alive(killed) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(alive(killed));
  EXPECT_EQ(run("status").out, "velmora-mcp is not running\n");
  started = run("start");
  ASSERT_EQ(started.exit_code, 0) << started.out << started.err;
  expect_running();
  EXPECT_NE(pid_in(pid_file), killed);
}

// stop lets a tool call in flight finish: the call, whose tracker answers
// after a second and a half, gets its answer, and stop returns once the
// service has ended.
TEST_F(DeploymentGuide, StopLetsACallInFlightFinish) {
  const std::string bearer = seed("alice", std::string(kHubToken));
  auto reached = std::make_shared<std::promise<void>>();
  auto first = std::make_shared<std::once_flag>();
  tracker.route("GET", "/api/users/me", [reached, first](const HttpRequest&) {
    std::call_once(*first, [&] { reached->set_value(); });
    return HttpResponse::json(200, Json{{"login", "alice"}, {"name", "Alice"}}).after(1500ms);
  });
  ASSERT_EQ(run("start").exit_code, 0);
  const auto service = pid_in(pid_file);
  const auto session = initialize(bearer);
  auto call = std::async(std::launch::async, [&] {
    try {
      return http_send(post(bearer, tool_call(7, "get_current_user"), session));
    } catch (const std::exception&) {
      return ClientResponse{};  // the connection was closed before the answer
    }
  });
  ASSERT_EQ(reached->get_future().wait_for(20s), std::future_status::ready);

  auto stopped = run("stop");
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "velmora-mcp stopped\n");
  EXPECT_FALSE(alive(service)) << "stop returned before the service ended";
  const auto messages = messages_of(call.get());
  ASSERT_EQ(messages.size(), 1u) << "the call got no answer";
  EXPECT_EQ(messages.front()["result"]["isError"], false) << messages.front().dump();
  expect_stopped();
}

// The log names the logins and e-mail addresses of refused sign-ins: the
// first start makes it 0640 for root and adm, a log an older setup left
// readable by all is made unreadable by others, and the guide's rotation
// keeps that mode on the log and gives it to the copies, while the service
// writes on into the log it has open.
TEST_F(DeploymentGuide, TheLogIsNeverReadableByOthersThroughRotation) {
  const auto mode_of = [](const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return std::pair{st.st_mode & 07777, st.st_gid};
  };
  const group* adm = ::getgrnam("adm");
  ASSERT_NE(adm, nullptr);
  ASSERT_EQ(run("start").exit_code, 0);
  EXPECT_EQ(mode_of(log), std::pair(0640u, adm->gr_gid));
  ASSERT_EQ(run("stop").exit_code, 0);

  fs::permissions(log, fs::perms::others_read, fs::perm_options::add);
  ASSERT_EQ(run("start").exit_code, 0);
  EXPECT_EQ(mode_of(log).first, 0640u);

  const fs::path logrotate = "/usr/sbin/logrotate";
  if (!fs::exists(logrotate)) {
    SKIP_WITHOUT_PEER("logrotate is missing: bash scripts/install-test-peers.sh installs it");
  }
  shell(marked_block(project_doc("docs/deployment.md"), "deployment-logrotate"));
  auto rotated = shell(logrotate.string() + " -f -s '" + (root / "logrotate.state").string() + "' '" +
                       (root / "etc/logrotate.d/velmora-mcp").string() + "'");
  ASSERT_EQ(rotated.exit_code, 0) << rotated.out << rotated.err;
  const fs::path copy = log.string() + ".1";
  ASSERT_TRUE(fs::exists(copy));
  EXPECT_NE(read_file(copy).find("serving velmora-mcp over HTTP"), std::string::npos);
  EXPECT_EQ(read_file(log), "");
  EXPECT_EQ(mode_of(log), std::pair(0640u, adm->gr_gid));
  EXPECT_EQ(mode_of(copy), std::pair(0640u, adm->gr_gid));

  // The service's next line lands in the emptied log, at its start: the
  // log is open for appending, or the line would follow a hole of zeros.
  EXPECT_EQ(http_send({"GET", origin() + "/healthz/"}).status, 404);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (read_file(log).find("status=404") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  const std::string written = read_file(log);
  EXPECT_NE(written.find("handled request status=404"), std::string::npos) << written;
  EXPECT_EQ(written.find('\0'), std::string::npos) << "the service writes past the end of the emptied log";
  ASSERT_EQ(run("stop").exit_code, 0);
}

// The guide's nginx block in front of the service, with a certificate that
// the guide's lines make from an internal CA, enabled by the guide's lines:
// a client that trusts the CA reaches the service by its name; past a
// limit a person gets a short page that says to wait, with Retry-After;
// nginx's logs keep no query string, so no Hub code, state or challenge:
// the access log writes requests without them, and the error log, which
// names a request with its query, says nothing of a callback refused past
// a limit or one that the stopped service did not answer. The site's
// access log, which holds the clients' addresses, is never readable by
// others.
TEST_F(DeploymentGuide, TheNginxBlockServesTheInternalCertificateAndKeepsCodesOutOfItsLogs) {
  if (!fs::exists(kNginx))
    SKIP_WITHOUT_PEER("nginx is missing: bash scripts/install-test-peers.sh installs it");
  if (!fs::exists("/usr/bin/curl")) GTEST_SKIP() << "curl is missing";
  auto made = shell(marked_block(project_doc(kGuide), "deployment-internal-ca"));
  ASSERT_EQ(made.exit_code, 0) << made.err;
  ASSERT_EQ(run("start").exit_code, 0);

  const ReservedPort reserved_https_port;
  const ReservedPort reserved_http_port;
  const int https_port = reserved_https_port.number();
  const int http_port = reserved_http_port.number();
  set_up_nginx(https_port, http_port, true);
  auto enabled = shell(marked_block(project_doc(kGuide), "deployment-nginx-enable"));
  ASSERT_EQ(enabled.exit_code, 0) << enabled.err;
  EXPECT_NE(enabled.err.find("test is successful"), std::string::npos) << enabled.err;
  const fs::path access_log = root / "var/log/nginx/velmora-mcp.access.log";
  const passwd* www_data = ::getpwnam("www-data");
  const group* adm = ::getgrnam("adm");
  ASSERT_NE(www_data, nullptr);
  ASSERT_NE(adm, nullptr);
  const Owned private_log{0640, www_data->pw_uid, adm->gr_gid};
  EXPECT_EQ(owned(access_log), private_log);
  auto started = shell("nginx");
  ASSERT_EQ(started.exit_code, 0) << started.err;

  // curl as a client that trusts the internal CA and knows the service by its name.
  const std::string curl = "curl -sS --cacert '" + (root / "example-ca.pem").string() +
                           "' --resolve mcp.example.com:" + std::to_string(https_port) + ":127.0.0.1 ";
  const std::string base = "https://mcp.example.com:" + std::to_string(https_port);
  ProcessResult health;
  for (const auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    health = shell(curl + base + "/healthz");
    if (health.exit_code != 7) break;  // 7: nothing listens yet
  }
  EXPECT_EQ(health.exit_code, 0) << health.err << read_file(nginx_dir / "error.log");
  EXPECT_EQ(health.out, "ok");

  // A callback while the service is stopped (a restart, an upgrade).
  ASSERT_EQ(run("stop").exit_code, 0);
  auto unanswered = shell(curl + "-o /dev/null -w '%{http_code}' '" + base +
                          "/oauth/hub/callback?code=hub-code-4710&state=state-0814'");
  EXPECT_EQ(unanswered.out, "502") << unanswered.err;
  ASSERT_EQ(run("start").exit_code, 0);

  // Requests whose query strings carry codes and states.
  shell(curl + "-o /dev/null '" + base + "/oauth/hub/callback?code=hub-code-4711&state=state-0815'");
  shell(curl + "-o /dev/null '" + base +
        "/authorize?response_type=code&client_id=c&code_challenge=challenge-42'");
  shell("curl -sS -o /dev/null 'http://127.0.0.1:" + std::to_string(http_port) +
        "/oauth/hub/callback?code=hub-code-4712&state=s'");

  // A crowd of registrations from one address, past the burst, and then
  // callbacks that the limit refuses.
  auto crowd = shell(curl + "-o /dev/null -w '%{http_code}\\n' '" + base + "/register?n=[1-40]'");
  EXPECT_NE(crowd.out.find("429"), std::string::npos) << crowd.out;
  // A few more: on a busy machine a second may have passed, and one of them
  // gets through.
  const auto answers = shell(curl + "-i '" + base + "/register?m=[1-4]'").out;
  const auto at = answers.find("HTTP/1.1 429");
  ASSERT_NE(at, std::string::npos) << answers;
  const std::string limited = answers.substr(at);
  EXPECT_NE(limited.find("Retry-After: 10\r\n"), std::string::npos) << limited;
  EXPECT_NE(limited.find("Content-Type: text/html"), std::string::npos) << limited;
  EXPECT_NE(limited.find("<title>Too many requests</title>"), std::string::npos) << limited;
  EXPECT_NE(limited.find("Wait ten\nseconds, then reload this page"), std::string::npos) << limited;
  auto refused = shell(curl + "-o /dev/null -w '%{http_code}\\n' '" + base +
                       "/oauth/hub/callback?code=hub-code-refused-[1-10]&state=state-refused'");
  int turned_away = 0;
  for (auto at = refused.out.find("429\n"); at != std::string::npos; at = refused.out.find("429\n", at + 1)) {
    ++turned_away;
  }
  EXPECT_GE(turned_away, 8) << refused.out;

  const std::string access = read_file(access_log);
  EXPECT_NE(access.find("\"GET /oauth/hub/callback HTTP/1.1\" 502"), std::string::npos) << access;
  EXPECT_NE(access.find("\"GET /oauth/hub/callback HTTP/1.1\" 429"), std::string::npos) << access;
  EXPECT_NE(access.find("\"GET /authorize HTTP/1.1\""), std::string::npos) << access;
  EXPECT_NE(access.find("\"GET /oauth/hub/callback HTTP/1.1\" 301"), std::string::npos) << access;
  const std::map<std::string, std::string> logs = {
      {"access log", access},
      {"error log", read_file(nginx_dir / "error.log")},
      {"site's error log", fs::exists(root / "var/log/nginx/error.log")
                               ? read_file(root / "var/log/nginx/error.log")
                               : std::string()}};
  for (const auto& [name, text] : logs) {
    for (const char* secret : {"hub-code-", "state-08", "state-refused", "challenge-42", "?"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in nginx's " << name << ":\n" << text;
    }
  }
  EXPECT_EQ(owned(access_log), private_log);
}

// `vel` is the CLI too, and anyone may run a service of their own: a pid
// file naming another user's `vel mcp serve`, or the service user's `vel`
// running another command (as `vel mcp allowlist` does, run as the
// service's user), names no service. Status says so, start starts the
// service, and stop never signals that program.
TEST_F(DeploymentGuide, APidFileNamingAnotherUsersVelOrAnotherCommandNamesNoService) {
  // User nobody's own service, with its own store.
  const fs::path nobodys = root / "home/nobody";
  fs::create_directories(nobodys);
  ASSERT_EQ(::chown(nobodys.c_str(), 65534, 65534), 0);
  const ReservedPort theirs_port;
  ProcessOptions theirs = serve_options();
  theirs.argv = {"/usr/bin/setpriv",
                 "--reuid=65534",
                 "--regid=65534",
                 "--clear-groups",
                 vel.string(),
                 "mcp",
                 "serve",
                 "--bind-addr",
                 "127.0.0.1:" + std::to_string(theirs_port.number())};
  theirs.env["HOME"] = nobodys.string();
  theirs.env["VELMORA_MCP_DATABASE_URL"] = "sqlite://" + (nobodys / "state.db").string();
  theirs.timeout = 120s;
  // `vel mcp stdio` of the service's user: it serves its client until its
  // input ends, which sleep holds open.
  ProcessOptions stdio;
  stdio.argv = {"/bin/sh", "-c", "sleep 120 | " + vel.string() + " mcp stdio"};
  stdio.env = {{"PATH", "/usr/bin:/bin"},
               {"HOME", "/nonexistent"},
               {"YOUTRACK_BASE_URL", tracker.base_url()},
               {"YOUTRACK_TOKEN", "token"}};
  stdio.timeout = 120s;
  for (const auto& [who, options, ready] :
       {std::tuple<std::string, ProcessOptions, std::string>{"user nobody's vel mcp serve", theirs,
                                                             "serving velmora-mcp over HTTP"},
        {"the service user's vel mcp stdio", stdio, "starting velmora-mcp on stdio"}}) {
    SCOPED_TRACE(who);
    RunningProcess other(options);
    ASSERT_TRUE(other.wait_for_stderr(ready, 20s)) << other.err();
    const auto found = processes_of(vel, " mcp ");
    ASSERT_EQ(found.size(), 1u) << other.err();
    const pid_t pid = *found.begin();

    write_file(pid_file, std::to_string(pid) + "\n");
    auto status = run("status");
    EXPECT_EQ(status.exit_code, 3);
    EXPECT_EQ(status.out, "velmora-mcp is not running\n");
    auto started = run("start");
    ASSERT_EQ(started.exit_code, 0) << started.out << started.err;
    expect_running();
    EXPECT_NE(pid_in(pid_file), pid);
    ASSERT_EQ(run("stop").exit_code, 0);
    expect_stopped();
    EXPECT_TRUE(alive(pid)) << "stop signalled " << who;

    // Named by the pid file alone, it is not stopped either.
    write_file(pid_file, std::to_string(pid) + "\n");
    auto stopped = run("stop");
    EXPECT_EQ(stopped.exit_code, 0);
    EXPECT_EQ(stopped.out, "velmora-mcp is not running\n");
    EXPECT_TRUE(alive(pid)) << "stop signalled " << who;
  }
}

// A pid file lost while the service runs (removed by hand, /run emptied)
// hides nothing: status names the service, start says that it runs rather
// than failing on its address, and stop stops it.
TEST_F(DeploymentGuide, ALostPidFileHidesNoService) {
  ASSERT_EQ(run("start").exit_code, 0);
  const auto service = pid_in(pid_file);
  ASSERT_TRUE(service);
  fs::remove(pid_file);
  const std::string named = "(pid " + std::to_string(*service) + ")";

  auto status = run("status");
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_EQ(status.out, "velmora-mcp is running " + named + "\n");
  auto again = run("start");
  EXPECT_NE(again.exit_code, 0);
  EXPECT_EQ(again.err, "velmora-mcp is running already " + named + "\n");
  EXPECT_EQ(services(), std::set<pid_t>{*service});
  auto stopped = run("stop");
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "velmora-mcp stopped\n");
  EXPECT_FALSE(alive(service));
  expect_stopped();
}

// Run by another user, the scripts refuse and say why, and change nothing:
// without root, a status could not see the service's process and would
// say that it does not run.
TEST_F(DeploymentGuide, TheScriptsRefuseWithoutRoot) {
  ASSERT_NO_FATAL_FAILURE(install_boot_script());
  ASSERT_EQ(run("start").exit_code, 0);
  const auto service = pid_in(pid_file);
  for (const auto& [line, says] :
       {std::pair<std::string, std::string>{lines.at("status"), "velmora-mcpctl: run it as root"},
        {lines.at("start"), "velmora-mcpctl: run it as root"},
        {lines.at("stop"), "velmora-mcpctl: run it as root"},
        {"velmora-mcp", "velmora-mcp: run it as root"},
        {"velmora-mcp-boot", "velmora-mcp-boot: run it as root"}}) {
    SCOPED_TRACE(line);
    auto refused = shell("setpriv --reuid=65534 --regid=65534 --clear-groups " + line);
    EXPECT_EQ(refused.exit_code, 4) << refused.out << refused.err;
    EXPECT_EQ(refused.err.rfind(says, 0), 0u) << refused.err;
    EXPECT_EQ(refused.out, "");
    expect_running();
    EXPECT_EQ(pid_in(pid_file), service);
  }
}

// Where no service manager runs, the boot script starts the service (one
// that runs already is left as it is) and nginx (a pid file of nginx left
// behind, naming another program, is neither believed nor signalled), rotates
// the service's and nginx's logs on its daily turn and has nginx write on
// into its new log; SIGTERM stops both. The day is three seconds here, and
// the last rotation a week ago.
TEST_F(DeploymentGuide, TheBootScriptStartsTheServiceAndNginxAndRotatesTheLogsDaily) {
  if (!fs::exists(kNginx))
    SKIP_WITHOUT_PEER("nginx is missing: bash scripts/install-test-peers.sh installs it");
  if (!fs::exists(kLogrotate))
    SKIP_WITHOUT_PEER("logrotate is missing: bash scripts/install-test-peers.sh installs it");
  const ReservedPort reserved_http_port;
  const ReservedPort reserved_https_port;
  const int http_port = reserved_http_port.number();
  const int https_port = reserved_https_port.number();
  set_up_nginx(https_port, http_port, false);
  // An access log that an older setup left readable by all is made private.
  const fs::path access_log = root / "var/log/nginx/velmora-mcp.access.log";
  write_file(access_log, "");
  fs::permissions(access_log, fs::perms::others_read, fs::perm_options::add);
  auto enabled = shell(marked_block(project_doc(kGuide), "deployment-nginx-enable"));
  ASSERT_EQ(enabled.exit_code, 0) << enabled.err;
  EXPECT_EQ(owned(access_log).mode, 0640u);
  ASSERT_EQ(shell(marked_block(project_doc(kGuide), "deployment-logrotate")).exit_code, 0);
  // Debian's logrotate.conf and its rule for nginx's logs (whose call to
  // invoke-rc.d does nothing without a service manager).
  write_file(root / "etc/logrotate.conf",
             "weekly\nrotate 4\ncreate\ninclude " + (root / "etc/logrotate.d").string() + "\n");
  write_file(
      root / "etc/logrotate.d/nginx",
      (root / "var/log/nginx").string() +
          "/*.log {\n\tdaily\n\tmissingok\n\trotate 14\n\tcreate 0640 www-data adm\n\tsharedscripts\n}\n");
  write_file(root / "var/lib/logrotate/status", "logrotate state -- version 2\n\"" + log.string() +
                                                    "\" 2000-1-1-0:0:0\n\"" + access_log.string() +
                                                    "\" 2000-1-1-0:0:0\n");
  ASSERT_NO_FATAL_FAILURE(install_boot_script());
  const fs::path boot = root / "usr/local/sbin/velmora-mcp-boot";
  write_file(boot, replaced_all(read_file(boot), "day=86400", "day=3"));

  // The service runs already, and nginx's pid file names a sleeping program.
  ASSERT_EQ(run("start").exit_code, 0);
  const auto service = pid_in(pid_file);
  ProcessOptions sleeper;
  sleeper.argv = {"/bin/sleep", "120"};
  sleeper.env = {{"PATH", "/usr/bin:/bin"}};
  RunningProcess other(sleeper);
  write_file(root / "run/nginx.pid", std::to_string(other.pid()) + "\n");

  ProcessOptions options;
  options.argv = {boot.string()};
  options.env = {{"PATH", (root / "usr/local/sbin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin"}};
  options.cwd = root;
  options.timeout = 120s;
  RunningProcess booted(options);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(https_port);
  const auto through_nginx = [&](const std::string& path) {
    try {
      return http_send({"GET", proxy + path}).status;
    } catch (const std::exception&) {
      return 0L;
    }
  };
  long health = 0;
  for (const auto deadline = std::chrono::steady_clock::now() + 20s;
       health != 200 && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    health = through_nginx("/healthz");
  }
  ASSERT_EQ(health, 200) << booted.out() << booted.err() << read_file(nginx_dir / "error.log");
  EXPECT_TRUE(nginx_master());
  EXPECT_TRUE(alive(other.pid())) << "a signal went to the program that nginx's old pid file names";
  EXPECT_EQ(services(), std::set<pid_t>{*service});

  // The daily turn.
  const fs::path rotated = log.string() + ".1";
  const fs::path access_rotated = access_log.string() + ".1";
  for (const auto deadline = std::chrono::steady_clock::now() + 30s;
       !(fs::exists(rotated) && fs::exists(access_rotated)) && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(fs::exists(rotated)) << booted.out() << booted.err();
  ASSERT_TRUE(fs::exists(access_rotated)) << booted.out() << booted.err();
  EXPECT_NE(read_file(rotated).find("serving velmora-mcp over HTTP"), std::string::npos);
  // nginx writes on into its new log.
  bool written = false;
  for (int n = 0; !written && n < 100; ++n) {
    through_nginx("/after-rotation-" + std::to_string(n));
    written = read_file(access_log).find("GET /after-rotation-") != std::string::npos;
    if (!written) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(written) << "nginx writes into its rotated log:\n" << read_file(access_rotated);

  booted.signal(SIGTERM);
  const auto ended = booted.wait(90s);
  EXPECT_EQ(ended.exit_code, 0) << ended.out << ended.err;
  EXPECT_NE(ended.out.find("velmora-mcp stopped"), std::string::npos) << ended.out;
  for (const auto deadline = std::chrono::steady_clock::now() + 10s;
       nginx_master() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(nginx_master());
  EXPECT_FALSE(alive(service));
  expect_stopped();

  // Booted again, with a day of ten minutes: SIGTERM ends it at once, not
  // once its day is over.
  write_file(boot, replaced_all(read_file(boot), "day=3", "day=600"));
  RunningProcess again(options);
  health = 0;
  for (const auto deadline = std::chrono::steady_clock::now() + 20s;
       health != 200 && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    health = through_nginx("/healthz");
  }
  ASSERT_EQ(health, 200) << again.out() << again.err();
  again.signal(SIGTERM);
  const auto ended_again = again.wait(60s);
  EXPECT_EQ(ended_again.exit_code, 0) << ended_again.out << ended_again.err;
  expect_stopped();
}

// One boot script runs at a time: a second copy exits at once, naming the
// running one, and changes nothing (nginx keeps its workers, so it was not
// reloaded; the service is neither started nor stopped). The first still
// stops both on SIGTERM, and a copy started after that runs.
TEST_F(DeploymentGuide, ASecondBootScriptRefusesNamingTheRunningOneAndChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(set_up_boot());
  if (IsSkipped()) return;
  RunningProcess first(boot_options());
  ASSERT_TRUE(answers_through_nginx()) << first.out() << first.err();
  const auto service = pid_in(pid_file);
  const auto nginx = nginx_master();
  ASSERT_TRUE(service && nginx);
  const auto workers = nginx_workers(*nginx);
  ASSERT_FALSE(workers.empty());

  RunningProcess second(boot_options());
  const auto refused = second.wait(20s);
  EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
  EXPECT_EQ(refused.err, "velmora-mcp-boot is running already (pid " + std::to_string(first.pid()) +
                             "); this copy changes nothing\n");
  EXPECT_EQ(refused.out, "");
  // A reload would have replaced the workers within moments.
  for (const auto deadline = std::chrono::steady_clock::now() + 1s;
       nginx_workers(*nginx) == workers && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(nginx_master(), nginx);
  EXPECT_EQ(nginx_workers(*nginx), workers) << "nginx was reloaded";
  EXPECT_EQ(services(), std::set<pid_t>{*service});
  EXPECT_EQ(pid_in(pid_file), service);
  EXPECT_EQ(pid_in(boot_lock), first.pid());

  ASSERT_TRUE(sleeps(first.pid()));
  first.signal(SIGTERM);
  const auto ended = first.wait(90s);
  EXPECT_EQ(ended.exit_code, 0) << ended.out << ended.err;
  EXPECT_TRUE(nginx_ends());
  EXPECT_FALSE(alive(service));
  expect_stopped();

  RunningProcess third(boot_options());
  ASSERT_TRUE(answers_through_nginx()) << third.out() << third.err();
  EXPECT_EQ(pid_in(boot_lock), third.pid());
  ASSERT_TRUE(sleeps(third.pid()));
  third.signal(SIGTERM);
  EXPECT_EQ(third.wait(90s).exit_code, 0);
  expect_stopped();
}

// A boot script killed outright (SIGKILL, the OOM killer) leaves no lock
// behind, though nginx, the service and the sleep it waited on outlive it:
// the next copy runs and holds the lock in its turn.
TEST_F(DeploymentGuide, ABootScriptKilledOutrightLeavesNoLockBehind) {
  ASSERT_NO_FATAL_FAILURE(set_up_boot());
  if (IsSkipped()) return;
  RunningProcess killed(boot_options());  // its leftover sleep ends with this object
  ASSERT_TRUE(answers_through_nginx()) << killed.out() << killed.err();
  ASSERT_EQ(pid_in(boot_lock), killed.pid());
  ASSERT_TRUE(sleeps(killed.pid()));
  ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
  ASSERT_TRUE(ends_within(killed.pid(), 10s));
  const auto service = pid_in(pid_file);
  ASSERT_TRUE(service);
  EXPECT_TRUE(nginx_master());

  RunningProcess next(boot_options());
  const std::string running = "velmora-mcp is running (pid " + std::to_string(*service) + ")";
  ASSERT_TRUE(next.wait_for_stdout(running, 20s)) << next.out() << next.err();
  ASSERT_TRUE(answers_through_nginx());
  // The next copy holds the lock: one after it is refused, naming it.
  RunningProcess after(boot_options());
  const auto refused = after.wait(20s);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "velmora-mcp-boot is running already (pid " + std::to_string(next.pid()) +
                             "); this copy changes nothing\n");
  EXPECT_TRUE(alive(next.pid())) << next.out() << next.err();

  ASSERT_TRUE(sleeps(next.pid()));
  next.signal(SIGTERM);
  EXPECT_EQ(next.wait(90s).exit_code, 0);
  EXPECT_TRUE(nginx_ends());
  expect_stopped();
}

// SIGTERM to a boot script still starting the service (a container stopped
// as soon as it started) stops what it started once the step under way
// is done: nothing runs on behind it.
TEST_F(DeploymentGuide, ABootScriptStoppedWhileStartingLeavesNothingRunning) {
  ASSERT_NO_FATAL_FAILURE(set_up_boot());
  if (IsSkipped()) return;
  RunningProcess boot(boot_options());
  // It names itself in its lock first.
  for (const auto deadline = std::chrono::steady_clock::now() + 10s;
       pid_in(boot_lock) != boot.pid() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(pid_in(boot_lock), boot.pid()) << boot.out() << boot.err();
  boot.signal(SIGTERM);
  const auto ended = boot.wait(90s);
  EXPECT_EQ(ended.exit_code, 0) << ended.out << ended.err;
  EXPECT_TRUE(nginx_ends());
  expect_stopped();
}

// Started by the guide's line in the background, the boot script writes
// into its own log; the guide's restart lines end it (it stops nginx and the
// service) before a new copy starts both again. A forced rotation by the
// guide's rule rotates that log as it rotates the service's: the copy and
// the emptied log keep the log's mode and owner, and the script's next line
// lands at the start of the emptied log.
TEST_F(DeploymentGuide, TheGuidesLinesRestartTheBootScriptAndRotateItsLog) {
  ASSERT_NO_FATAL_FAILURE(set_up_boot());
  if (IsSkipped()) return;
  auto started = shell(marked_block(project_doc(kGuide), "deployment-boot-start"));
  ASSERT_EQ(started.exit_code, 0) << started.err;
  ASSERT_TRUE(answers_through_nginx()) << read_file(boot_log);
  const auto first = pid_in(boot_lock);
  ASSERT_TRUE(alive(first));
  const auto first_service = pid_in(pid_file);

  auto restarted = shell(marked_block(project_doc(kGuide), "deployment-boot-restart"));
  ASSERT_EQ(restarted.exit_code, 0) << restarted.out << restarted.err;
  EXPECT_TRUE(ends_within(first, 5s)) << "a new copy started before the running one ended";
  EXPECT_FALSE(alive(first_service));
  std::optional<pid_t> second;
  for (const auto deadline = std::chrono::steady_clock::now() + 20s;
       !(alive(second) && second != first) && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(20ms)) {
    second = pid_in(boot_lock);
  }
  ASSERT_TRUE(alive(second) && second != first) << read_file(boot_log);
  ASSERT_TRUE(answers_through_nginx()) << read_file(boot_log);
  const auto service = pid_in(pid_file);
  ASSERT_TRUE(service);
  EXPECT_NE(service, first_service);
  const std::string logged = read_file(boot_log);
  const auto stopped_at = logged.find("velmora-mcp stopped\n");
  EXPECT_NE(stopped_at, std::string::npos) << logged;
  EXPECT_NE(logged.find("velmora-mcp started (pid " + std::to_string(*service) + ")", stopped_at),
            std::string::npos)
      << logged;

  // Made as the service's log is: for root and the group adm alone.
  const group* adm = ::getgrnam("adm");
  ASSERT_NE(adm, nullptr);
  const Owned made = owned(boot_log);
  EXPECT_EQ(made, (Owned{0640, 0, adm->gr_gid}));
  auto rotated = shell(std::string(kLogrotate) + " -f -s '" + (root / "logrotate.state").string() + "' '" +
                       (root / "etc/logrotate.d/velmora-mcp").string() + "'");
  ASSERT_EQ(rotated.exit_code, 0) << rotated.out << rotated.err;
  const fs::path copy = boot_log.string() + ".1";
  ASSERT_TRUE(fs::exists(copy));
  EXPECT_NE(read_file(copy).find("velmora-mcp started (pid " + std::to_string(*service) + ")"),
            std::string::npos);
  EXPECT_EQ(read_file(boot_log), "");
  EXPECT_EQ(owned(boot_log), made);
  EXPECT_EQ(owned(copy), made);

  ASSERT_TRUE(sleeps(*second));
  ASSERT_EQ(::kill(*second, SIGTERM), 0);
  ASSERT_TRUE(ends_within(second, 90s));
  const std::string written = read_file(boot_log);
  EXPECT_NE(written.find("velmora-mcp stopped\n"), std::string::npos) << written;
  EXPECT_EQ(written.find('\0'), std::string::npos) << "the script writes past the end of its emptied log";
  expect_stopped();
}

// Two backups, a second apart, are two copies; restoring the first by the
// guide's lines brings its store back, for the service's user alone, and
// the service runs on it.
TEST_F(DeploymentGuide, BackupsKeepEveryCopyAndTheRestoreLinesPutOneBack) {
  if (!fs::exists("/usr/bin/sqlite3")) SKIP_WITHOUT_PEER("sqlite3 is missing: apt-get install sqlite3");
  ASSERT_EQ(run("start").exit_code, 0);
  const auto allowlist = [&](const std::string& args) {
    return shell("HOME=/var/lib/velmora-mcp /usr/local/bin/vel mcp allowlist " + args +
                 " --database-url sqlite://" + (workdir / "state.db").string());
  };
  ASSERT_EQ(allowlist("add ann@example.com").exit_code, 0);
  auto backed_up = shell(marked_block(project_doc(kGuide), "deployment-backup"));
  ASSERT_EQ(backed_up.exit_code, 0) << backed_up.err;
  std::this_thread::sleep_for(1100ms);
  ASSERT_EQ(allowlist("add carol@example.com").exit_code, 0);
  backed_up = shell(marked_block(project_doc(kGuide), "deployment-backup"));
  ASSERT_EQ(backed_up.exit_code, 0) << backed_up.err;

  std::vector<std::string> copies;
  for (const auto& entry : fs::directory_iterator(root / "var/backups")) {
    copies.push_back(entry.path().filename());
    EXPECT_EQ(owned(entry.path()).mode, 0600u) << entry.path();
  }
  std::sort(copies.begin(), copies.end());
  ASSERT_EQ(copies.size(), 4u) << ::testing::PrintToString(copies);
  const std::string prefix = "velmora-mcp-state-";
  ASSERT_EQ(copies[2].rfind(prefix, 0), 0u) << copies[2];
  const std::string first = copies[2].substr(prefix.size(), copies[2].size() - prefix.size() - 3);

  std::string restore = marked_block(project_doc(kGuide), "deployment-restore");
  const auto at = restore.find("at=");
  ASSERT_NE(at, std::string::npos) << restore;
  restore.replace(at, restore.find_first_of(" \n", at) - at, "at=" + first);
  auto restored = shell(restore);
  ASSERT_EQ(restored.exit_code, 0) << restored.out << restored.err;
  expect_running();
  EXPECT_EQ(owned(workdir / "state.db"), (Owned{0600, 0, 0}));
  EXPECT_EQ(read_file(log).find("readable by others"), std::string::npos) << read_file(log);
  const auto listed = allowlist("list");
  EXPECT_NE(listed.out.find("ann@example.com"), std::string::npos) << listed.out << listed.err;
  EXPECT_EQ(listed.out.find("carol@example.com"), std::string::npos) << listed.out;
}

// An upgrade by the guide's lines, in a stand-in for the new version's
// source tree whose compile takes 20 s: the old service answers while the
// new one is built, and is down only for its stop, the backup, the copy of
// the new files and the start.
TEST_F(DeploymentGuide, AnUpgradeBuildsWhileTheServiceAnswersAndIsDownForSeconds) {
  if (!fs::exists("/usr/bin/sqlite3")) SKIP_WITHOUT_PEER("sqlite3 is missing: apt-get install sqlite3");
  if (!fs::exists("/usr/bin/make")) GTEST_SKIP() << "make is missing";
  ASSERT_EQ(run("start").exit_code, 0);
  const auto old_service = pid_in(pid_file);
  const auto old_program = fs::last_write_time(vel);
  const fs::path source = root / "src/vel-next";
  fs::create_directories(source);
  write_file(source / "Makefile",
             "# The new version's source tree, as far as the guide's lines use it: its\n"
             "# compile takes 20 s, and `install` builds what is not built yet first,\n"
             "# as the project's Makefile does.\n"
             "PREFIX ?= " +
                 (root / "usr/local").string() +
                 "\n"
                 "build/bin/vel:\n\ttouch compile-started\n\tsleep 20\n\tmkdir -p build/bin\n\tcp " +
                 std::string(velmora::testing::vel_binary()) +
                 " build/bin/vel\n"
                 "run: build/bin/vel\n\tbuild/bin/vel $(ARGS)\n"
                 "install: build/bin/vel\n\tinstall -m 0755 build/bin/vel $(PREFIX)/bin/vel\n"
                 ".PHONY: run install\n");

  // Health checks every 100 ms, each noted with whether the compile had started.
  struct Check {
    std::chrono::steady_clock::time_point at;
    bool compiling;
    bool answered;
  };
  std::vector<Check> checks;
  std::atomic<bool> done{false};
  std::thread prober([&] {
    while (!done) {
      const bool compiling = fs::exists(source / "compile-started");
      bool answered = false;
      try {
        ClientRequest probe{"GET", origin() + "/healthz"};
        probe.timeout = 2000ms;
        answered = http_send(probe).body == "ok";
      } catch (const std::exception&) {
        // not listening
      }
      checks.push_back({std::chrono::steady_clock::now(), compiling, answered});
      std::this_thread::sleep_for(100ms);
    }
  });
  auto upgraded = shell(marked_block(project_doc(kGuide), "deployment-upgrade"), source);
  std::this_thread::sleep_for(300ms);
  done = true;
  prober.join();
  ASSERT_EQ(upgraded.exit_code, 0) << upgraded.out << upgraded.err;
  EXPECT_NE(upgraded.out.find("velmora-mcp started"), std::string::npos) << upgraded.out;

  // Answered 15 s into the compile; then down once, for less than 12 s.
  const auto compile_start =
      std::find_if(checks.begin(), checks.end(), [](const Check& c) { return c.compiling; });
  ASSERT_NE(compile_start, checks.end());
  const auto first_down =
      std::find_if(compile_start, checks.end(), [](const Check& c) { return !c.answered; });
  ASSERT_NE(first_down, checks.end()) << "the service was never stopped";
  EXPECT_GE(first_down->at - compile_start->at, 15s) << "the service stopped while the new version compiled";
  const auto back = std::find_if(first_down, checks.end(), [](const Check& c) { return c.answered; });
  ASSERT_NE(back, checks.end()) << "the service did not answer again";
  EXPECT_LT(back->at - first_down->at, 12s);
  EXPECT_TRUE(std::all_of(back, checks.end(), [](const Check& c) { return c.answered; }));
  RecordProperty(
      "down_ms",
      static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(back->at - first_down->at).count()));

  expect_running();
  EXPECT_NE(pid_in(pid_file), old_service);
  EXPECT_TRUE(fs::exists(root / "var/backups/vel-previous"));
  EXPECT_GT(fs::last_write_time(vel), old_program) << "the new version was not installed";
}

// The guide's memory bound is the table the bound's code writes, and the line
// it quotes from the service's start-up is the service's figures at the
// installed open-file limit: a figure changed on either side fails here.
TEST(DeploymentGuideFigures, TheMemoryBoundIsWhatTheServicePrints) {
  const std::string guide = read_file(project_doc(kGuide));
  constexpr std::string_view kBegin = "<!-- memory bound";
  constexpr std::string_view kEnd = "<!-- end of the memory bound -->";
  auto from = guide.find(kBegin);
  ASSERT_NE(from, std::string::npos) << "no " << kBegin;
  from = guide.find('\n', from) + 1;
  const auto to = guide.find(kEnd, from);
  ASSERT_NE(to, std::string::npos) << "no " << kEnd;
  EXPECT_EQ(guide.substr(from, to - from), velmora_mcp::web::request_memory_table());

  const auto plan = velmora_mcp::web::plan_open_files(65'536);
  velmora_mcp::web::ServiceOptions served;
  served.tool_threads = plan.tool_threads;
  const std::size_t threads = velmora_mcp::web::request_threads(served);
  const std::size_t bound = velmora_mcp::web::request_memory_bound(served, plan.max_connections, 0);
  const std::size_t per_user =
      velmora_mcp::web::request_memory_bound(served, plan.max_connections, 1) - bound;
  // The guide wraps the line where it likes.
  std::string flowing;
  for (const char c : guide) {
    const bool space = c == ' ' || c == '\n';
    if (!space || flowing.empty() || flowing.back() != ' ') flowing += space ? ' ' : c;
  }
  EXPECT_NE(flowing.find(
                fmt::format("`request memory bound bound_mib={} per_user_mib={} connections={} threads={}`",
                            velmora_mcp::web::whole_mib(bound), velmora_mcp::web::whole_mib(per_user),
                            plan.max_connections, threads)),
            std::string::npos);
}

}  // namespace
}  // namespace velmora::testing

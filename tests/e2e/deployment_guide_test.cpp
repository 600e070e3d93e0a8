// The deployment guide's lines for a machine without systemd, run as an
// operator runs them, from the guide itself: the start script, the script
// that runs the service in the background by its pid file, its start, stop
// and restart lines, and the log's rotation. Only the absolute places are
// moved into a temporary root, and a stand-in takes the place of the
// service: it holds a "port" (a file naming it) as a bind would, fails as a
// bind fails while another live process holds it, says that it serves, and
// ends a moment after SIGTERM, as the service ends once the requests in
// progress have been answered.

#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "e2e/doc_blocks.hpp"
#include "support/peer_skip.hpp"
#include "support/process_runner.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

// The places the guide's lines write to or read from.
constexpr std::array<std::string_view, 6> kPlaces = {"/run/",
                                                     "/var/log/",
                                                     "/var/lib/velmora-mcp",
                                                     "/usr/local/sbin/",
                                                     "/etc/velmora-mcp/",
                                                     "/etc/logrotate.d/"};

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

// The pid a file names; none when there is no file (it may go at any time).
std::optional<pid_t> pid_in(const fs::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  if (!(in >> pid)) return std::nullopt;
  return pid;
}

bool alive(std::optional<pid_t> pid) {
  return pid && *pid > 0 && ::kill(*pid, 0) == 0;
}

class DeploymentGuide : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path root = dir.path();
  fs::path pid_file = root / "run/velmora-mcp.pid";
  fs::path log = root / "var/log/velmora-mcp.log";
  fs::path port = root / "port";             // names the stand-in that holds it
  std::map<std::string, std::string> lines;  // "start" -> the guide's line that starts it

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the guide's lines run as root (the log goes to the group adm)";
    for (const char* place :
         {"run", "var/log", "var/lib/velmora-mcp", "usr/local/sbin", "etc/velmora-mcp", "etc/logrotate.d"}) {
      fs::create_directories(root / place);
    }
    // The temporary root is the machine's /: others may look into it, as
    // into / (logrotate insists that the log's directory is root's alone).
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    write_file(root / "etc/velmora-mcp/mcp.env", "VELMORA_MCP_BIND_ADDR=127.0.0.1:8080\n");
    write_file(root / "stand-in",
               "#!/bin/sh\n"
               "port='" +
                   port.string() +
                   "'\n"
                   "if [ -s \"$port\" ] && kill -0 \"$(cat \"$port\")\" 2>/dev/null; then\n"
                   "  echo 'Error: binding HTTP listener on 127.0.0.1:8080' >&2\n"
                   "  exit 1\n"
                   "fi\n"
                   "echo $$ >\"$port\"\n"
                   "echo $$ >>'" +
                   (root / "stand-ins").string() +
                   "'\n"
                   "echo 'INFO velmora_mcp::web: serving velmora-mcp over HTTP'\n"
                   "trap 'sleep 0.3; kill $!; exit 0' TERM\n"
                   "sleep 120 &\n"
                   "wait $!\n");
    fs::permissions(root / "stand-in", fs::perms::owner_all);

    // The start script, with the stand-in for the service as its user.
    std::string start_script = marked_block(project_doc("docs/deployment.md"), "deployment-start-script");
    const auto from = start_script.find("setpriv ");
    const auto to = start_script.find("vel mcp serve", from);
    ASSERT_NE(to, std::string::npos) << start_script;
    start_script.replace(from, to + std::string_view("vel mcp serve").size() - from,
                         (root / "stand-in").string());
    shell(start_script);
    shell(marked_block(project_doc("docs/deployment.md"), "deployment-background-script"));

    std::istringstream use(marked_block(project_doc("docs/deployment.md"), "deployment-background-use"));
    for (std::string line; std::getline(use, line);) {
      std::istringstream words(line);
      std::string program, verb;
      words >> program >> verb;
      if (program == "velmora-mcpctl") lines[verb] = line;
    }
    for (const char* verb : {"start", "stop", "restart", "status"}) ASSERT_EQ(lines.count(verb), 1u) << verb;
  }

  // Every stand-in that ever held the port ends with the test.
  void TearDown() override {
    std::ifstream started(root / "stand-ins");
    for (pid_t pid = 0; started >> pid;) {
      if (alive(pid)) ::kill(pid, SIGTERM);
    }
  }

  // A block or line of the guide, in a root shell.
  ProcessResult shell(const std::string& text) {
    ProcessOptions options;
    options.argv = {"/bin/sh", "-c", under(root, text)};
    options.env = {{"PATH", (root / "usr/local/sbin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin"}};
    options.cwd = root;
    auto r = run_process(options);
    EXPECT_FALSE(r.timed_out) << text;
    return r;
  }
  ProcessResult run(const std::string& verb) { return shell(lines.at(verb)); }

  // The pid file names the live stand-in that holds the port.
  void expect_running() {
    const auto named = pid_in(pid_file);
    EXPECT_TRUE(named) << "no pid file";
    EXPECT_EQ(named, pid_in(port));
    EXPECT_TRUE(alive(named));
  }
};

TEST_F(DeploymentGuide, TheBackgroundLinesKeepThePidFileOfTheLiveService) {
  auto started = run("start");
  ASSERT_EQ(started.exit_code, 0) << started.out << started.err;
  expect_running();
  const auto first = pid_in(port);

  // A second start changes nothing: refused, the running service keeps its
  // pid file, and stop finds it.
  auto again = run("start");
  EXPECT_NE(again.exit_code, 0);
  EXPECT_NE(again.err.find("velmora-mcp is running already (pid " + std::to_string(*first) + ")"),
            std::string::npos)
      << again.err;
  expect_running();
  EXPECT_EQ(pid_in(port), first);
  auto status = run("status");
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_NE(status.out.find("running"), std::string::npos) << status.out;

  // A stop followed at once by a start.
  auto stopped = run("stop");
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_FALSE(alive(first)) << "stop returned before the service ended";
  started = run("start");
  ASSERT_EQ(started.exit_code, 0) << started.out << started.err;
  expect_running();
  const auto second = pid_in(port);
  EXPECT_NE(second, first);

  auto restarted = run("restart");
  ASSERT_EQ(restarted.exit_code, 0) << restarted.out << restarted.err;
  expect_running();
  EXPECT_FALSE(alive(second));
  const auto third = pid_in(port);
  EXPECT_NE(third, second);

  stopped = run("stop");
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_FALSE(alive(third));
  EXPECT_FALSE(fs::exists(pid_file));
  EXPECT_NE(run("status").exit_code, 0);

  // A service that cannot bind (another process, unknown to the pid file,
  // holds the port): the start says so, and leaves no pid file behind.
  ProcessOptions holder;
  holder.argv = {"/bin/sh", "-c", "echo $$ >'" + port.string() + "'; exec sleep 120"};
  holder.env = {{"PATH", "/usr/bin:/bin"}};
  RunningProcess other(holder);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pid_in(port) != other.pid() && std::chrono::steady_clock::now() < deadline) ::usleep(10'000);
  ASSERT_EQ(pid_in(port), other.pid());
  auto refused = run("start");
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("Error: binding HTTP listener on 127.0.0.1:8080"), std::string::npos)
      << refused.err;
  EXPECT_FALSE(fs::exists(pid_file));
  other.signal(SIGKILL);
}

// The log names the logins and e-mail addresses of refused sign-ins: the
// first start makes it 0640 for root and adm, a log an older setup left
// readable by all is made unreadable by others, and the guide's rotation
// keeps that mode on the log and gives it to the copies, while the service
// writes on into the log it has open.
TEST_F(DeploymentGuide, TheLogIsNeverReadableByOthersThroughRotation) {
  const auto mode_of = [](const fs::path& p) {
    struct stat st {};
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

  // The stop's last line lands in the emptied log, at its start.
  ASSERT_EQ(run("stop").exit_code, 0);
  EXPECT_EQ(read_file(log).rfind("velmora-mcp: the service (pid ", 0), 0u) << read_file(log);
}

}  // namespace
}  // namespace velmora::testing

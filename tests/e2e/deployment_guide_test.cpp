// The deployment guide's lines for a machine without systemd, run as an
// operator runs them, from the guide itself: the start script, the script
// that runs the service in the background with start-stop-daemon, its
// start, stop and restart lines, and the log's rotation. Only the absolute
// places are moved into a temporary root; the service is the built `vel`
// (as root: the test machine has no user of the service), installed there
// as /usr/local/bin/vel, with the fake tracker behind it.

#include <gtest/gtest.h>

#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/doc_blocks.hpp"
#include "e2e/mcp_serve_fixture.hpp"
#include "support/http_client.hpp"
#include "support/peer_skip.hpp"
#include "support/process_runner.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {
namespace {

using velmora::testing::listen_on;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kHubToken = "hub-token-of-alice";

// The places the guide's lines write to or read from.
constexpr std::array<std::string_view, 8> kPlaces = {
    "/run/",           "/var/log/",         "/etc/ssl/",        "/var/lib/velmora-mcp", "/usr/local/sbin/",
    "/usr/local/bin/", "/etc/velmora-mcp/", "/etc/logrotate.d/"};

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

class DeploymentGuide : public McpServeFixture {
 protected:
  DeploymentGuide() : McpServeFixture(std::string(kHubToken)) {}

  TempDir dir;
  fs::path root = dir.path();
  fs::path pid_file = root / "run/velmora-mcp.pid";
  fs::path log = root / "var/log/velmora-mcp.log";
  fs::path workdir = root / "var/lib/velmora-mcp";  // the service's, as the start script makes it
  std::map<std::string, std::string> lines;         // "start" -> the guide's line that starts it

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the guide's lines run as root (the log goes to the group adm)";
    for (const char* place :
         {"run", "var/log/nginx", "var/lib/velmora-mcp", "usr/local/sbin", "usr/local/bin", "etc/velmora-mcp",
          "etc/logrotate.d", "etc/ssl/certs", "etc/ssl/private"}) {
      fs::create_directories(root / place);
    }
    // The temporary root is the machine's /: others may look into it, as
    // into / (logrotate insists that the log's directory is root's alone).
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::create_symlink(VEL_BINARY, root / "usr/local/bin/vel");
    // The service's settings, as section 4 writes them.
    auto settings = serve_options().env;
    settings["VELMORA_MCP_BIND_ADDR"] = "127.0.0.1:" + std::to_string(port);
    std::string env_file;
    for (const auto& [name, value] : settings) env_file += name + "='" + value + "'\n";
    write_file(root / "etc/velmora-mcp/mcp.env", env_file);

    // The start script runs the service as root here.
    std::string start_script = marked_block(project_doc("docs/deployment.md"), "deployment-start-script");
    const auto from = start_script.find("setpriv ");
    const auto to = start_script.find("/usr/local/bin/vel mcp serve", from);
    ASSERT_NE(to, std::string::npos) << start_script;
    start_script.erase(from, to - from);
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

  // Every service the test started ends with it.
  void TearDown() override {
    for (const pid_t pid : services()) ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!services().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    for (const pid_t pid : services()) ::kill(pid, SIGKILL);
  }

  // The live services of this root: the built `vel`, in the service's
  // working directory.
  std::set<pid_t> services() const {
    std::set<pid_t> found;
    std::error_code ec;
    const auto vel = fs::canonical(VEL_BINARY, ec);
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code gone;
      if (fs::read_symlink(entry.path() / "exe", gone) != vel || gone) continue;
      if (fs::read_symlink(entry.path() / "cwd", gone) != workdir || gone) continue;
      const pid_t pid = std::stoi(name);
      if (alive(pid)) found.insert(pid);
    }
    return found;
  }

  // A block or line of the guide, in a root shell.
  ProcessResult shell(const std::string& text) {
    ProcessOptions options;
    options.argv = {"/bin/sh", "-c", under(root, text)};
    options.env = {{"PATH", (root / "usr/local/sbin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin"}};
    options.cwd = root;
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

  // A stop followed at once by a start.
  auto stopped = run("stop");
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_FALSE(alive(first)) << "stop returned before the service ended";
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
// the guide's lines make from an internal CA: a client that trusts the CA
// reaches the service by its name; past a limit a person gets a short page
// that says to wait, with Retry-After; and the access log keeps the
// requests without their query strings, so without Hub's codes.
TEST_F(DeploymentGuide, TheNginxBlockServesTheInternalCertificateAndKeepsCodesOutOfItsLog) {
  const fs::path nginx = "/usr/sbin/nginx";
  if (!fs::exists(nginx))
    SKIP_WITHOUT_PEER("nginx is missing: bash scripts/install-test-peers.sh installs it");
  if (!fs::exists("/usr/bin/curl")) GTEST_SKIP() << "curl is missing";
  auto made = shell(marked_block(project_doc("docs/deployment.md"), "deployment-internal-ca"));
  ASSERT_EQ(made.exit_code, 0) << made.err;
  ASSERT_EQ(run("start").exit_code, 0);

  const int https_port = free_local_port();
  const int http_port = free_local_port();
  std::string site = under(root, marked_block(project_doc("docs/deployment.md"), "deployment-nginx"));
  for (const auto& [from, to] :
       {std::pair<std::string, std::string>{"listen 443 ssl;",
                                            "listen 127.0.0.1:" + std::to_string(https_port) + " ssl;"},
        {"listen 80;", "listen 127.0.0.1:" + std::to_string(http_port) + ";"}}) {
    const auto at = site.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    site.replace(at, from.size(), to);
  }
  for (auto at = site.find("127.0.0.1:8080;"); at != std::string::npos;
       at = site.find("127.0.0.1:8080;", at)) {
    site.replace(at, std::string_view("127.0.0.1:8080").size(), "127.0.0.1:" + std::to_string(port));
  }
  const fs::path conf_dir = root / "nginx";
  fs::create_directories(conf_dir);
  const std::string d = conf_dir.string();
  write_file(conf_dir / "nginx.conf", "daemon off;\nmaster_process off;\npid " + d +
                                          "/nginx.pid;\nerror_log " + d +
                                          "/error.log;\nevents { worker_connections 256; }\nhttp {\n" +
                                          "client_body_temp_path " + d + "/body;\nproxy_temp_path " + d +
                                          "/proxy;\nfastcgi_temp_path " + d + "/fastcgi;\nuwsgi_temp_path " +
                                          d + "/uwsgi;\nscgi_temp_path " + d + "/scgi;\n" + site + "}\n");
  const std::string nginx_args =
      nginx.string() + " -e " + d + "/error.log -p " + d + "/ -c " + d + "/nginx.conf";
  auto checked = shell(nginx_args + " -t");
  ASSERT_EQ(checked.exit_code, 0) << checked.err;
  EXPECT_NE(checked.err.find("test is successful"), std::string::npos) << checked.err;

  ProcessOptions options;
  options.argv = {nginx.string(), "-e", d + "/error.log", "-p", d + "/", "-c", d + "/nginx.conf"};
  options.timeout = 120s;
  RunningProcess proxy(options);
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
  EXPECT_EQ(health.exit_code, 0) << health.err << read_file(conf_dir / "error.log");
  EXPECT_EQ(health.out, "ok");

  // Requests whose query strings carry codes and states.
  shell(curl + "-o /dev/null '" + base + "/oauth/hub/callback?code=hub-code-4711&state=state-0815'");
  shell(curl + "-o /dev/null '" + base +
        "/authorize?response_type=code&client_id=c&code_challenge=challenge-42'");
  shell("curl -sS -o /dev/null 'http://127.0.0.1:" + std::to_string(http_port) +
        "/oauth/hub/callback?code=hub-code-4712&state=s'");

  // A crowd of registrations from one address, past the burst.
  auto crowd = shell(curl + "-o /dev/null -w '%{http_code}\\n' '" + base + "/register?n=[1-40]'");
  EXPECT_NE(crowd.out.find("429"), std::string::npos) << crowd.out;
  auto limited = shell(curl + "-i " + base + "/register");
  EXPECT_EQ(limited.out.rfind("HTTP/1.1 429", 0), 0u) << limited.out;
  EXPECT_NE(limited.out.find("Retry-After: 10\r\n"), std::string::npos) << limited.out;
  EXPECT_NE(limited.out.find("Content-Type: text/html"), std::string::npos) << limited.out;
  EXPECT_NE(limited.out.find("<title>Too many requests</title>"), std::string::npos) << limited.out;
  EXPECT_NE(limited.out.find("Wait ten\nseconds, then reload this page"), std::string::npos) << limited.out;

  const std::string access = read_file(root / "var/log/nginx/velmora-mcp.access.log");
  EXPECT_NE(access.find("\"GET /oauth/hub/callback HTTP/1.1\" "), std::string::npos) << access;
  EXPECT_NE(access.find("\"GET /authorize HTTP/1.1\""), std::string::npos) << access;
  EXPECT_NE(access.find("\"GET /oauth/hub/callback HTTP/1.1\" 301"), std::string::npos) << access;
  for (const char* secret : {"hub-code-4711", "state-0815", "challenge-42", "hub-code-4712", "?"}) {
    EXPECT_EQ(access.find(secret), std::string::npos) << secret << " in nginx's access log:\n" << access;
  }
}

}  // namespace
}  // namespace velmora::testing

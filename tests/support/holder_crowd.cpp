#include "support/holder_crowd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string_view>

namespace velmora::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// One request on a connection of its own, answered whole (the service
// closes after it): what came back, within `timeout`.
std::string exchange(int port, const std::string& request, std::chrono::milliseconds timeout) {
  const int fd = connect_to(port);
  if (fd < 0) throw std::runtime_error("cannot connect to the service");
  std::string answer;
  std::size_t sent = 0;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, static_cast<short>(POLLIN | (sent < request.size() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    if ((p.revents & POLLOUT) != 0) {
      const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buffer[16 * 1024];
      const auto n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0 && !(n < 0 && errno == EAGAIN)) break;
      if (n > 0) answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

std::string header_of(const std::string& answer, std::string_view name) {
  const auto end = answer.find("\r\n\r\n");
  std::size_t at = 0;
  while ((at = answer.find("\r\n", at)) != std::string::npos && at < end) {
    at += 2;
    if (answer.size() > at + name.size() && answer.compare(at, name.size(), name) == 0 &&
        answer[at + name.size()] == ':') {
      const auto value = answer.find_first_not_of(' ', at + name.size() + 1);
      return answer.substr(value, answer.find("\r\n", value) - value);
    }
  }
  return "";
}

// The value of a JSON string member in `text`, "" when there is none.
std::string json_string(const std::string& text, std::string_view member) {
  const std::string key = "\"" + std::string(member) + "\":\"";
  const auto at = text.find(key);
  if (at == std::string::npos) return "";
  const auto from = at + key.size();
  return text.substr(from, text.find('"', from) - from);
}

// The anonymous kinds first.
enum class Kind {
  // anonymous
  stalled_head,
  slow_tiny,   // a token request's body, announced at most 4 KiB
  slow_small,  // a registration's, announced 60 KiB
  slow_large,  // announced 2 MiB
  registration,
  form,
  // signed-in
  checked_call,
  unread_call,
  slow_mcp,
  refresh,
  large_read,    // a reader's
  large_unread,  // a hoarder's
};

bool anonymous(Kind kind) {
  return kind <= Kind::form;
}

// The signed-in requests whose answers are read whole and judged.
bool judged(Kind kind) {
  return kind == Kind::checked_call || kind == Kind::refresh || kind == Kind::large_read;
}

// Whose answer is never read.
bool unread(Kind kind) {
  return kind == Kind::unread_call || kind == Kind::large_unread;
}

struct Holder {
  Kind kind{};
  int fd = -1;
  std::string out;           // the whole request
  std::size_t sent = 0;      // of it
  std::size_t stall_at = 0;  // sends no further than this
  std::size_t piece = 0;     // bytes per turn of a slow sender
  std::chrono::milliseconds pace{0};
  Clock::time_point next_send{};
  Clock::time_point leave_at{};
  bool reads = false;        // reads its answer until the service closes
  bool answered = false;     // a hoarder's answer has begun to come
  bool refused = false;      // a reader told to try again later
  std::string in;            // the first bytes of its answer
  std::string tail;          // and the last
  std::size_t received = 0;  // all of them
  int user = -1;             // signed-in: the index of its bearer
  int chain = -1;            // refresh: the index of its chain
};

class Crowd {
 public:
  explicit Crowd(const CrowdPlan& plan) : plan_(plan), random_(plan.seed) {
    host_ = "Host: 127.0.0.1:" + std::to_string(plan.port) + "\r\n";
    report_.refresh_tokens = plan.refresh_tokens;
  }

  CrowdReport run() {
    bearers_ = plan_.bearers;
    bearers_.insert(bearers_.end(), plan_.readers.begin(), plan_.readers.end());
    bearers_.insert(bearers_.end(), plan_.hoarders.begin(), plan_.hoarders.end());
    for (const auto& bearer : bearers_) sessions_.push_back(open_session(bearer));
    report_.rss_before = resident_memory(plan_.service);
    report_.rss_peak = report_.rss_before;
    const auto end = Clock::now() + plan_.duration;
    for (std::size_t i = 0; i < plan_.anonymous; ++i) add(anonymous_kind());
    for (std::size_t u = 0; u < plan_.bearers.size(); ++u) {
      add(Kind::checked_call, static_cast<int>(u));
      add(Kind::unread_call, static_cast<int>(u));
      add(Kind::unread_call, static_cast<int>(u));
      if (u < 3) add(Kind::slow_mcp, static_cast<int>(u));
    }
    const std::size_t first_hoarder = plan_.bearers.size() + plan_.readers.size();
    for (std::size_t u = plan_.bearers.size(); u < first_hoarder; ++u) {
      add(Kind::large_read, static_cast<int>(u));
    }
    for (std::size_t u = first_hoarder; u < bearers_.size(); ++u) {
      for (std::size_t i = 0; i < plan_.hoarded; ++i) add(Kind::large_unread, static_cast<int>(u));
    }
    for (std::size_t c = 0; c < plan_.refresh_tokens.size(); ++c) add(Kind::refresh, -1, static_cast<int>(c));
    auto next_sample = Clock::now();
    while (Clock::now() < end) {
      if (Clock::now() >= next_sample) {
        const std::size_t rss = resident_memory(plan_.service);
        if (rss == 0) {
          report_.service_alive = false;
          break;
        }
        report_.rss_peak = std::max(report_.rss_peak, rss);
        next_sample = Clock::now() + 250ms;
      }
      turn();
    }
    // The crowd goes; the signed-in requests in flight are read to their
    // end first: a refresh whose answer no one read would leave its chain
    // with a spent token, and a reader's call, which may have waited the
    // whole while behind the hoarders' answers, must end once they have
    // gone.
    ending_ = true;
    std::erase_if(holders_, [](const std::unique_ptr<Holder>& h) {
      if (judged(h->kind)) return false;
      ::close(h->fd);
      return true;
    });
    const auto last = Clock::now() + 60s;
    while (!holders_.empty() && Clock::now() < last) turn();
    for (auto& h : holders_) {
      if (h->kind == Kind::large_read) {
        h->in = "not ended 60 s after the crowd had gone, having received: " + h->in;
        judge(*h);
      }
      ::close(h->fd);
    }
    holders_.clear();
    report_.rss_peak = std::max(report_.rss_peak, resident_memory(plan_.service));
    return report_;
  }

 private:
  std::string open_session(const std::string& bearer) {
    const std::string init =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
        R"("capabilities":{},"clientInfo":{"name":"crowd","version":"1"}}})";
    const std::string answer = exchange(plan_.port, mcp_request(bearer, "", init), 10s);
    const std::string session = header_of(answer, "Mcp-Session-Id");
    if (session.empty()) throw std::runtime_error("initialize failed: " + answer.substr(0, 200));
    exchange(plan_.port,
             mcp_request(bearer, session, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), 10s);
    return session;
  }

  std::string mcp_head(const std::string& bearer, const std::string& session, std::size_t length) const {
    std::string head = "POST /mcp HTTP/1.1\r\n" + host_ +
                       "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
                       "Connection: close\r\nAuthorization: Bearer " +
                       bearer + "\r\n";
    if (!session.empty()) head += "Mcp-Session-Id: " + session + "\r\n";
    return head + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  }
  std::string mcp_request(const std::string& bearer, const std::string& session,
                          const std::string& body) const {
    return mcp_head(bearer, session, body.size()) + body;
  }
  std::string form_request(std::string_view path, const std::string& body, std::size_t announced) const {
    return "POST " + std::string(path) + " HTTP/1.1\r\n" + host_ +
           "Content-Type: application/x-www-form-urlencoded\r\nConnection: close\r\nContent-Length: " +
           std::to_string(announced) + "\r\n\r\n" + body;
  }

  std::string whole_form(std::string_view path, const std::string& body) const {
    return form_request(path, body, body.size());
  }

  Kind anonymous_kind() {
    static constexpr Kind kinds[] = {Kind::stalled_head, Kind::stalled_head, Kind::slow_tiny,
                                     Kind::slow_tiny,    Kind::slow_small,   Kind::slow_large,
                                     Kind::registration, Kind::form};
    return kinds[std::uniform_int_distribution<std::size_t>(0, std::size(kinds) - 1)(random_)];
  }
  std::chrono::milliseconds between(int from_ms, int to_ms) {
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(from_ms, to_ms)(random_));
  }

  void add(Kind kind, int user = -1, int chain = -1) {
    auto h = std::make_unique<Holder>();
    h->kind = kind;
    h->user = user;
    h->chain = chain;
    const auto now = Clock::now();
    h->leave_at = now + between(2'000, 20'000);
    h->next_send = now;
    switch (kind) {
      case Kind::stalled_head: {
        // Most of a head, in many short fields, then nothing.
        std::string head = "GET /healthz HTTP/1.1\r\n" + host_;
        while (head.size() < 7'900) head += "A: b\r\n";
        h->out = head;
        break;
      }
      case Kind::slow_tiny:
        h->out = form_request("/token", std::string(4'000, 't'), 4'000);
        h->piece = 200;
        h->pace = between(100, 400);
        break;
      case Kind::slow_small:
        h->out = form_request("/register", std::string(60 * kKiB, 'r'), 60 * kKiB);
        h->piece = 4 * kKiB;
        h->pace = between(100, 400);
        break;
      case Kind::slow_large:
        h->out = form_request("/token", std::string(2 * kMiB, 'l'), 2 * kMiB);
        h->piece = 64 * kKiB;
        h->pace = between(50, 200);
        break;
      case Kind::registration: {
        const std::string body = R"({"redirect_uris":["http://127.0.0.1/cb"],"client_name":"crowd"})";
        h->out = "POST /register HTTP/1.1\r\n" + host_ +
                 "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body;
        h->reads = true;
        break;
      }
      case Kind::form:
        h->out =
            whole_form("/token", "grant_type=authorization_code&code=bogus&client_id=" + plan_.client_id);
        h->reads = true;
        break;
      case Kind::checked_call:
      case Kind::unread_call:
      case Kind::large_read:
      case Kind::large_unread: {
        const bool large = kind == Kind::large_read || kind == Kind::large_unread;
        const std::string call = R"({"jsonrpc":"2.0","id":)" + std::to_string(++ids_) +
                                 R"(,"method":"tools/call","params":{"name":")" +
                                 (large ? plan_.large_tool : plan_.tool) + R"(","arguments":)" +
                                 (large ? plan_.large_arguments : std::string("{}")) + "}}";
        h->out = mcp_request(bearers_[user], sessions_[user], call);
        h->reads = !unread(kind);
        if (kind == Kind::checked_call) h->leave_at = now + 30s;
        // A large answer may wait for room as long as its client is there,
        // and one never read is left untaken for a while once it has begun
        // to come, however long that took (see turn).
        if (large) h->leave_at = Clock::time_point::max();
        break;
      }
      case Kind::slow_mcp: {
        constexpr std::size_t kBody = 30 * kMiB;
        h->out = mcp_head(bearers_[user], sessions_[user], kBody) + std::string(kBody, ' ');
        h->piece = kMiB;
        h->pace = between(100, 300);
        break;
      }
      case Kind::refresh:
        h->out = whole_form("/token", "grant_type=refresh_token&client_id=" + plan_.client_id +
                                          "&refresh_token=" + report_.refresh_tokens[chain]);
        h->reads = true;
        h->leave_at = now + 30s;
        break;
    }
    // Slow senders send all but their last bytes, then stall; the rest at once.
    h->stall_at = h->piece == 0 ? h->out.size() : h->out.size() - 1;
    if (kind == Kind::stalled_head) h->stall_at = h->out.size();
    h->fd = connect_to(plan_.port);
    if (h->fd < 0) {
      // The cap refused it, or the listen queue is full: it comes back later.
      retry_.push_back({kind, user, chain});
      return;
    }
    if (anonymous(kind)) ++report_.anonymous_opened;
    holders_.push_back(std::move(h));
  }

  void refused(const std::string& why) {
    ++report_.signed_in_refused;
    if (report_.first_refusal.empty()) report_.first_refusal = why.substr(0, 300);
  }

  // Keeps what a reader received: its first bytes, its last and their count.
  static void keep(Holder& h, std::string_view bytes) {
    h.received += bytes.size();
    if (h.in.size() < 64 * kKiB) h.in.append(bytes.substr(0, 64 * kKiB - h.in.size()));
    h.tail.append(bytes);
    if (h.tail.size() > 256) h.tail.erase(0, h.tail.size() - 256);
  }

  // What a signed-in request that was read whole came to.
  void judge(Holder& h) {
    if (h.kind == Kind::checked_call) {
      if (h.in.starts_with("HTTP/1.1 200 ") && h.in.find("\"result\"") != std::string::npos &&
          h.in.find("\"isError\":true") == std::string::npos) {
        ++report_.signed_in_answered;
      } else {
        refused("tool call: " + h.in);
      }
    } else if (h.kind == Kind::large_read) {
      const bool ok = h.in.starts_with("HTTP/1.1 200 ");
      if (ok && h.received >= plan_.large_answer_bytes &&
          h.in.find(R"("result":{"content":[{"type":"text","text":)") != std::string::npos &&
          h.tail.find(R"("isError":false}})") != std::string::npos) {
        ++report_.large_answered;
      } else if (ok && h.in.find(R"("code":-32000)") != std::string::npos &&
                 h.in.find("try again later") != std::string::npos) {
        ++report_.large_refused;
        h.refused = true;
      } else {
        ++report_.large_failed;
        if (report_.first_large_failure.empty()) {
          report_.first_large_failure = std::to_string(h.received) + " bytes: " + h.in.substr(0, 2'000);
          if (h.received > h.in.size()) report_.first_large_failure += " ... " + h.tail;
        }
      }
    } else if (h.kind == Kind::refresh) {
      const std::string token = json_string(h.in, "refresh_token");
      if (h.in.starts_with("HTTP/1.1 200 ") && !token.empty()) {
        ++report_.signed_in_answered;
        report_.refresh_tokens[h.chain] = token;
      } else {
        refused("refresh: " + h.in);
      }
    }
  }

  // One turn: sends what is due, reads what came, replaces the holders that
  // left.
  void turn() {
    std::vector<pollfd> fds;
    fds.reserve(holders_.size());
    const auto now = Clock::now();
    for (const auto& h : holders_) {
      short events = 0;
      if (h->sent < h->stall_at && now >= h->next_send) events |= POLLOUT;
      // An unread answer stays unread (a hoarder notices the end of an
      // answer that fit in its socket, such as a refusal); the others
      // notice their end.
      if (!unread(h->kind)) events |= POLLIN;
      if (h->kind == Kind::large_unread) events |= POLLRDHUP;
      fds.push_back({h->fd, events, 0});
    }
    ::poll(fds.data(), fds.size(), 20);
    std::vector<Left> leaving;
    for (std::size_t i = 0; i < holders_.size(); ++i) {
      Holder& h = *holders_[i];
      bool gone = false;
      if ((fds[i].revents & POLLOUT) != 0) {
        const std::size_t limit = h.piece == 0 ? h.stall_at : std::min(h.stall_at, h.sent + h.piece);
        const auto n = ::send(h.fd, h.out.data() + h.sent, limit - h.sent, MSG_NOSIGNAL);
        if (n > 0) h.sent += static_cast<std::size_t>(n);
        if (n < 0 && errno != EAGAIN) gone = true;
        h.next_send = now + h.pace;
      }
      if (unread(h.kind)) {
        if ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) gone = true;
        // A hoarder's answer has begun to come once more is waiting in its
        // socket than the stream's opening and keep-alives: it is left
        // untaken for the client's time from then on.
        int waiting = 0;
        if (h.kind == Kind::large_unread && !h.answered && ::ioctl(h.fd, FIONREAD, &waiting) == 0 &&
            waiting >= static_cast<int>(16 * kKiB)) {
          h.answered = true;
          h.leave_at = now + between(10'000, 40'000);
          ++report_.large_hoarded;
        }
      } else if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        // A reader takes up to a MiB a turn; the others notice their end.
        std::size_t taken = 0;
        for (;;) {
          char buffer[64 * 1024];
          const auto n = ::recv(h.fd, buffer, sizeof buffer, 0);
          if (n == 0 || (n < 0 && errno != EAGAIN)) gone = true;
          if (n <= 0) break;
          if (h.reads) keep(h, std::string_view(buffer, static_cast<std::size_t>(n)));
          taken += static_cast<std::size_t>(n);
          if (!h.reads || taken >= kMiB) break;
        }
      }
      if (judged(h.kind)) {
        if (gone || now >= h.leave_at) judge(h);
      }
      if (gone || now >= h.leave_at) {
        ::close(h.fd);
        leaving.push_back(
            {h.kind, h.user, h.chain, h.refused || (h.kind == Kind::large_unread && !h.answered)});
        holders_[i].reset();
      }
    }
    std::erase(holders_, nullptr);
    if (ending_) return;
    // Each leaves its place to a newcomer: anonymous ones of any kind, a
    // user's and a chain's of the same kind (a call read whole and a
    // refresh after a pause; a call for a large answer after a longer one,
    // longer still when it was told to try again later).
    for (const auto& left : leaving) {
      const Kind kind = left.kind;
      const bool large = kind == Kind::large_read || kind == Kind::large_unread;
      if (judged(kind) || large) {
        const auto pause = !large         ? between(200, 1'000)
                           : left.refused ? between(15'000, 30'000)
                                          : between(5'000, 15'000);
        later_.push_back({Clock::now() + pause, {kind, left.user, left.chain}});
      } else if (left.user >= 0) {
        add(kind, left.user);
      } else {
        add(anonymous_kind());
      }
    }
    const auto later_now = Clock::now();
    for (auto it = later_.begin(); it != later_.end();) {
      if (it->first <= later_now) {
        add(it->second.kind, it->second.user, it->second.chain);
        it = later_.erase(it);
      } else {
        ++it;
      }
    }
    auto retry = std::move(retry_);
    retry_.clear();
    for (const auto& r : retry) add(r.kind, r.user, r.chain);
  }

  struct Who {
    Kind kind;
    int user;
    int chain;
  };
  struct Left {
    Kind kind;
    int user;
    int chain;
    bool refused;
  };

  const CrowdPlan& plan_;
  std::mt19937 random_;
  std::string host_;
  // Every signed-in user's bearer and MCP session: the readers and the
  // hoarders after the others.
  std::vector<std::string> bearers_;
  std::vector<std::string> sessions_;
  std::vector<std::unique_ptr<Holder>> holders_;
  std::vector<std::pair<Clock::time_point, Who>> later_;
  std::vector<Who> retry_;
  int ids_ = 10;
  bool ending_ = false;
  CrowdReport report_;
};

}  // namespace

std::size_t resident_memory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

CrowdReport run_holder_crowd(const CrowdPlan& plan) {
  return Crowd(plan).run();
}

}  // namespace velmora::testing

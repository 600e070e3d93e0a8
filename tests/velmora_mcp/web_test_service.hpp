#pragma once
// The HTTP service under test, in process: bound to an ephemeral port on
// 127.0.0.1, served on its own thread until the fixture goes away, with its
// log events captured as JSON.

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "velmora_mcp/shutdown.hpp"
#include "velmora_mcp/web/server/http_service.hpp"
#include "velmora_mcp/web/server/router.hpp"

namespace velmora_mcp::web::testing {

// Log events of the process, captured while a LogCapture lives.
class LogCapture {
 public:
  explicit LogCapture(std::string_view filter) {
    {
      std::lock_guard lock(mutex());
      events().clear();
    }
    velmora::log::set_sink(&capture);
    velmora::log::configure({*velmora::log::parse_filter(filter), velmora::log::Format::json, false});
  }
  ~LogCapture() {
    velmora::log::set_sink(nullptr);
    velmora::log::configure({});
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  static std::vector<nlohmann::json> all() {
    std::lock_guard lock(mutex());
    return events();
  }
  // Events with that message.
  static std::vector<nlohmann::json> with_message(std::string_view message) {
    std::vector<nlohmann::json> out;
    for (auto& e : all()) {
      if (e["fields"]["message"] == message) out.push_back(e);
    }
    return out;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<nlohmann::json>& events() {
    static std::vector<nlohmann::json> e;
    return e;
  }
  static void capture(std::string_view line) {
    auto event = nlohmann::json::parse(line);
    std::lock_guard lock(mutex());
    events().push_back(std::move(event));
  }
};

class TestService {
 public:
  // `options` gets the public base URL "http://127.0.0.1:<port>".
  explicit TestService(RouterOptions options, ServiceOptions service_options = {})
      : service_("127.0.0.1:0", service_options) {
    options.public_base_url = origin();
    thread_ = std::thread([this, options = std::move(options)]() mutable {
      service_.serve(build_router(std::move(options)), trigger_);
    });
  }
  ~TestService() { stop(); }
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  // Fires the shutdown trigger and waits until the service has returned.
  void stop() {
    trigger_.fire();
    if (thread_.joinable()) thread_.join();
  }
  ShutdownTrigger& trigger() { return trigger_; }

  std::uint16_t port() const { return service_.port(); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }
  std::string url(std::string_view path) const { return origin() + std::string(path); }

 private:
  HttpService service_;
  ShutdownTrigger trigger_;
  std::thread thread_;
};

}  // namespace velmora_mcp::web::testing

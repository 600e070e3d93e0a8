#pragma once
// What ends the HTTP service: a trigger that fires once. `shutdown_signal`
// gives one that fires on SIGINT or SIGTERM while the service runs; tests and
// embedders fire one by hand.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora_mcp {

class ShutdownTrigger {
 public:
  explicit ShutdownTrigger(bool watch_signals = false) : watch_signals_(watch_signals) {}
  ShutdownTrigger(const ShutdownTrigger&) = delete;
  ShutdownTrigger& operator=(const ShutdownTrigger&) = delete;

  // Fires once; later calls do nothing. Thread-safe.
  void fire();
  bool fired() const;

  // Runs `f` once the trigger fires: on the firing thread, or at once when it
  // has fired already.
  void on_fire(std::function<void()> f);

  // Whether the service also fires it on SIGINT and SIGTERM. The service
  // watches the signals only while it serves, so start-up keeps the default
  // handling.
  bool watch_signals() const { return watch_signals_; }

 private:
  mutable std::mutex mutex_;
  bool fired_ = false;
  bool watch_signals_;
  std::vector<std::function<void()>> callbacks_;
};

// Fires on the console's Ctrl+C (SIGINT) or on SIGTERM.
std::shared_ptr<ShutdownTrigger> shutdown_signal();

}  // namespace velmora_mcp

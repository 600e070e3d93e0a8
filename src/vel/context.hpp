#pragma once
// What a command's run function needs besides its argument record: the
// streams, the global settings that select the configuration, the run flags,
// and how to load the configuration and build a tracker client. `main` fills
// it for the process; tests fill it with string streams and fakes and drive
// the same `run_*` functions.

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "velmora_config/config.hpp"

namespace velmora_client::client {
class Client;
}

namespace vel {

using ClientPtr = std::shared_ptr<velmora_client::client::Client>;

// The tracker client for an instance. Fails with "url and token must be set;
// run 'vel auth login --base-url <url>'" when either is empty (they are not
// trimmed).
ClientPtr make_client(const velmora_config::Config& config);

class Context {
 public:
  using ConfigLoader = std::function<velmora_config::ActiveConfig(const std::optional<std::filesystem::path>&,
                                                                  const std::optional<std::string>&)>;
  using ClientFactory = std::function<ClientPtr(const velmora_config::Config&)>;

  // Streams are borrowed; the defaults load with `Config::load_active` and
  // build clients with `make_client`.
  Context(std::ostream& out, std::ostream& err, std::istream& in);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  std::ostream& out;
  std::ostream& err;
  std::istream& in;

  // Global --config (or VELMORA_CLI_CONFIG) and --instance (or
  // VELMORA_CLI_INSTANCE), passed on unchanged.
  std::optional<std::filesystem::path> config_path;
  std::optional<std::string> instance;

  // Run flags (--quiet, --dry-run).
  bool quiet = false;
  bool dry_run = false;

  ConfigLoader config_loader;
  ClientFactory client_factory;

  // The active configuration and where it came from.
  velmora_config::ActiveConfig load_config() const { return config_loader(config_path, instance); }
  // A tracker client for `config`; fails when its URL or token is empty.
  ClientPtr client(const velmora_config::Config& config) const { return client_factory(config); }
};

}  // namespace vel

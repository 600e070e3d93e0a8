/*
 * Builds tracker clients from a configuration and gives a Context its defaults: the borrowed
 * streams, Config::load_active as loader and make_client as factory.
 */
#include "vel/context.hpp"

#include "common/error.hpp"
#include "velmora_client/client.hpp"

namespace vel {

ClientPtr make_client(const velmora_config::Config& config) {
  if (config.url.empty() || config.token.empty()) {
    throw velmora::Error("url and token must be set; run 'vel auth login --base-url <url>'");
  }
  // The token is copied from its view into an owned string for the client.
  return std::make_shared<velmora_client::client::Client>(config.url, std::string(config.token.view()));
}

Context::Context(std::ostream& out_stream, std::ostream& err_stream, std::istream& in_stream)
    : out(out_stream),
      err(err_stream),
      in(in_stream),
      config_loader(&velmora_config::Config::load_active),
      client_factory(&make_client) {}

}  // namespace vel

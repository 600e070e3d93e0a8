#include "vel/context.hpp"

#include "velmora_client/client.hpp"

namespace vel {

Context::Context(std::ostream& out_stream, std::ostream& err_stream, std::istream& in_stream)
    : out(out_stream),
      err(err_stream),
      in(in_stream),
      config_loader(&velmora_config::Config::load_active),
      client_factory([](const velmora_config::Config& config) {
        return std::make_shared<velmora_client::client::Client>(config.client());
      }) {}

}  // namespace vel

#include "vel/context.hpp"

#include "common/error.hpp"

namespace vel {

Context::Context(std::ostream& out_stream, std::ostream& err_stream, std::istream& in_stream)
    : out(out_stream),
      err(err_stream),
      in(in_stream),
      config_loader(&velmora_config::Config::load_active),
      client_factory([](const velmora_config::Config&) -> ClientPtr {
        throw velmora::Error("the tracker client is not available yet");
      }) {}

}  // namespace vel

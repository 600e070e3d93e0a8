/*
 * Builds the logging configuration from the -v count, the MCP server mode and three environment
 * variables, then installs it. tracing_config takes every input as an argument, so it can be
 * called with given values; init_tracing reads the environment and whether stderr is a terminal,
 * then passes them in.
 */
#include "vel/tracing.hpp"

#include <unistd.h>

#include <cstdlib>

namespace vel {
namespace {

std::optional<std::string_view> env(const char* name) {
  // An unset variable gives no value, while one set to empty gives an empty view.
  if (const char* v = std::getenv(name)) return std::string_view(v);
  return std::nullopt;
}

}  // namespace

velmora::log::Config tracing_config(std::uint8_t verbosity, bool mcp_server_mode,
                                    std::optional<std::string_view> filter_env,
                                    std::optional<std::string_view> log_format,
                                    std::optional<std::string_view> no_color, bool color_terminal) {
  using velmora::log::Level;
  velmora::log::Config config;
  std::optional<velmora::log::Filter> filter;
  if (filter_env) filter = velmora::log::parse_filter(*filter_env);
  // An SPDLOG_LEVEL that parse_filter does not accept falls back to the levels chosen by -v.
  if (filter) {
    config.filter = *filter;
  } else {
    Level level = verbosity == 0   ? Level::warn
                  : verbosity == 1 ? Level::info
                  : verbosity == 2 ? Level::debug
                                   : Level::trace;
    // Example: an MCP server run with no -v logs vel at warn but the server and HTTP targets at
    // info; any -v puts all three at the same level.
    Level server_level = (mcp_server_mode && verbosity == 0) ? Level::info : level;
    // With the default off, every target not named in the directives is silent.
    config.filter.default_level = Level::off;
    config.filter.directives = {{"vel", level},
                                {"velmora_mcp", server_level},
                                {std::string(velmora::log::http_request_target), server_level}};
  }
  config.format =
      log_format && *log_format == "json" ? velmora::log::Format::json : velmora::log::Format::text;
  bool no_color_set = no_color && !no_color->empty();
  // Colour needs text format and a terminal on stderr, and a non-empty NO_COLOR turns it off.
  config.color = config.format == velmora::log::Format::text && color_terminal && !no_color_set;
  return config;
}

void init_tracing(std::uint8_t verbosity, bool mcp_server_mode) {
  velmora::log::configure(tracing_config(verbosity, mcp_server_mode, env("SPDLOG_LEVEL"), env("LOG_FORMAT"),
                                         env("NO_COLOR"), ::isatty(STDERR_FILENO) == 1));
}

}  // namespace vel

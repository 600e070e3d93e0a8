#pragma once
// Logging set-up of the process.

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/log.hpp"

namespace vel {

// The filter and format `init_tracing` installs, from the `-v` count, the
// MCP server mode and the environment values (SPDLOG_LEVEL, LOG_FORMAT,
// NO_COLOR); `color_terminal` says whether stderr is a terminal.
velmora::log::Config tracing_config(std::uint8_t verbosity, bool mcp_server_mode,
                                    std::optional<std::string_view> filter_env,
                                    std::optional<std::string_view> log_format,
                                    std::optional<std::string_view> no_color, bool color_terminal);

// Installs logging for the process from the environment. A valid
// SPDLOG_LEVEL wins; otherwise `-v` picks warn, info, debug or trace for the
// targets `vel`, `velmora_mcp` and the HTTP request log (MCP server modes
// default to info for the latter two).
void init_tracing(std::uint8_t verbosity, bool mcp_server_mode);

}  // namespace vel

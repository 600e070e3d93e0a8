#include "vel/app.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <optional>

#include "common/error.hpp"
#include "vel/cli.hpp"
#include "vel/cli/style.hpp"
#include "vel/context.hpp"
#include "vel/dispatch.hpp"
#include "vel/platform/std_streams.hpp"
#include "vel/platform/terminal.hpp"
#include "vel/presentation/terminal_text.hpp"
#include "vel/tracing.hpp"

namespace vel {
namespace {

// The status of a process ended by SIGPIPE, as a shell shows it.
constexpr int kBrokenPipe = 128 + SIGPIPE;

bool is_mcp_server_mode(const cli::Commands& command) {
  if (const auto* mcp = std::get_if<commands::mcp::McpCommand>(&command))
    return commands::mcp::is_server_mode(*mcp);
  return false;
}

// Output that could not be written fails the command: a full disk must not
// pass for success. A reader that went away (`vel list | head -1`) gets no
// message: like git and gh, vel then ends by SIGPIPE, which shells do not
// report and scripts see as status 141. The command itself ran to its end
// either way; only its output was lost.
int finish_output(std::ostream& out, std::ostream& err, int status) {
  const auto failure = platform::write_failure(out);
  if (!failure || status != 0) return status;
  if (*failure == EPIPE) return kBrokenPipe;
  err << fmt::format("Error: writing to standard output: {} (os error {})", std::strerror(*failure), *failure)
      << std::endl;
  return 1;
}

int run_command(cli::Cli& cli, std::ostream& out, std::ostream& err, std::istream& in) {
  try {
    init_tracing(cli.verbose, is_mcp_server_mode(cli.command));

    Context ctx(out, err, in);
    ctx.config_path = cli.config;
    ctx.instance = cli.instance;
    ctx.quiet = cli.quiet;
    ctx.dry_run = cli.dry_run;
    commands::dispatch(cli.command, ctx);
    out << std::flush;
    return 0;
  } catch (const velmora::InvariantError& e) {
    out << std::flush;
    err << velmora::format_error_report(e) << std::endl;
    return 101;
  } catch (const velmora::UsageError& e) {
    out << std::flush;
    err << "Error: " << velmora::format_error_report(e) << std::endl;
    return 2;
  } catch (const std::exception& e) {
    out << std::flush;
    err << "Error: " << velmora::format_error_report(e) << std::endl;
    return 1;
  } catch (...) {
    out << std::flush;
    err << "Error: unknown error" << std::endl;
    return 1;
  }
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, std::istream& in) {
  auto parsed = cli::parse(args);
  if (auto* exit = std::get_if<cli::ParseExit>(&parsed)) {
    // Help and usage errors are styled where the terminal shows colour.
    std::string text_out = exit->out, text_err = exit->err;
    if (&out == &std::cout && platform::stdout_color_enabled()) text_out = cli::styled_help(text_out);
    if (&err == &std::cerr && platform::stderr_color_enabled()) {
      text_err = text_err.rfind("error:", 0) == 0 ? cli::styled_error(text_err) : cli::styled_help(text_err);
    }
    out << text_out << std::flush;
    err << text_err << std::flush;
    return finish_output(out, err, exit->status);
  }
  // Everything a command prints may carry tracker text; on a terminal it is
  // shown safely (see terminal_text.hpp).
  presentation::TerminalStream safe_out(out, &out == &std::cout && platform::stdout_is_terminal());
  presentation::TerminalStream safe_err(err, &err == &std::cerr && platform::stderr_is_terminal());
  const int status = run_command(std::get<cli::Cli>(parsed), safe_out.stream(), safe_err.stream(), in);
  safe_out.stream().flush();
  return finish_output(out, safe_err.stream(), status);
}

int main(int argc, char** argv) {
  // A peer closing a connection must fail that request, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::cerr << "Failed building the Runtime: curl_global_init failed" << std::endl;
    return 101;
  }
  int status = 0;
  {
    platform::StdStreams streams;
    std::vector<std::string> args(argv, argv + argc);
    status = run(args, std::cout, std::cerr, std::cin);
  }
  curl_global_cleanup();
  if (status == kBrokenPipe) {
    std::signal(SIGPIPE, SIG_DFL);
    std::raise(SIGPIPE);
  }
  return status;
}

}  // namespace vel

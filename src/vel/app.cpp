#include "vel/app.hpp"

#include <curl/curl.h>

#include <csignal>
#include <iostream>

#include "common/error.hpp"
#include "vel/cli.hpp"
#include "vel/cli/style.hpp"
#include "vel/context.hpp"
#include "vel/dispatch.hpp"
#include "vel/platform/terminal.hpp"
#include "vel/runtime.hpp"
#include "vel/tracing.hpp"

namespace vel {
namespace {

bool is_mcp_server_mode(const cli::Commands& command) {
  if (const auto* mcp = std::get_if<cli::McpCommands>(&command)) return commands::mcp::is_server_mode(*mcp);
  return false;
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
    return exit->status;
  }
  auto& cli = std::get<cli::Cli>(parsed);
  try {
    init_tracing(cli.verbose, is_mcp_server_mode(cli.command));
    runtime::install(cli.quiet, cli.dry_run);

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

int main(int argc, char** argv) {
  // A peer closing a connection must fail that request, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::cerr << "Failed building the Runtime: curl_global_init failed" << std::endl;
    return 101;
  }
  std::vector<std::string> args(argv, argv + argc);
  int status = run(args, std::cout, std::cerr, std::cin);
  curl_global_cleanup();
  return status;
}

}  // namespace vel

#include "vel/commands/open/open.hpp"

#include <fmt/format.h>

#include <ostream>

#include "common/error.hpp"
#include "vel/platform/browser.hpp"
#include "velmora_client/api/path.hpp"
#include "velmora_client/url.hpp"

namespace vel::commands::open {

std::string issue_url(const std::string& base_url, const std::string& issue_id) {
  std::string_view base = base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base_url.empty()) throw velmora::Error("url not set; run 'vel auth login --base-url <url>'");
  // Encoded so that the id stays one path segment of the tracker's URL.
  return fmt::format("{}/issue/{}", base, velmora_client::api::encode_path_segment(issue_id));
}

void spawn_browser(const std::string& url) {
  velmora::with_context(fmt::format("spawn start {}", velmora_client::client::redact_url(url)),
                        [&] { platform::open_url(url); });
}

void run(const OpenArgs& args, Context& ctx) {
  auto active = ctx.load_config();
  const std::string url = issue_url(active.config.url, args.issue_id);
  // The browser gets the URL as configured; the screen never shows a password.
  if (args.browser) spawn_browser(url);
  ctx.out << velmora_client::client::redact_url(url) << "\n";
}

}  // namespace vel::commands::open

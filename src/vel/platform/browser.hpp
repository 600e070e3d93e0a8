#pragma once
// Opening a URL with the system's default handler.

#include <string>

namespace vel::platform {

// Starts the default handler for `url` without a shell and without waiting
// for it: `xdg-open <url>` found on PATH (an argument vector, so nothing in
// the URL is interpreted), or `cmd /C start "" <url>` on Windows. Throws
// velmora::Error with the system's reason when the program cannot be started.
void open_url(const std::string& url);

}  // namespace vel::platform

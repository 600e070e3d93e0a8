#include "vel/platform/browser.hpp"

#include <cstring>
#include <vector>

#include "common/error.hpp"

#ifdef _WIN32
#include <process.h>
#else
#include <spawn.h>
#endif

#ifndef _WIN32
extern char** environ;
#endif

namespace vel::platform {

void open_url(const std::string& url) {
#ifdef _WIN32
  // The empty argument is the window title `start` would otherwise take
  // from a quoted URL.
  const intptr_t started = _spawnlp(_P_NOWAIT, "cmd", "cmd", "/C", "start", "\"\"", url.c_str(), nullptr);
  if (started == -1) {
    const int err = errno;
    throw velmora::os_error(err);
  }
#else
  std::string program = "xdg-open";
  std::string argument = url;
  std::vector<char*> argv{program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  const int err = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (err != 0) {
    throw velmora::os_error(err);
  }
#endif
}

}  // namespace vel::platform

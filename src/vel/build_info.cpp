#include "vel/build_info.hpp"

#include <cstring>

// VEL_REVISION and VEL_BUILD_TIME, generated at build time.
#include "vel/build_stamp.hpp"

namespace vel::build {

// Kept as a NUL-terminated array and read with its run-time length, so a
// test can point a copy of the executable at a local registry by rewriting
// these bytes in place.
extern const char kDefaultUpdateUrl[];
const char kDefaultUpdateUrl[] = VELMORA_CLI_UPDATE_URL;

std::string package_version() {
  return VEL_VERSION;
}

std::string long_version() {
  return VEL_VERSION " (" VEL_REVISION ", built " VEL_BUILD_TIME ")";
}

std::string default_update_url() {
  const volatile char* p = kDefaultUpdateUrl;
  std::string url;
  while (*p != '\0') url += *p++;
  return url;
}

std::string build_train() {
  return "release";
}

}  // namespace vel::build

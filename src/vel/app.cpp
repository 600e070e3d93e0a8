#include "vel/app.hpp"

#include <cstdio>

namespace vel {

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::puts("vel " VEL_VERSION);
  return 0;
}

}  // namespace vel

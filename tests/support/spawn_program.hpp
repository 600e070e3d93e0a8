#pragma once
// Starting a program for a test: the process runner and the terminal session
// prepare the child's file descriptors and signal attributes, this starts it.

#include <spawn.h>
#include <sys/types.h>

#include "support/process_runner.hpp"

namespace velmora::testing {

// Spawns options.argv (argv[0] a path) with exactly options.env, using and
// then destroying `actions` and `attr`. Throws std::runtime_error "cannot
// start {argv[0]}: {reason}" when it cannot start.
pid_t spawn_program(const ProcessOptions& options, posix_spawn_file_actions_t& actions,
                    posix_spawnattr_t& attr);

}  // namespace velmora::testing

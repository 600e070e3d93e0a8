#pragma once
// The two process-wide run flags, written once by `install` before dispatch
// and only read afterwards. Runners prefer `Context::quiet`/`dry_run`, which
// carry the same values and can be set per test.

namespace vel::runtime {

void install(bool quiet, bool dry_run);
bool is_quiet();
bool is_dry_run();

}  // namespace vel::runtime

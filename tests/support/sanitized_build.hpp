#pragma once
// Whether the tests run under a sanitizer, whose allocator and shadow
// memory change what a block takes and whose checks slow everything down.

namespace velmora::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif

}  // namespace velmora::testing

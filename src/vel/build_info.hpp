#pragma once
// Constants fixed when this executable was built.

#include <string>

namespace vel::build {

// The package version, "0.10.0".
std::string package_version();

// The package version with the source revision and the time of that commit
// (SOURCE_DATE_EPOCH when the build sets it), so that building the same
// source gives the same text: "0.10.0 (e1de9e6fcf8b, built 2026-07-05T22:07:04Z)".
std::string long_version();

// The package base URL that self-update and the update check read from
// (the build setting VELMORA_CLI_UPDATE_URL).
std::string default_update_url();

// The release train this build follows: "release" or "latest".
std::string build_train();

}  // namespace vel::build

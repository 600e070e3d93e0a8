#pragma once
// What every issue body prints through: status and dry-run lines (silenced
// by --quiet), pretty JSON (never silenced), and the action envelope of the
// changing subcommands.

#include <string_view>

#include <nlohmann/json.hpp>

#include "vel/context.hpp"

namespace vel::commands::issue {

using Json = nlohmann::ordered_json;

// One line on standard output, unless quiet; the newline is added here.
void status(Context& ctx, std::string_view line);

// The value as JSON with a two-space indent and a final newline.
void print_json(Context& ctx, const Json& value);

// The start of an action envelope: `subject_key` ("issue" or "issues") with
// its value, then "action". The body adds its own keys and passes it to
// `print_envelope`.
Json envelope(std::string_view subject_key, Json subject, std::string_view action);

// Appends "dry_run" (the run flag) and "ok" (true) and prints the envelope.
void print_envelope(Context& ctx, Json envelope);

}  // namespace vel::commands::issue

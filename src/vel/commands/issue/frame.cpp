/*
 * Output helpers shared by the issue bodies. status respects ctx.quiet, JSON always reaches
 * ctx.out, and an envelope is started by envelope and finished by print_envelope, which adds
 * dry_run and ok last.
 */
#include "vel/commands/issue/frame.hpp"

#include <ostream>

#include "vel/presentation/json.hpp"

namespace vel::commands::issue {

void status(Context& ctx, std::string_view line) {
  if (ctx.quiet) return;
  ctx.out << line << '\n';
}

void print_json(Context& ctx, const Json& value) {
  presentation::print_json(ctx.out, value);
}

Json envelope(std::string_view subject_key, Json subject, std::string_view action) {
  Json out = Json::object();
  out[std::string(subject_key)] = std::move(subject);
  out["action"] = action;
  return out;
}

void print_envelope(Context& ctx, Json envelope) {
  envelope["dry_run"] = ctx.dry_run;
  envelope["ok"] = true;
  print_json(ctx, envelope);
}

}  // namespace vel::commands::issue

#pragma once
// `vel search`: a free-text issue search; the words are the whole query.

#include "vel/cli/args.hpp"
#include "vel/context.hpp"

namespace vel::commands::search {

void run(const cli::SearchArgs& args, Context& ctx);

}  // namespace vel::commands::search

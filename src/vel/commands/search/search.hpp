#pragma once
// `vel search`: a free-text issue search; the words are the whole query.

#include "vel/commands/search/args.hpp"
#include "vel/context.hpp"

namespace vel::commands::search {

void run(const SearchArgs& args, Context& ctx);

}  // namespace vel::commands::search

#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace vel {

// The process entry: parses the command line, sets up logging and the run
// flags, dispatches, and maps the outcome to the exit status: 0 success,
// 1 a failed command ("Error: " and the chain of causes on stderr), 2 a usage
// error, 101 a broken invariant.
int main(int argc, char** argv);

// The same over explicit arguments and streams (argv[0] first).
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, std::istream& in);

}  // namespace vel

#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace vel {

// The process entry: parses the command line, sets up logging and the run
// flags, dispatches, and maps the outcome to the exit status: 0 success,
// 1 a failed command ("Error: " and the chain of causes on stderr) or output
// that could not be written, 2 a usage error, 101 a broken invariant. When
// the reader of standard output went away the process ends by SIGPIPE.
int main(int argc, char** argv);

// The same over explicit arguments and streams (argv[0] first); 141 stands
// for the broken pipe. On std::cout and std::cerr at a terminal, control
// characters in the output are shown, not obeyed.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, std::istream& in);

}  // namespace vel

#pragma once

namespace vel {

// The process entry: parses the command line, sets up logging and the run
// flags, dispatches, and maps the outcome to the exit status.
int main(int argc, char** argv);

}  // namespace vel

/*
 * Process entry point; forwards argc and argv to vel::main and returns its result.
 */
#include "vel/app.hpp"

int main(int argc, char** argv) {
  return vel::main(argc, argv);
}

#pragma once
#include <string>
#include <vector>

#include "util/error.hpp"

struct ProgramRun {
  // Empty when the program ran and exited with status 0; otherwise "exit status N",
  // "signal: NAME", or a text naming the program and why it could not be started.
  MaybeError error;
  // Standard output and error output together, in the order written (when captured).
  std::string output;
};

// Runs argv[0] (found through PATH) with the argument vector as given, no shell,
// stdin from /dev/null. With `captureOutput` stdout and stderr go to one pipe whose
// bytes are returned; otherwise both go to /dev/null. Blocks until the program ends.
ProgramRun runProgram(const std::vector<std::string>& argv, bool captureOutput);

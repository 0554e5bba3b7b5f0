// kvat's command line: the global options, the commands, and one run from arguments to exit
// code. Callable in-process so that tests can run it against simulated writers.
#pragma once

#include <cstdio>

namespace kvat {

// Parses argv, runs the command and returns the exit code; results go to out, messages to err.
int run_kvat(int argc, const char *const *argv, FILE *out, FILE *err);

} // namespace kvat

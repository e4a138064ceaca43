// The `update` command line: options, usage text and the run order.
#pragma once

#include <cstdint>

namespace upfw::cli {

// Runs one invocation and returns the process exit status (a result code such as -1).
int run(int argc, char **argv);

void print_usage();

// The progress of a partition's write on a terminal (standard error): one line drawn over itself
// at most ten times a second, cleared when the partition is done. Nothing for a start (0 bytes).
void draw_progress(const char *partition, uint64_t written, uint64_t total, bool done, void *context);

}  // namespace upfw::cli

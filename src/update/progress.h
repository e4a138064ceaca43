// Progress of partition writes, for a front end that wants to show it. Nothing is reported
// unless a reporter is installed: the library's callers see exactly the output they always did.
#pragma once

#include <cstdint>

#include "upfw/update.h"

namespace upfw::update {

// Told as a partition is written: 0 at its start (before its erase), then the bytes written and
// verified so far of its total, under the partition's name; done is true once when the
// partition's write ends after its pages were written. context is the one installed with it.
using Progress = void (*)(const char *partition, uint64_t written, uint64_t total, bool done, void *context);

// Installs the reporter and its context; nullptr (the default) reports nothing.
void set_progress(Progress reporter, void *context = nullptr);

// Reports the request's progress to the installed reporter, if any.
void progress(const update_part &req, uint64_t written, bool done);

}  // namespace upfw::update

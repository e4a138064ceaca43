// One run of the tool at a time on a device.
#pragma once

#include "platform/fd.h"

namespace upfw::platform {

// Takes an exclusive lock (flock) on the device node at path (a fixed path, opened under the
// root) and holds it while the returned descriptor stays open. Every run takes it before it
// reads the boot environment, so that no run saves an environment another run changed since,
// and no two runs write partitions at once. The commands the run starts inherit it: it is
// released when the run and every command it started have ended. While another run holds it,
// says once on standard error that it waits, naming who, and waits. A node that cannot be
// opened locks nothing: the descriptor returned is invalid, and the run goes on as it would
// without the lock.
UniqueFd lock_device(const char *path, const char *who);

// The node every run locks: the boot environment, what every run reads first.
constexpr const char *kRunLock = "/dev/mtd1";

}  // namespace upfw::platform

#include "platform/lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdio>

#include "platform/root.h"

namespace upfw::platform {

UniqueFd lock_device(const char *path, const char *who) {
    // Not closed on exec: the commands the run starts (the erase utility above all) hold the
    // lock with it, so that a run killed while its erase goes on does not let the next run
    // write the partition that erase is about to wipe.
    UniqueFd fd(::open(rooted(path).c_str(), O_RDONLY));
    if (!fd.valid()) return fd;
    int r;
    while ((r = ::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (r != 0 && errno == EWOULDBLOCK) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: waiting for another run to finish with %s\n", who, path);
        while ((r = ::flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
        }
    }
    return fd;
}

}  // namespace upfw::platform

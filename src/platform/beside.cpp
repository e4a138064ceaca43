/*
 * Supports replacing a file atomically. create_beside makes a fresh file in the target's directory
 * and sync_file flushes its data. After the caller's rename, sync_directory_of flushes the
 * directory entry.
 */
#include "platform/beside.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace upfw::platform {

namespace {
constexpr int kTempAttempts = 100;
}  // namespace

UniqueFd create_beside(const std::string &path, std::string *tmp, mode_t mode) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    static unsigned counter = 0;
    // Names differ by the static counter and the nanoseconds. Only EEXIST tries again, so any
    // other open failure returns at once.
    for (int i = 0; i < kTempAttempts; ++i) {
        struct timespec ts;
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        *tmp = dir + "." + base + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + "." +
               std::to_string(ts.tv_nsec);
        UniqueFd fd(::open(tmp->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (fd.valid() || errno != EEXIST) return fd;
    }
    return UniqueFd();
}

int sync_file(int fd) {
    if (::fsync(fd) == 0 || errno == EINVAL || errno == EROFS) return 0;
    return -1;
}

void sync_directory_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    // "a/b" gives "a", "/b" gives "/", and "b" gives ".".
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.valid()) ::fsync(d.get());
}

}  // namespace upfw::platform

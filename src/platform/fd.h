// Move-only owners of file descriptors, stdio streams and directory streams, and exact I/O
// helpers.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <utility>

namespace upfw::platform {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd &operator=(UniqueFd &&o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now; 0, or -1 with errno from close().
    int close() {
        int fd = std::exchange(fd_, -1);
        return fd >= 0 ? ::close(fd) : 0;
    }
    void reset() {
        int saved = errno;
        close();
        errno = saved;
    }

private:
    int fd_ = -1;
};

// Both ends of a pipe.
struct Pipe {
    UniqueFd read_end, write_end;

    // pipe2 with flags (O_CLOEXEC, ...). 0, or -1 with errno.
    int open(int flags) {
        int fds[2];
        if (::pipe2(fds, flags) != 0) return -1;
        read_end = UniqueFd(fds[0]);
        write_end = UniqueFd(fds[1]);
        return 0;
    }
};

// A move-only owner of a handle that Close releases (fclose, closedir); errno survives the
// release at the end of its scope.
template <typename T, int (*Close)(T *)>
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(T *h) : h_(h) {}
    UniqueHandle(UniqueHandle &&o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    UniqueHandle &operator=(UniqueHandle &&o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle &) = delete;
    UniqueHandle &operator=(const UniqueHandle &) = delete;
    ~UniqueHandle() { reset(); }

    T *get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    // Releases now; 0, or what Close returned (-1 or EOF) with errno.
    int close() {
        T *h = std::exchange(h_, nullptr);
        return h ? Close(h) : 0;
    }
    void reset() {
        int saved = errno;
        close();
        errno = saved;
    }

private:
    T *h_ = nullptr;
};

using UniqueFile = UniqueHandle<std::FILE, std::fclose>;
using UniqueDir = UniqueHandle<DIR, ::closedir>;

// The bytes read_full read from one descriptor (the update image), for the simulated device's
// count of what an update reads; -1 tallies none.
struct ReadTally {
    int fd = -1;
    uint64_t bytes = 0;
};
inline ReadTally g_read_tally;

// Reads until count bytes or end of file; retries EINTR. Bytes read, or -1 with errno.
inline ssize_t read_full(int fd, void *buf, size_t count, int64_t offset = -1) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = offset < 0 ? ::read(fd, static_cast<char *>(buf) + done, count - done)
                               : ::pread(fd, static_cast<char *>(buf) + done, count - done,
                                         static_cast<off_t>(offset + static_cast<int64_t>(done)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    if (fd == g_read_tally.fd) g_read_tally.bytes += done;
    return static_cast<ssize_t>(done);
}

// Writes all bytes; retries EINTR and short writes. Bytes written, or -1 with errno.
inline ssize_t write_full(int fd, const void *buf, size_t count, int64_t offset = -1) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = offset < 0 ? ::write(fd, static_cast<const char *>(buf) + done, count - done)
                               : ::pwrite(fd, static_cast<const char *>(buf) + done, count - done,
                                          static_cast<off_t>(offset + static_cast<int64_t>(done)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace upfw::platform

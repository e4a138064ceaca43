/*
 * MtdDevice holds one backend, picked by the file type at open, and forwards each operation to it.
 * Two helpers give the answers for a device with no backend and for changes refused in a rehearsed
 * job.
 */
#include "platform/mtd.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/mtd_backend.h"
#include "util/outcome.h"

namespace upfw::platform {

namespace {

// What an operation on a device that is not open answers, as the kernel answers it for a
// closed descriptor.
int not_open() {
    errno = EBADF;
    return -1;
}

// A rehearsed job changes no flash, whatever path reaches here: the operations that would
// are refused before the device behind is asked.
bool refuse_rehearsed() {
    if (!util::rehearsing()) return false;
    errno = EROFS;
    return true;
}

}  // namespace

MtdDevice::MtdDevice() = default;
MtdDevice::~MtdDevice() { close(); }
MtdDevice::MtdDevice(MtdDevice &&) noexcept = default;
MtdDevice &MtdDevice::operator=(MtdDevice &&) noexcept = default;

bool MtdDevice::open(const std::string &path, int flags) {
    // Reopening first closes any previous backend, so a failed open leaves the device closed
    // rather than still on the old file.
    close();
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
    if (!fd.valid()) return false;
    struct stat st;
    // If fstat fails, fd closes as it leaves scope, and its reset keeps the errno from fstat.
    if (::fstat(fd.get(), &st) != 0) return false;
    if (S_ISREG(st.st_mode)) {
        backend_ = open_emulated_mtd(path, flags, std::move(fd), st);
    } else if (S_ISCHR(st.st_mode)) {
        backend_ = open_kernel_mtd(std::move(fd));
    } else {
        // Any other file type, such as a directory, block device or pipe, gets no backend, so open
        // returns false with ENODEV.
        errno = ENODEV;
    }
    return backend_ != nullptr;
}

int MtdDevice::close() {
    if (!backend_) return 0;
    // The backend is dropped even when its close fails, so a second close returns 0.
    const int r = backend_->close();
    backend_.reset();
    return r;
}

bool MtdDevice::emulated() const { return backend_ && backend_->emulated(); }

int MtdDevice::info(MtdInfo *out) const { return backend_ ? backend_->info(out) : not_open(); }

int MtdDevice::erase(uint64_t start, uint64_t length) {
    // The rehearsal check comes before the open check, so in a rehearsal an unopened device
    // answers EROFS, not EBADF.
    if (refuse_rehearsed()) return -1;
    return backend_ ? backend_->erase(start, length) : not_open();
}

// lock and unlock are forwarded even in a rehearsal; they are not refused.
int MtdDevice::lock(uint64_t start, uint64_t length) {
    return backend_ ? backend_->lock(start, length) : not_open();
}

int MtdDevice::unlock(uint64_t start, uint64_t length) {
    return backend_ ? backend_->unlock(start, length) : not_open();
}

int MtdDevice::block_is_bad(uint64_t offset) { return backend_ ? backend_->block_is_bad(offset) : not_open(); }

int MtdDevice::mark_bad(uint64_t offset) {
    if (refuse_rehearsed()) return -1;
    return backend_ ? backend_->mark_bad(offset) : not_open();
}

ssize_t MtdDevice::read(void *buf, size_t count) { return backend_ ? backend_->read(buf, count) : not_open(); }

ssize_t MtdDevice::write(const void *buf, size_t count) {
    if (refuse_rehearsed()) return -1;
    return backend_ ? backend_->write(buf, count) : not_open();
}

ssize_t MtdDevice::pread(void *buf, size_t count, uint64_t offset) {
    return backend_ ? backend_->pread(buf, count, offset) : not_open();
}

ssize_t MtdDevice::pwrite(const void *buf, size_t count, uint64_t offset) {
    if (refuse_rehearsed()) return -1;
    return backend_ ? backend_->pwrite(buf, count, offset) : not_open();
}

int64_t MtdDevice::seek(int64_t offset, int whence) { return backend_ ? backend_->seek(offset, whence) : not_open(); }

}  // namespace upfw::platform

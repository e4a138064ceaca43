// The kernel's MTD character device, driven with its ioctls.
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/mtd_backend.h"

namespace upfw::platform {

namespace {

// MEMERASE, MEMLOCK and MEMUNLOCK take a 32-bit start and length.
int range_ioctl(int fd, unsigned long request, uint64_t start, uint64_t length) {
    // Checked before narrowing, so a value of 2^32 or more fails with EINVAL instead of wrapping:
    // a start of 0x100000000 would otherwise become 0 and act on the first block.
    if (start > UINT32_MAX || length > UINT32_MAX) {
        errno = EINVAL;
        return -1;
    }
    erase_info_user ei{static_cast<uint32_t>(start), static_cast<uint32_t>(length)};
    return ::ioctl(fd, request, &ei);
}

// Every operation forwards to the owned descriptor. emulated() reports false for this backend.
class KernelMtd final : public MtdBackend {
public:
    explicit KernelMtd(UniqueFd fd) : fd_(std::move(fd)) {}

    bool emulated() const override { return false; }

    int close() override { return fd_.close(); }

    int info(MtdInfo *out) const override {
        mtd_info_user mi;
        // Zeroed before the ioctl. On failure, -1 is returned with the ioctl's errno, and out is
        // left untouched.
        std::memset(&mi, 0, sizeof mi);
        if (::ioctl(fd_.get(), MEMGETINFO, &mi) != 0) return -1;
        out->type = mi.type;
        out->flags = mi.flags;
        out->size = mi.size;
        out->erasesize = mi.erasesize;
        out->writesize = mi.writesize;
        out->oobsize = mi.oobsize;
        return 0;
    }

    int erase(uint64_t start, uint64_t length) override { return range_ioctl(fd_.get(), MEMERASE, start, length); }
    int lock(uint64_t start, uint64_t length) override { return range_ioctl(fd_.get(), MEMLOCK, start, length); }
    int unlock(uint64_t start, uint64_t length) override { return range_ioctl(fd_.get(), MEMUNLOCK, start, length); }

    int block_is_bad(uint64_t offset) override {
        loff_t off = static_cast<loff_t>(offset);
        int r = ::ioctl(fd_.get(), MEMGETBADBLOCK, &off);
        // MEMGETBADBLOCK returns a positive value for a bad block. That is folded to 1, a good
        // block gives 0, and a failure gives -1 with errno set.
        return r < 0 ? -1 : (r > 0 ? 1 : 0);
    }

    int mark_bad(uint64_t offset) override {
        loff_t off = static_cast<loff_t>(offset);
        return ::ioctl(fd_.get(), MEMSETBADBLOCK, &off) < 0 ? -1 : 0;
    }

    ssize_t read(void *buf, size_t count) override {
        // Retries only when a signal interrupts the call before any transfer. A short count is
        // returned as it is, so callers that need every byte must loop.
        for (;;) {
            ssize_t n = ::read(fd_.get(), buf, count);
            if (n >= 0 || errno != EINTR) return n;
        }
    }

    ssize_t write(const void *buf, size_t count) override {
        for (;;) {
            ssize_t n = ::write(fd_.get(), buf, count);
            if (n >= 0 || errno != EINTR) return n;
        }
    }

    ssize_t pread(void *buf, size_t count, uint64_t offset) override {
        for (;;) {
            // Reads at an explicit offset and leaves the position used by read, write and seek
            // where it was.
            ssize_t n = ::pread(fd_.get(), buf, count, static_cast<off_t>(offset));
            if (n >= 0 || errno != EINTR) return n;
        }
    }

    ssize_t pwrite(const void *buf, size_t count, uint64_t offset) override {
        for (;;) {
            ssize_t n = ::pwrite(fd_.get(), buf, count, static_cast<off_t>(offset));
            if (n >= 0 || errno != EINTR) return n;
        }
    }

    // The kernel refuses a position outside [0, size] itself.
    int64_t seek(int64_t offset, int whence) override {
        return ::lseek(fd_.get(), static_cast<off_t>(offset), whence);
    }

private:
    UniqueFd fd_;
};

}  // namespace

// Ownership of the descriptor moves into the backend; close() goes through it.
std::unique_ptr<MtdBackend> open_kernel_mtd(UniqueFd fd) { return std::make_unique<KernelMtd>(std::move(fd)); }

}  // namespace upfw::platform

// What stands behind an open MtdDevice: the kernel's MTD character device, or emulated flash in a
// regular file. Private to the platform layer. Each method keeps the contract of its namesake on
// MtdDevice (platform/mtd.h), which also refuses every change of flash in a rehearsed job before
// a backend is asked.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/fd.h"
#include "platform/mtd.h"

namespace upfw::platform {

class MtdBackend {
public:
    virtual ~MtdBackend() = default;

    virtual bool emulated() const = 0;
    virtual int close() = 0;
    virtual int info(MtdInfo *out) const = 0;
    virtual int erase(uint64_t start, uint64_t length) = 0;
    virtual int lock(uint64_t start, uint64_t length) = 0;
    virtual int unlock(uint64_t start, uint64_t length) = 0;
    virtual int block_is_bad(uint64_t offset) = 0;
    virtual int mark_bad(uint64_t offset) = 0;
    virtual ssize_t read(void *buf, size_t count) = 0;
    virtual ssize_t write(const void *buf, size_t count) = 0;
    virtual ssize_t pread(void *buf, size_t count, uint64_t offset) = 0;
    virtual ssize_t pwrite(const void *buf, size_t count, uint64_t offset) = 0;
    virtual int64_t seek(int64_t offset, int whence) = 0;
};

// The kernel's character device, open as fd.
std::unique_ptr<MtdBackend> open_kernel_mtd(UniqueFd fd);

// Emulated flash: the regular file at path, open as fd with flags (st is its fstat), described
// by "<path>.mtd". Null with errno, as MtdDevice::open fails.
std::unique_ptr<MtdBackend> open_emulated_mtd(const std::string &path, int flags, UniqueFd fd,
                                              const struct stat &st);

}  // namespace upfw::platform

// NAND partition writer: erase the partition, then write page by page, reading every page
// back; a block that does not read back as written is marked bad and its data go again into
// the next good block. The record is stored only after the whole component is verified.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "env/crc32.h"
#include "image/crypto.h"
#include "image/image.h"
#include "platform/command.h"
#include "platform/fd.h"
#include "platform/mtd.h"
#include "platform/root.h"
#include "update/progress.h"
#include "update/writer.h"
#include "upfw/env.h"
#include "util/outcome.h"

namespace upfw::update {

namespace {

using platform::MtdDevice;

constexpr uint32_t kMaxPage = 2048;
constexpr unsigned kBlockAlign = 1;
constexpr const char *kEraseUtility = "/usr/sbin/flash_eraseall";
constexpr const char *kStoreFailed = "set_env_partition faild!\n";

struct Geometry {
    uint32_t oob, page;
};
constexpr Geometry kAccepted[] = {{16, 512}, {8, 256}, {64, 2048}, {60, 2048}, {32, 2048}};

bool accepted(const platform::MtdInfo &info) {
    for (const Geometry &g : kAccepted)
        if (g.oob == info.oobsize && g.page == info.writesize) return info.erasesize % info.writesize == 0;
    return false;
}

void too_big(const update_part &req, const platform::MtdInfo &info) {
    std::fprintf(stderr, "Image %d bytes, NAND page %d bytes, OOB area %u bytes, device size %u bytes\n",
                 static_cast<int>(req.size), static_cast<int>(info.writesize), info.oobsize, info.size);
    errno = ENOSPC;
    std::perror("Input file does not fit into device");
    util::note_reason(util::reason::kDoesNotFit, device_of(req) + " has too few good blocks for the component");
}

// Whether a read of the component gave the want bytes asked for; says what went wrong when not.
bool input_read(ssize_t n, size_t want) {
    if (n == 0 && want != 0) {
        util::note_reason(util::reason::kImageUnreadable, "the image ends before a component");
        std::fprintf(stderr, "read file return 0 size!\n");
        return false;
    }
    if (n != static_cast<ssize_t>(want)) {
        if (n > 0) errno = ENODATA;
        util::note_reason(util::reason::kImageUnreadable, std::string("a component cannot be read from the image: ") + std::strerror(errno));
        std::perror("File I/O error on input file");
        return false;
    }
    return true;
}

void partial_write() { std::fprintf(stderr, "Data was only partially written due to error\n"); }

// Writes the component; false on a failure (already reported). remaining tells what is left.
bool write_pages(MtdDevice &mtd, const platform::MtdInfo &info, const Component &comp, const update_part &req,
                 unsigned char *page, int64_t &remaining, uint32_t &crc, crypto::Sha256 *sha) {
    const uint64_t P = info.writesize, E = info.erasesize, end = info.size;
    unsigned char back[kMaxPage];
    uint64_t wpos = 0, ipos = req.offset;
    uint64_t block = UINT64_MAX;
    uint32_t crc_at_block = crc;  // the CRC before the current block's data, for a rewrite
    crypto::Sha256 sha_at_block;  // the same for the digest, when one is kept
    if (sha) sha_at_block = *sha;
    while (remaining != 0 && wpos < end) {
        while ((wpos & ~(E - 1)) != block) {
            block = wpos & ~(E - 1);
            crc_at_block = crc;
            if (sha) sha_at_block = *sha;
            int bad = mtd.block_is_bad(block);
            if (bad < 0) {
                std::perror("ioctl(MEMGETBADBLOCK)");
                return false;
            }
            if (bad) {
                std::fprintf(stderr, "Bad block at %x, %u block(s) from %x will be skipped\n",
                             static_cast<unsigned>(block), kBlockAlign, static_cast<unsigned>(block));
                wpos = block + E;
                if (wpos >= end) return true;  // no room left: a partial write
            }
        }
        size_t L = P;
        if (req.pad && remaining < static_cast<int64_t>(P)) {
            L = static_cast<size_t>(remaining);
            std::memset(page + L, 0xFF, P - L);
        }
        // A whole page is written from where the component's bytes already are; a padded last
        // page, or bytes that cannot be had so, from the page buffer.
        const unsigned char *src = L == P ? comp.view(L, ipos - req.offset) : nullptr;
        if (!src) {
            if (!input_read(comp.read(page, L, ipos - req.offset), L)) return false;
            src = page;
        }
        if (mtd.pwrite(src, P, wpos) != static_cast<ssize_t>(P)) {
            util::note_reason(util::reason::kWriteFailed, std::string("writing ") + device_of(req) + " failed: " + std::strerror(errno));
            std::perror("pwrite");
            return false;
        }
        if (mtd.pread(back, P, wpos) != static_cast<ssize_t>(P)) {
            util::note_reason(util::reason::kVerifyFailed, std::string("reading ") + device_of(req) + " back failed: " + std::strerror(errno));
            std::perror("pread");
            return false;
        }
        if (std::memcmp(src, back, L) == 0) {
            crc = env::crc32_update(crc, src, L);
            if (sha) sha->update(src, L);
            remaining -= static_cast<int64_t>(L);
            wpos += P;
            ipos += P;
            progress(req, req.size - static_cast<uint64_t>(remaining), false);
            continue;
        }
        // Give the block up: mark it, and write its data again from the next good block.
        if (mtd.mark_bad(block) != 0) {
            util::note_reason(util::reason::kWriteFailed, std::string("marking a bad block of ") + device_of(req) + " failed: " + std::strerror(errno));
            std::perror("ioctl(MEMSETBADBLOCK)");
            return false;
        }
        const uint64_t done = wpos - block;
        ipos -= done;
        remaining += static_cast<int64_t>(done);
        crc = crc_at_block;
        if (sha) *sha = sha_at_block;
        wpos = block + E;
    }
    return true;
}

// The NAND writer. Nothing on flash changes before run() erases the partition.
class NandWrite : public PartitionWrite {
public:
    explicit NandWrite(const update_part &req) : PartitionWrite(req), node_(platform::rooted(device_of(req).c_str())) {}

    bool open() override {
        if (!mtd_.open(node_, O_RDWR)) {
            util::note_reason(util::reason::kFlashUnavailable, device_of(req_) + " cannot be opened: " + std::strerror(errno));
            std::perror("open flash");
            return false;
        }
        if (mtd_.info(&info_) != 0) {
            util::note_reason(util::reason::kFlashUnavailable, device_of(req_) + " gives no geometry: " + std::strerror(errno));
            std::perror("MEMGETINFO");
            return false;
        }
        if (!accepted(info_)) {
            util::note_reason(util::reason::kFlashUnavailable, device_of(req_) + " is not a NAND flash the writer knows");
            std::fprintf(stderr, "Unknown flash (not normal NAND)\n");
            return false;
        }
        return true;
    }

    bool check() override {
        if (fits()) return true;
        if (req_.size != 0) partial_write();
        return false;
    }

    bool load(int image, const Expected &want) override {
        comp_ = std::make_unique<Component>(image, req_.offset, req_.size);
        ssize_t got = 0;
        if (!comp_->load(&got)) {
            if (got == static_cast<ssize_t>(req_.size)) {
                util::note_reason(util::reason::kNoMemory, "no memory for the component for " + device_of(req_));
                std::fprintf(stderr, "Error: no memory for the component\n");
            } else {
                input_read(got, req_.size);
            }
        } else if (comp_->matches(device_of(req_), want)) {
            return true;
        }
        if (req_.size != 0) partial_write();
        return false;
    }

    int run(int image, const Expected &want) override {
        if (!ptr_to_globals) ptr_to_globals = xzalloc(kMaxPage);
        if (!ptr_to_globals) {
            util::note_reason(util::reason::kNoMemory, "no memory for the page buffer");
            std::fprintf(stderr, "Cannot allocate the page buffer\n");
            return -1;
        }
        auto *page = static_cast<unsigned char *>(ptr_to_globals);
        std::memset(page, 0, kMaxPage);

        if (!comp_) {
            if (single_copy(req_) && !load(image, want)) return -1;
            if (!comp_) comp_ = std::make_unique<Component>(image, req_.offset, req_.size);
        }
        int64_t remaining = req_.size;
        uint32_t crc = 0;
        crypto::Sha256 sha;
        bool ok = false;
        if (mark_before_erase(req_, mtd_, info_, kStoreFailed) != 0) {
        } else if (platform::run_command({kEraseUtility, node_}) != 0) {
            util::note_reason(util::reason::kEraseFailed, "erasing " + device_of(req_) + " failed");
            std::fprintf(stderr, "Fail on erase mtd device!\n");
        } else {
            ok = write_pages(mtd_, info_, *comp_, req_, page, remaining, crc, want.has_sha256 ? &sha : nullptr);
            progress(req_, req_.size - static_cast<uint64_t>(remaining > 0 ? remaining : 0), true);
        }
        mtd_.close();
        if (ok && remaining > 0) util::note_reason(util::reason::kWriteFailed, device_of(req_) + " ran out of good blocks");
        if (remaining > 0) partial_write();
        if (!ok || remaining > 0) return -1;

        std::printf("image_length = 0x%08x\n", req_.size);
        std::printf("image_crc = 0x%08x\n", crc);
        // What was written and read back must be what the header describes, or the image file
        // changed since it was verified: the record stays marked incomplete.
        if (!written_matches(req_, crc, &sha, want)) return -1;
        return store_record(req_, kStoreFailed);
    }

private:
    // Page alignment, then the fit, judged before anything is erased: with a padded last page
    // counted, and against the good blocks only, so that a component that cannot fit never costs
    // the partition its contents.
    bool fits() {
        const uint64_t P = info_.writesize, E = info_.erasesize;
        if (!req_.pad && req_.size % P != 0) {
            util::note_reason(util::reason::kMisaligned, "the component for " + device_of(req_) + " is not page aligned");
            std::fprintf(stderr, "Input file is not page aligned\n");
            return false;
        }
        const uint64_t pages = req_.pad ? (req_.size + P - 1) / P : req_.size / P;
        uint64_t good = 0;
        for (uint64_t b = 0; b < info_.size; b += E) {
            int bad = mtd_.block_is_bad(b);
            if (bad < 0) {
                util::note_reason(util::reason::kFlashUnavailable, device_of(req_) + " gives no bad-block state: " + std::strerror(errno));
                std::perror("ioctl(MEMGETBADBLOCK)");
                return false;
            }
            if (!bad) good += E;
        }
        if (pages * P > info_.size || pages * P > good) {
            too_big(req_, info_);
            return false;
        }
        return true;
    }

    std::string node_;
};

}  // namespace

std::unique_ptr<PartitionWrite> nand_partition_write(const update_part &req) { return std::make_unique<NandWrite>(req); }

int nand_write(const char *image_path, const update_part *req) {
    if (!req || !image_path) return -1;
    NandWrite w(*req);
    if (!w.open()) return -1;
    const image::Image image = image::Image::open(image_path);
    Expected want;
    if (!image.valid()) {
        errno = image.open_error();
        std::perror("open input file");
    } else if (expectation(image, *req, &want)) {
        return w.check() ? w.run(image.fd(), want) : -1;
    }
    if (req->size != 0) partial_write();
    return -1;
}

}  // namespace upfw::update

extern "C" {

void *ptr_to_globals = nullptr;

UPFW_API void *xzalloc(size_t size) { return std::calloc(1, size ? size : 1); }

UPFW_API int nand_flash_write_file(const char *image_path, const update_part *req) {
    return upfw::update::nand_write(image_path, req);
}

}  // extern "C"

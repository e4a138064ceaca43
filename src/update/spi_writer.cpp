// SPI flash partition writer: erase the blocks the component needs, write it in chunks from
// the start of the partition, read the whole range back and compare, then store the record.
// The component is a boot loader, which the SoC starts whatever the records say: it is held in
// memory and checked there before the first erase, and written and compared from that copy.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "env/crc32.h"
#include "image/crypto.h"
#include "image/image.h"
#include "platform/fd.h"
#include "platform/mtd.h"
#include "platform/root.h"
#include "update/progress.h"
#include "update/writer.h"
#include "upfw/env.h"
#include "util/outcome.h"

namespace upfw::update {

namespace {

// The SPI flash is written, and read back to be compared, in pieces of this size.
constexpr uint32_t kSpiWriteUnit = 10240;
constexpr const char *kStoreFailed = "flprog_set_part_table faild!\n";

void partial_write() {
    std::fflush(stdout);
    std::fprintf(stderr, "Data was only partially written due to error\n");
}

class SpiWrite : public PartitionWrite {
    // A failed write of the component: n is what the write (or the seek before it) gave.
    void write_error(ssize_t n) {
        util::note_reason(util::reason::kWriteFailed, "writing " + device_of(req_) + " failed");
        std::printf("Write image count error, reault = [0x%x] ! \n", static_cast<unsigned>(n));
    }
    // The device's position back to the partition's start; false after the write failure's line.
    bool rewind() {
        const int64_t at = mtd_.seek(0, SEEK_SET);
        if (at != 0) write_error(static_cast<ssize_t>(at));
        return at == 0;
    }

public:
    explicit SpiWrite(const update_part &req) : PartitionWrite(req) {}

    bool open() override {
        if (!mtd_.open(platform::rooted(device_of(req_).c_str()), O_RDWR | O_SYNC) || mtd_.info(&info_) != 0) {
            std::fflush(stdout);
            util::note_reason(util::reason::kFlashUnavailable, device_of(req_) + " is not an MTD flash that can be opened");
            std::fprintf(stderr, "This doesn't seem to be a valid MTD flash device! \n");
            return false;
        }
        return true;
    }

    bool check() override {
        if (req_.size <= info_.size) return true;
        util::note_reason(util::reason::kDoesNotFit, "the component is larger than " + device_of(req_));
        std::printf("The image length > mtd size ! \n");
        return false;
    }

    bool load(int image, const Expected &want) override {
        comp_ = std::make_unique<Component>(image, req_.offset, req_.size);
        ssize_t got = 0;
        if (!comp_->load(&got)) {
            if (got == static_cast<ssize_t>(req_.size)) {
                util::note_reason(util::reason::kNoMemory, "no memory for the component for " + device_of(req_));
                std::fflush(stdout);
                std::fprintf(stderr, "Error: no memory for the component\n");
            } else {
                util::note_reason(util::reason::kImageUnreadable, "a component cannot be read from the image");
                std::printf("Read image count error, result = [0x%x] ! \n", static_cast<unsigned>(got));
            }
            partial_write();
            return false;
        }
        return comp_->matches(device_of(req_), want);
    }

    int run(int image, const Expected &want) override {
        if (!comp_ && !load(image, want)) return -1;
        const Component &comp = *comp_;
        if (mark_before_erase(req_, mtd_, info_, kStoreFailed) != 0) return -1;
        const uint64_t E = info_.erasesize;
        const uint64_t length = (E + req_.size - 1) / E * E;
        if (mtd_.erase(0, length) != 0) {
            util::note_reason(util::reason::kEraseFailed, "erasing " + device_of(req_) + " failed");
            std::printf("Fail erasing blocks from 0x%.8x-0x%.8x on %s \n", 0u, static_cast<unsigned>(length),
                        device_of(req_).c_str());
            return -1;
        }
        std::vector<unsigned char> data(kSpiWriteUnit), back(kSpiWriteUnit);
        // One pass over the component from the start of the partition, a chunk at a time: each
        // chunk read from the component into data and handed to step with its length and
        // position. The bytes whose step succeeded.
        const auto pass = [&](auto step) {
            if (!rewind()) return 0u;
            uint32_t done = 0;
            while (done != req_.size) {
                const uint32_t len = std::min(req_.size - done, kSpiWriteUnit);
                comp.read(data.data(), len, done);
                if (!step(len, done)) break;
                done += len;
            }
            return done;
        };
        uint32_t crc = 0;  // of the bytes read back from the flash
        crypto::Sha256 sha;
        const bool written = pass([&](uint32_t len, uint32_t) {
            const ssize_t n = mtd_.write(data.data(), len);
            if (n != static_cast<ssize_t>(len)) write_error(n);
            return n == static_cast<ssize_t>(len);
        }) == req_.size;
        uint32_t verified = 0;
        if (written) {
            verified = pass([&](uint32_t len, uint32_t pos) {
                const ssize_t n = mtd_.read(back.data(), len);
                if (n != static_cast<ssize_t>(len)) {
                    util::note_reason(util::reason::kVerifyFailed, "reading " + device_of(req_) + " back failed");
                    std::printf(" Verify that flash, write image count error, result = [0x%x] ! \n",
                                static_cast<unsigned>(n));
                    return false;
                }
                if (!std::equal(data.begin(), data.begin() + len, back.begin())) {
                    util::note_reason(util::reason::kVerifyFailed, device_of(req_) + " does not read back as written");
                    std::printf("File does not seem to match flash data. \n");
                    return false;
                }
                crc = env::crc32_update(crc, back.data(), len);
                if (want.has_sha256) sha.update(back.data(), len);
                progress(req_, pos + len, false);
                return true;
            });
            progress(req_, verified, true);
        }
        const uint32_t remaining = req_.size - verified;
        mtd_.close();
        if (remaining != 0) {
            partial_write();
            return -1;
        }
        // The flash must hold what the header describes.
        if (!written_matches(req_, crc, &sha, want)) return -1;
        return store_record(req_, kStoreFailed);
    }
};

}  // namespace

std::unique_ptr<PartitionWrite> spi_partition_write(const update_part &req) { return std::make_unique<SpiWrite>(req); }

int spi_write(const char *image_path, const update_part *req) {
    if (!req || !image_path) return -1;
    SpiWrite w(*req);
    if (!w.open()) return -1;
    const image::Image image = image::Image::open(image_path);
    if (!image.valid()) {
        std::fflush(stdout);
        std::fprintf(stderr, "Open image failed ! \n");
        return -1;
    }
    Expected want;
    if (!w.check() || !expectation(image, *req, &want)) return -1;
    return w.run(image.fd(), want);
}

}  // namespace upfw::update

extern "C" UPFW_API int spi_flash_write_file(const char *image_path, const update_part *req) {
    return upfw::update::spi_write(image_path, req);
}

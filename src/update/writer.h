// What the two flash writers share, and their forms for the update, which opens the image once,
// checks every partition before anything is erased, and hands the writers the CRC-32 of the
// header it verified and the digest that the image's signature vouches for.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/mtd.h"
#include "ptb/ptb.h"
#include "upfw/update.h"

namespace upfw::crypto {
class Sha256;
}

namespace upfw::image {
struct SignedDigests;
class Image;
}

namespace upfw::update {

// What the written bytes must be: the CRC-32 of their header entry and, for an image that was
// authenticated, the SHA-256 that its signature vouches for.
struct Expected {
    uint32_t crc32 = 0;
    bool has_sha256 = false;
    unsigned char sha256[32] = {};
};

// A component's bytes as a writer takes them. An A/B slot's component is read from the open
// image as it is written: what was written is read back and checked before the slot is recorded
// or booted. A single-copy partition's component (boot loader, base parameters, logo, which the
// SoC and the boot loader use whatever the records say) is loaded whole into memory and checked
// there before its partition is first erased, and written and compared from that copy; such a
// partition is small, and its size bounds the memory held.
class Component {
public:
    Component(int image, uint32_t offset, uint32_t size) : image_(image), offset_(offset), size_(size) {}

    // Loads the bytes from the image. false when they cannot all be read: *got is the count
    // that was (-1 for a read error, errno set); or, with *got equal to the size, when memory is
    // short.
    bool load(ssize_t *got);
    bool loaded() const { return loaded_; }
    // Whether the loaded bytes are what want describes; false after a line naming the device
    // dev, which has not been erased.
    bool matches(const std::string &dev, const Expected &want) const;
    // Copies len bytes from pos of the component: from memory once loaded, else read from the
    // image. The count (short at the end of the image), or -1 with errno: as one positioned read
    // of those bytes would give, though the image is read a window at a time.
    ssize_t read(void *buf, size_t len, uint64_t pos) const;
    // The len bytes at pos of the component where they can be had whole without a copy (in
    // memory once loaded, else in the window, read ahead as read() does); nullptr when they
    // cannot, and read() tells why. Valid until the next view() or read().
    const unsigned char *view(size_t len, uint64_t pos) const;

    // The bytes of the image read ahead at once while a component is not held in memory: one
    // read instead of one a page, memory constant whatever the component's size.
    static constexpr size_t kWindow = 256 * 1024;

private:
    int image_;
    uint32_t offset_, size_;
    std::unique_ptr<unsigned char[]> bytes_;
    bool loaded_ = false;
    // The window: component bytes [window_at_, window_at_ + window_len_) as read.
    mutable std::unique_ptr<unsigned char[]> window_;
    mutable uint64_t window_at_ = 0;
    mutable size_t window_len_ = 0;
};

// Whether the request's partition is a single copy: anything but the A/B slots ker1, ker2, fs1
// and fs2 (a request naming no partition counts as none).
bool single_copy(const update_part &req);

// One component's write into its partition. open() and check() make every refusal that needs
// nothing erased; run() then loads and checks a single-copy component, marks the partition's
// record incomplete (unless it is already), erases, writes, reads back, checks what was written
// and stores the record.
class PartitionWrite {
public:
    virtual ~PartitionWrite() = default;
    // Opens the request's device and reads its geometry. false after the writer's message.
    virtual bool open() = 0;
    // The request against the open device: alignment, size, room. false after the writer's
    // messages; nothing has been written.
    virtual bool check() = 0;
    // Loads a single-copy component from the open image into memory and checks it against
    // want, as run() does first when it was not loaded before. false after the writer's
    // messages; nothing has been written.
    virtual bool load(int image, const Expected &want) = 0;
    // Writes the component from the open image, whose bytes must be what want describes. 0, or
    // -1 after the writer's messages.
    virtual int run(int image, const Expected &want) = 0;

    const update_part &request() const { return req_; }
    platform::MtdDevice &device() { return mtd_; }
    const platform::MtdInfo &geometry() const { return info_; }

protected:
    explicit PartitionWrite(const update_part &req) : req_(req) {}
    update_part req_;
    platform::MtdDevice mtd_;
    platform::MtdInfo info_;
    std::unique_ptr<Component> comp_;  // the component, once load() or run() took it
};

// The NAND writer and the SPI flash writer for req.
std::unique_ptr<PartitionWrite> nand_partition_write(const update_part &req);
std::unique_ptr<PartitionWrite> spi_partition_write(const update_part &req);

// The exported writers' whole call: the image opened at image_path, what the component must be
// read from the image's header (and on a device that trusts keys its signature), then the write.
int nand_write(const char *image_path, const update_part *req);
int spi_write(const char *image_path, const update_part *req);

// The request's device node as it is opened (under the root) and as messages show it.
std::string device_of(const update_part &req);

// What the component of header entry index must be: its CRC-32, and the digest the signature
// vouches for when the image was authenticated.
Expected expected_of(uint32_t crc32, const image::SignedDigests &digests, int index);

// What the component must be: the CRC-32 of the entry of the opened image's header with the request's offset and size, and, on a device that trusts keys, the digest of
// that entry in the image's signature, which must verify. An empty component needs no entry:
// the CRC of no data is 0. False, after a message, when no entry describes the component or
// the image is not trusted.
bool expectation(const image::Image &image, const update_part &req, Expected *out);

// False, after a message, when the written bytes (their CRC-32, and their SHA-256 in sha when
// a digest is expected) are not the ones expected. sha is consumed.
bool written_matches(const update_part &req, uint32_t crc, crypto::Sha256 *sha, const Expected &want);

// Marks the request's partition record incomplete before its partition is erased (one save,
// unless it is marked already), keeping what identifies a single copy's contents. A request
// naming no partition has no record to mark. fail_text is the writer's message for a failed
// store. 0 or -1.
int mark_before_erase(const update_part &req, platform::MtdDevice &mtd, const platform::MtdInfo &info,
                      const char *fail_text);

// Stores the written partition's record (size, version, date of the request) once the
// partition is written and verified, always under the partition's own name. fail_text is
// the writer's message for a failed store. 0 or -1.
int store_record(const update_part &req, const char *fail_text);

// The index of the request's partition name, or -1 when it names none.
int partition_of(const update_part &req);

}  // namespace upfw::update

// Update images inside the library: the header reader and helpers shared by its users.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "upfw/image.h"

namespace upfw::crypto {
class Sha256;
}

namespace upfw::image {

struct SignedDigests;

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the header is read as little-endian words");

constexpr uint32_t kHeaderSize = UPFW_HEADER_SIZE;
constexpr int kEntries = UPFW_ENTRY_COUNT;
// The piece an image is read in to be checked, copied or built: larger reads than the 1024
// bytes a minimal device needs change nothing but the speed.
constexpr size_t kChunk = 64 * 1024;

// Header entries by what they hold.
enum Entry : int { kBld = 0, kKer = 1, kFs = 2, kCmd = 3, kParam = 4, kJpg = 5, kBld2 = 6, kTool = 7 };

// An update image opened once: the descriptor every read of it goes to, its size and its header
// as read when it was opened. Opening prints nothing; each reader tells a failure in its own
// words from what was found then (require_header, tell_unread_header). A header that could not
// be read is all zero.
class Image {
public:
    Image() = default;
    // Opens path read-only and not blocking (a FIFO planted there reads as no image rather than
    // holding the caller), then reads its size and header. tally: the image's reads are counted
    // for the simulated device (platform::g_read_tally) from the header on.
    static Image open(const char *path, bool tally = false);

    bool valid() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    // The errno of a failed open.
    int open_error() const { return open_errno_; }
    // The file's length as fstat gave it at open; 0 when it could not be asked (sized() false).
    bool sized() const { return stat_errno_ == 0 && valid(); }
    int size_error() const { return stat_errno_; }
    uint64_t size() const { return size_; }
    bool has_header() const { return header_read_; }
    const upfw_header &header() const { return header_; }
    // The header as read, or nullptr when none could be.
    const upfw_header *judged() const { return header_read_ ? &header_ : nullptr; }
    // The errno of a header read that failed: ENODATA when the file ends inside the header.
    int header_error() const { return read_errno_; }

    // The header reader's checks with its messages, path naming the image: "open output
    // imager", "fstat output imager", "Bad size" for a file shorter than a header, "read output
    // imager" for a read that failed or came short (ENODATA: the file ends inside the header).
    // 0, or -1 after one message.
    int require_header(const char *path) const;
    // The reading of the header alone, for a reader without the size check: "read output imager"
    // with the read's errno (ENODATA when the file is shorter than a header). Call only when
    // has_header() is false.
    void tell_unread_header() const;

    // The CRC-32 of size bytes at offset, read with positioned reads, the same bytes fed to also
    // when given. false with errno set (ENODATA when the file ends inside them). A range asked
    // for again without also is not read again: the CRC found the first time is given.
    bool crc_of(uint32_t offset, uint32_t size, uint32_t *crc, crypto::Sha256 *also = nullptr) const;

private:
    void read_header();

    platform::UniqueFd fd_;
    int open_errno_ = 0, stat_errno_ = 0, read_errno_ = 0;
    uint64_t size_ = 0;
    bool header_read_ = false;
    upfw_header header_ = {};
    struct KnownCrc {
        uint32_t offset, size, crc;
    };
    mutable std::vector<KnownCrc> known_;
};

// Opens the image at path and reads its header with the reader's checks and messages
// (require_header); an image that is not valid() after one message when they fail.
Image open_image(const char *path);

// The listing of the header on standard output, as UPFW_list_intfo prints it.
void list_image(const upfw_header &h);

// UPFW_analysis_img of the opened image (path as messages name it), going by its header as read
// when it was opened (the one the compatibility check judged). 0 or -1.
int extract_image(const Image &image, const char *path, int mode);

// The entry's name, read up to its first NUL or its 52 bytes.
std::string entry_name(const upfw_entry &e);

// The CRC-32 of size bytes at offset of the open image, read with positioned reads, and the
// same bytes fed to also when given. false with errno set (ENODATA when the file ends inside
// them) when they cannot all be read.
bool crc_of_range(int fd, uint32_t offset, uint32_t size, uint32_t *crc, crypto::Sha256 *also = nullptr);

// The verification as UPFW_verify does it, the device's check of the image's signature
// included, of the opened image (path as messages name it: the reader's checks first), giving
// the digests that the signature vouches for (digests->checked false when the device trusts
// every image). device_check false: the CRC-32s only, whatever keys the machine holds (the
// build host's tool). Every read goes to the image's descriptor, so a file renamed over the path
// meanwhile changes nothing. 0, or -1 after its messages.
int verify_image(const Image &image, const char *path, SignedDigests *digests, bool device_check = true);

// The verification of an image whose header was read already (the reader's checks passed).
int verify_open_image(const Image &image, SignedDigests *digests, bool device_check = true);

// Both offset and size are non-zero.
inline bool has_data(const upfw_entry &e) { return e.offset != 0 && e.size != 0; }

}  // namespace upfw::image

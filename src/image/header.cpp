// The image header: reading it and listing its entries; the component tables.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "image/image.h"
#include "image/crypto.h"
#include "platform/fd.h"
#include "util/outcome.h"
#include "util/words.h"

namespace upfw::image {

// strnlen stops at the field's size, so a name with no NUL is not read past its field.
std::string entry_name(const upfw_entry &e) { return std::string(e.name, strnlen(e.name, sizeof e.name)); }

Image Image::open(const char *path, bool tally) {
    Image image;
    image.fd_ = platform::UniqueFd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    // errno is taken at once, before any later call can change it.
    image.open_errno_ = image.fd_.valid() ? 0 : errno;
    if (tally) platform::g_read_tally = {image.fd_.get(), 0};
    // Without a descriptor, size and header stay zero and nothing is read.
    if (image.fd_.valid()) image.read_header();
    return image;
}

void Image::read_header() {
    struct stat st;
    // A failed fstat leaves size_ at 0, but the header is still read.
    if (::fstat(fd_.get(), &st) != 0) stat_errno_ = errno;
    else size_ = static_cast<uint64_t>(st.st_size);
    const ssize_t n = platform::read_full(fd_.get(), &header_, kHeaderSize, 0);
    header_read_ = n == static_cast<ssize_t>(kHeaderSize);
    if (header_read_) return;
    // A short read is no error of the system: a 1000-byte file gives n = 1000, below 2048, and so
    // ENODATA.
    read_errno_ = n < 0 ? errno : ENODATA;  // the file ends inside the header
    // A header that was only partly read is cleared, so no partial entries remain.
    std::memset(&header_, 0, sizeof header_);
}

void Image::tell_unread_header() const {
    // A file that ends inside the header is no update image, as require_header says; a read
    // that failed is an image that cannot be read.
    if (read_errno_ == ENODATA) util::note_reason(util::reason::kImageMalformed, "the image is shorter than an image header");
    else util::note_reason(util::reason::kImageUnreadable, std::string("the image header cannot be read: ") + std::strerror(read_errno_));
    // errno is set so that perror prints the read's own error.
    errno = read_errno_;
    std::perror("read output imager");
}

// Open, fstat, size and header are checked in that order, so a file shorter than a header gets
// "Bad size" rather than a read error.
int Image::require_header(const char *path) const {
    if (!valid()) {
        errno = open_errno_;
        util::note_reason(util::reason::kImageUnreadable, std::string("the image cannot be opened: ") + std::strerror(errno));
        std::perror("open output imager");
        return -1;
    }
    if (stat_errno_ != 0) {
        errno = stat_errno_;
        util::note_reason(util::reason::kImageUnreadable, std::string("the image cannot be read: ") + std::strerror(errno));
        std::perror("fstat output imager");
        return -1;
    }
    if (size_ < kHeaderSize) {
        util::note_reason(util::reason::kImageMalformed, "the image is shorter than an image header");
        std::fprintf(stderr, "Bad size: \"%s\" is no valid image\n", path);
        return -1;
    }
    if (!header_read_) {
        tell_unread_header();
        return -1;
    }
    return 0;
}

bool Image::crc_of(uint32_t offset, uint32_t size, uint32_t *crc, crypto::Sha256 *also) const {
    // The cache is used only without also, because a hash fed through also needs the bytes
    // actually read.
    if (!also)
        for (const KnownCrc &k : known_)
            if (k.offset == offset && k.size == size) {
                *crc = k.crc;
                return true;
            }
    if (!crc_of_range(fd_.get(), offset, size, crc, also)) return false;
    // The result is kept even when also was given, so a later plain request for the same range is
    // answered without a read.
    known_.push_back({offset, size, *crc});
    return true;
}

// On a null path or a failed check, the default Image, which is not valid(), is returned after one
// message.
Image open_image(const char *path) {
    if (!path) {
        std::fprintf(stderr, "Please input datafile\n");
        return {};
    }
    Image image = Image::open(path);
    if (image.require_header(path) != 0) return {};
    return image;
}

void list_image(const upfw_header &h) {
    std::printf("Image info: \n");
    for (const upfw_entry &e : h.entries) {
        // Unnamed entries are skipped; a named entry without data still gets its name and version
        // printed.
        if (e.name[0] == '\0') continue;
        std::printf("%.52s: \n", e.name);
        if (has_data(e)) {
            std::printf("offset  = 0x%08X\n", e.offset);
            // The size is shown in whole KiB, rounded down: 1536 bytes prints 1 K.
            std::printf("size    = %d K\n", static_cast<int>(e.size / 1024));
            std::printf("addr    = 0x%08X\n", e.addr);
            std::printf("flag    = 0x%08X\n", e.flag);
            std::printf("date    = %s\n", upfw::util::date_text(e.date).c_str());
            std::printf("crc32   = 0x%08X\n", e.crc32);
        }
        std::printf("version = %s\n", upfw::util::version_text(e.version).c_str());
    }
}

}  // namespace upfw::image

using namespace upfw::image;

extern "C" {

// Indexed as the Entry enum; name_problem and extraction match entry names against this table.
const char *const img_name[UPFW_ENTRY_COUNT] = {"bld", "ker", "fs", "cmd", "param", "jpg", "bld2", "tool"};

// The output path of each component, at the same index as its name.
const char *const out_upfw_name[UPFW_ENTRY_COUNT] = {
    "/dev/shm/bld.bin", "/dev/shm/ker.bin", "/dev/shm/ubifs.bin", "/dev/shm/update",
    "/dev/shm/param",   "/dev/shm/boot.jpg", "/dev/shm/bld2.bin", "/dev/shm/tool.bin",
};

UPFW_API int UPFW_list_intfo(const char *path) {
    const Image image = open_image(path);
    // open_image has already printed its message when the image is not valid.
    if (!image.valid()) return -1;
    list_image(image.header());
    return 0;
}

}  // extern "C"

// Verification: every component with data against its CRC-32, before anything is written.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "env/crc32.h"
#include "image/authenticity.h"
#include "image/crypto.h"
#include "image/image.h"
#include "util/outcome.h"
#include "util/words.h"

using namespace upfw::image;

// Reads the range in pieces of at most kChunk bytes and feeds each to the CRC-32 and, when also is
// given, to the SHA-256 in the same pass. A size of 0 reads nothing and yields a CRC of 0. A short
// read sets errno to ENODATA, which tells the caller the image is truncated rather than
// unreadable.
bool upfw::image::crc_of_range(int fd, uint32_t offset, uint32_t size, uint32_t *crc, upfw::crypto::Sha256 *also) {
    std::vector<unsigned char> buf(size < kChunk ? size : kChunk);
    uint32_t c = 0;
    for (uint32_t done = 0; done < size;) {
        const size_t want = size - done < kChunk ? size - done : kChunk;
        // offset is widened to 64 bits before done is added, so a range near the top of the 32-bit
        // space does not wrap.
        ssize_t n = upfw::platform::read_full(fd, buf.data(), want, static_cast<int64_t>(offset) + done);
        if (n != static_cast<ssize_t>(want)) {
            if (n >= 0) errno = ENODATA;  // the image ends inside the range
            return false;
        }
        c = upfw::env::crc32_update(c, buf.data(), want);
        if (also) also->update(buf.data(), want);
        done += static_cast<uint32_t>(want);
    }
    *crc = c;
    return true;
}

// A header that require_header refuses returns -1 before any component is read.
int upfw::image::verify_image(const Image &image, const char *path, SignedDigests *digests, bool device_check) {
    if (image.require_header(path) != 0) return -1;
    return verify_open_image(image, digests, device_check);
}

// Returns 0 or -1. *digests is written only after every component passes.
int upfw::image::verify_open_image(const Image &image, SignedDigests *digests, bool device_check) {
    const int fd = image.fd();
    const upfw_header &h = image.header();
    // A device that trusts keys checks the signature first, and each component's digest in the
    // same pass as its CRC-32; an entry with data but no name is then hashed too, since the
    // update writes entries by their index.
    SignedDigests signed_digests;
    // When authentication fails, no component is read.
    if (device_check && !authenticate(fd, h, &signed_digests)) return -1;
    for (int i = 0; i < kEntries; ++i) {
        const upfw_entry &e = h.entries[i];
        const bool named = e.name[0] != '\0';
        // Entries without data are skipped; an unnamed entry is read only when the signature was
        // checked, and then only its digest is compared, since the CRC check applies to named
        // entries.
        if (!has_data(e) || (!named && !signed_digests.checked)) continue;
        if (named) {
            std::printf("%.52s: \n", e.name);
            std::printf("offset  = 0x%08X\n", e.offset);
            std::printf("size    = 0x%08X (%d K)\n", e.size, static_cast<int>(e.size / 1024));
            std::printf("addr    = 0x%08X\n", e.addr);
            std::printf("flag    = 0x%08X\n", e.flag);
            std::printf("date    = %s\n", upfw::util::date_text(e.date).c_str());
            std::printf("crc32   = 0x%08X\n", e.crc32);
            std::printf("version = %s\n", upfw::util::version_text(e.version).c_str());
            if (::lseek(fd, static_cast<off_t>(e.offset), SEEK_SET) < 0) {
                upfw::util::note_reason(upfw::util::reason::kImageUnreadable, std::string("the image cannot be read: ") + std::strerror(errno));
                std::fflush(stdout);
                std::perror("lseek output imager");
                return -1;
            }
        }
        uint32_t crc = 0;
        upfw::crypto::Sha256 sha;
        // The SHA-256 is fed only when there are signed digests to compare against.
        if (!image.crc_of(e.offset, e.size, &crc, signed_digests.checked ? &sha : nullptr)) {
            // Running out of image inside a component counts as damage; any other read error
            // counts as an unreadable image.
            if (errno == ENODATA)
                upfw::util::note_reason(upfw::util::reason::kDamaged, "the image ends inside component " + std::to_string(i) + " (" + entry_name(e) + ")");
            else
                upfw::util::note_reason(upfw::util::reason::kImageUnreadable, std::string("the image cannot be read: ") + std::strerror(errno));
            std::fflush(stdout);
            std::perror("read output imager");
            return -1;
        }
        // Only named entries are held to their header CRC-32.
        if (named && crc != e.crc32) {
            upfw::util::note_reason(upfw::util::reason::kDamaged, "the CRC-32 of component " + std::to_string(i) + " (" + entry_name(e) + ") does not match its header entry");
            std::fflush(stdout);
            std::fprintf(stderr, "check_img_crc %.52s failed\n", e.name);
            return -1;
        }
        unsigned char digest[upfw::image::sig::kDigestSize];
        // A failing final is treated the same as a digest that differs from the one signed for
        // entry i.
        if (signed_digests.checked &&
            (!sha.final(digest) || std::memcmp(digest, signed_digests.sha256[i], sizeof digest) != 0)) {
            std::fflush(stdout);
            upfw::util::note_reason(upfw::util::reason::kBadSignature, component_differs(i, h));
            std::fprintf(stderr, "Error: %s\n", component_differs(i, h).c_str());
            return -1;
        }
    }
    // Copied only here, so a caller never receives the digests of a partly checked image.
    if (digests) *digests = signed_digests;
    return 0;
}

// context is not used; a null path is refused before any file is opened.
extern "C" UPFW_API int UPFW_verify(const char *path, void *context) {
    (void)context;
    if (!path) {
        std::fprintf(stderr, "Please input datafile\n");
        return -1;
    }
    return verify_image(Image::open(path), path, nullptr);
}

// The image header: reading it and listing its entries; the component tables.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "image/image.h"
#include "platform/fd.h"
#include "util/outcome.h"
#include "util/words.h"

namespace upfw::image {

std::string entry_name(const upfw_entry &e) { return std::string(e.name, strnlen(e.name, sizeof e.name)); }

int read_image_header(int fd, const char *path, upfw_header *header) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        util::note_reason(util::reason::kImageUnreadable, std::string("the image cannot be read: ") + std::strerror(errno));
        std::perror("fstat output imager");
        return -1;
    }
    if (st.st_size < static_cast<off_t>(kHeaderSize)) {
        util::note_reason(util::reason::kImageMalformed, "the image is shorter than an image header");
        std::fprintf(stderr, "Bad size: \"%s\" is no valid image\n", path);
        return -1;
    }
    std::memset(header, 0, sizeof *header);
    ssize_t n = platform::read_full(fd, header, kHeaderSize, 0);
    if (n != static_cast<ssize_t>(kHeaderSize)) {
        if (n >= 0) errno = EIO;  // the file shrank under us
        util::note_reason(util::reason::kImageUnreadable, std::string("the image header cannot be read: ") + std::strerror(errno));
        std::perror("read output imager");
        return -1;
    }
    return 0;
}

platform::UniqueFd open_image(const char *path, upfw_header *header) {
    if (!path) {
        std::fprintf(stderr, "Please input datafile\n");
        return {};
    }
    platform::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
        util::note_reason(util::reason::kImageUnreadable, std::string("the image cannot be opened: ") + std::strerror(errno));
        std::perror("open output imager");
        return {};
    }
    if (read_image_header(fd.get(), path, header) != 0) return {};
    return fd;
}

void list_image(const upfw_header &h) {
    std::printf("Image info: \n");
    for (const upfw_entry &e : h.entries) {
        if (e.name[0] == '\0') continue;
        std::printf("%.52s: \n", e.name);
        if (has_data(e)) {
            std::printf("offset  = 0x%08X\n", e.offset);
            std::printf("size    = %d K\n", static_cast<int>(e.size / 1024));
            std::printf("addr    = 0x%08X\n", e.addr);
            std::printf("flag    = 0x%08X\n", e.flag);
            std::printf("date    = %s\n", upfw::util::date_text(e.date).c_str());
            std::printf("crc32   = 0x%08X\n", e.crc32);
        }
        std::printf("version = %s\n", upfw::util::version_text(e.version).c_str());
    }
}

int image_get_header_info(const char *path, upfw_header *header) { return open_image(path, header).valid() ? 0 : -1; }

}  // namespace upfw::image

using namespace upfw::image;

extern "C" {

const char *const img_name[UPFW_ENTRY_COUNT] = {"bld", "ker", "fs", "cmd", "param", "jpg", "bld2", "tool"};

const char *const out_upfw_name[UPFW_ENTRY_COUNT] = {
    "/dev/shm/bld.bin", "/dev/shm/ker.bin", "/dev/shm/ubifs.bin", "/dev/shm/update",
    "/dev/shm/param",   "/dev/shm/boot.jpg", "/dev/shm/bld2.bin", "/dev/shm/tool.bin",
};

UPFW_API int UPFW_list_intfo(const char *path) {
    upfw_header h;
    if (image_get_header_info(path, &h) != 0) return -1;
    list_image(h);
    return 0;
}

}  // extern "C"

/*
 * Checks a file as an update image and puts the first problem it finds into a Diagnosis as a short
 * sentence, printing nothing. The path overload opens the image and hands it to the Image
 * overload. That overload checks, in order: the open, the size, the length against the header, the
 * header read and the entry names. Then, for each entry with data in index order, it checks where
 * the data end against the file length and, when crcs is set, the data's CRC-32 against the
 * header's. header_read becomes true once the header is in hand, so a caller can tell a header
 * problem from a later one.
 */
#include "image/diagnose.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "image/image.h"

namespace upfw::image {

namespace {

// The attribute lets the compiler check each call's arguments against its format string.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    // A message longer than 255 characters is cut there; vsnprintf always ends buf with a NUL.
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// The component name an entry's name field must hold: its own index's, or none. "" when it does.
std::string name_problem(const upfw_entry &e, int index) {
    const std::string name = entry_name(e);
    if (name.empty()) return "";
    // A name that fills the whole field has no NUL, so its size equals the field's and it counts
    // as no name.
    bool text = name.size() < sizeof e.name;  // NUL-terminated inside its field
    // Only printable ASCII without spaces counts as text.
    for (char c : name) text = text && c > ' ' && c < 0x7F;
    if (!text) return format("not an update image: entry %d has no component name", index);
    if (name == img_name[index]) return "";
    // For example, entry 1 named "fs" matches img_name[2] and is reported as belonging to entry 2.
    for (int i = 0; i < kEntries; ++i)
        if (name == img_name[i])
            return format("not an update image: entry %d is named \"%s\", which belongs to entry %d", index,
                          name.c_str(), i);
    return format("not an update image: entry %d is named \"%s\", not a component name", index, name.c_str());
}

}  // namespace

Diagnosis diagnose_image(const std::string &path, bool crcs) { return diagnose_image(Image::open(path.c_str()), crcs); }

Diagnosis diagnose_image(const Image &image, bool crcs) {
    Diagnosis r;
    if (!image.valid()) {
        r.problem = std::string("cannot open: ") + std::strerror(image.open_error());
        return r;
    }
    if (!image.sized()) {
        r.problem = std::string("cannot get its status: ") + std::strerror(image.size_error());
        return r;
    }
    const uint64_t length = image.size();
    if (length == 0) {
        r.problem = "not an update image: the file is empty";
        return r;
    }
    if (length < kHeaderSize) {
        r.problem = format("not an update image: %llu bytes, shorter than the %u-byte header",
                           static_cast<unsigned long long>(length), kHeaderSize);
        return r;
    }
    if (!image.has_header()) {
        r.problem = image.header_error() != ENODATA
                        ? std::string("cannot read its header: ") + std::strerror(image.header_error())
                        : std::string("cannot read its header: the file ended inside it");
        return r;
    }
    const upfw_header &h = image.header();
    r.header_read = true;
    bool named = false;
    for (int i = 0; i < kEntries; ++i) {
        // All names are checked before any data range, and the first entry that fails ends the
        // look.
        r.problem = name_problem(h.entries[i], i);
        if (!r.problem.empty()) return r;
        named = named || h.entries[i].name[0] != '\0';
    }
    if (!named) {
        r.problem = "not an update image: its header names no component";
        return r;
    }
    for (const upfw_entry &e : h.entries) {
        // Unnamed entries, and entries with a zero offset or size, have no data to check.
        if (e.name[0] == '\0' || !has_data(e)) continue;
        const std::string name = entry_name(e);
        // The sum is taken in 64 bits so that it cannot wrap: offset 0xFFFFFF00 plus size 0x200
        // gives 0x100000100, past any shorter file, not 0x100.
        const uint64_t end = static_cast<uint64_t>(e.offset) + e.size;
        if (end > length) {
            r.problem = format("truncated: %s runs to byte %llu, the file has only %llu", name.c_str(),
                               static_cast<unsigned long long>(end), static_cast<unsigned long long>(length));
            return r;
        }
        uint32_t crc = 0;
        // The length check above runs even without crcs; only the CRC read is skipped.
        if (!crcs) continue;
        if (!image.crc_of(e.offset, e.size, &crc)) {
            // crc_of leaves errno set when it fails, ENODATA when the file ends inside the range.
            r.problem = "cannot read " + name + ": " + std::strerror(errno);
            return r;
        }
        if (crc != e.crc32) {
            r.problem = format("%s is damaged: its data have CRC-32 0x%08X, the header says 0x%08X", name.c_str(), crc,
                               e.crc32);
            return r;
        }
    }
    return r;
}

}  // namespace upfw::image

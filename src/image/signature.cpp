// The signature block's format: reading it from the end of an image and writing it.
#include "image/signature.h"

#include <cstring>
#include <string>

#include "image/image.h"
#include "platform/fd.h"

namespace upfw::image::sig {

namespace {

// Reads four bytes as a little-endian value, p[0] lowest: the bytes 01 02 00 00 give 0x0201.
uint32_t get32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Appends v as four little-endian bytes, the inverse of get32, so a field written here reads back
// the same in parse_block and read_footer.
void put32(std::vector<unsigned char> &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

void put(std::vector<unsigned char> &out, const void *bytes, size_t n) {
    const auto *p = static_cast<const unsigned char *>(bytes);
    out.insert(out.end(), p, p + n);
}

}  // namespace

// Indices of the entries with data, ascending; parse_block requires the block's digests in exactly
// this order, and the signer hashes them in the same order.
std::vector<uint32_t> signed_entries(const upfw_header &h) {
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < kEntries; ++i)
        if (has_data(h.entries[i])) out.push_back(i);
    return out;
}

// The furthest byte any entry with data reaches, never less than kHeaderSize; offset and size are
// summed in 64 bits so a large pair cannot wrap: offset 0x1000 with size 0x200 gives 0x1200.
uint64_t image_end(const upfw_header &h) {
    uint64_t end = kHeaderSize;
    for (const upfw_entry &e : h.entries)
        if (has_data(e) && uint64_t{e.offset} + e.size > end) end = uint64_t{e.offset} + e.size;
    return end;
}

// Footer fields sit at fixed offsets: length at 0, format at 4, magic at 8. Length and format are
// filled in even without the magic, so callers test present first.
Footer read_footer(const unsigned char (&bytes)[kFooterSize]) {
    Footer f;
    f.present = std::memcmp(bytes + 8, kFooterMagic, sizeof kFooterMagic) == 0;
    f.length = get32(bytes);
    f.format = get32(bytes + 4);
    return f;
}

// Checks run in this order: minimum length, magic, format, algorithm, digest count, exact length,
// then each entry index. *block is assigned only when every check passes; on failure only *why
// changes.
bool parse_block(const unsigned char *bytes, size_t length, const upfw_header &h, Block *block, std::string *why) {
    // A block shorter than this cannot hold even a signature, so it is refused before any field is
    // read.
    if (length < kFixedSize + kSignatureSize) {
        *why = "the block is " + std::to_string(length) + " bytes, too short for any signature";
        return false;
    }
    if (std::memcmp(bytes, kBlockMagic, sizeof kBlockMagic) != 0) {
        *why = "the block does not start with its magic";
        return false;
    }
    Block b;
    b.format = get32(bytes + 8);
    b.algorithm = get32(bytes + 12);
    if (b.format != kFormat) {
        *why = "block format " + std::to_string(b.format) + " is not known";
        return false;
    }
    if (b.algorithm != kEd25519) {
        *why = "signature algorithm " + std::to_string(b.algorithm) + " is not known";
        return false;
    }
    std::memcpy(b.fingerprint, bytes + 16, kDigestSize);
    std::memcpy(b.header_sha256, bytes + 48, kDigestSize);
    const uint32_t count = get32(bytes + 80);
    const std::vector<uint32_t> want = signed_entries(h);
    // The count must match this header's entries with data, so a block made for a header with
    // other components is refused.
    if (count != want.size()) {
        *why = "the block has " + std::to_string(count) + " component digests, the header " +
               std::to_string(want.size()) + " components with data";
        return false;
    }
    // The length must be exact, leaving no spare bytes: with 2 digests it is kFixedSize + 2 *
    // kComponentSize + kSignatureSize.
    if (length != kFixedSize + kComponentSize * count + kSignatureSize) {
        *why = "the block is " + std::to_string(length) + " bytes, not the " +
               std::to_string(kFixedSize + kComponentSize * count + kSignatureSize) + " its digests take";
        return false;
    }
    const unsigned char *p = bytes + kFixedSize;
    for (uint32_t i = 0; i < count; ++i, p += kComponentSize) {
        ComponentDigest c;
        c.index = get32(p);
        // Comparing against want position by position refuses digests that are reordered,
        // duplicated or for an entry without data.
        if (c.index != want[i]) {
            *why = "digest " + std::to_string(i) + " is for entry " + std::to_string(c.index) + ", not entry " +
                   std::to_string(want[i]);
            return false;
        }
        std::memcpy(c.sha256, p + 4, kDigestSize);
        b.components.push_back(c);
    }
    // After the loop p points just past the last digest, where the signature begins.
    std::memcpy(b.signature, p, kSignatureSize);
    *block = b;
    return true;
}

// The bytes that are signed: every field of the block except the signature, laid out at the same
// offsets parse_block reads them from.
std::vector<unsigned char> statement(const Block &b) {
    std::vector<unsigned char> out;
    put(out, kBlockMagic, sizeof kBlockMagic);
    put32(out, b.format);
    put32(out, b.algorithm);
    put(out, b.fingerprint, kDigestSize);
    put(out, b.header_sha256, kDigestSize);
    put32(out, static_cast<uint32_t>(b.components.size()));
    for (const ComponentDigest &c : b.components) {
        put32(out, c.index);
        put(out, c.sha256, kDigestSize);
    }
    return out;
}

// The footer's length covers the statement and the signature but not the footer itself, which is
// how locate finds the block's start.
std::vector<unsigned char> block_with_footer(const Block &b) {
    std::vector<unsigned char> out = statement(b);
    put(out, b.signature, kSignatureSize);
    const auto length = static_cast<uint32_t>(out.size());
    put32(out, length);
    put32(out, kFormat);
    put(out, kFooterMagic, sizeof kFooterMagic);
    return out;
}

// at.start stays at file_size unless a block start is computed; once the footer magic is seen the
// result is damaged until parse_block succeeds.
Location locate(int fd, uint64_t file_size, const upfw_header &h) {
    Location at;
    at.start = file_size;
    unsigned char tail[kFooterSize];
    // A file too short to hold a header and a footer, or whose tail cannot be read, is treated as
    // carrying no block.
    if (file_size < kHeaderSize + kFooterSize ||
        platform::read_full(fd, tail, kFooterSize, static_cast<int64_t>(file_size - kFooterSize)) !=
            static_cast<ssize_t>(kFooterSize))
        return at;
    const Footer f = read_footer(tail);
    if (!f.present) return at;
    at.found = Found::damaged;
    if (f.format != kFormat) {
        at.why = "footer format " + std::to_string(f.format) + " is not known";
        return at;
    }
    // The file size is at least kHeaderSize + kFooterSize here, so this cannot underflow; testing
    // length against room first keeps the subtraction for at.start from underflowing as well.
    const uint64_t room = file_size - kFooterSize - kHeaderSize;
    if (f.length > room) {
        at.why = "the footer claims a block of " + std::to_string(f.length) + " bytes; the file holds " +
                 std::to_string(room) + " after its header";
        return at;
    }
    // This bound also caps the buffer allocated for the block below.
    if (f.length > kMaxBlock) {
        at.why = "the footer claims a block of " + std::to_string(f.length) + " bytes, more than any block takes";
        return at;
    }
    at.start = file_size - kFooterSize - f.length;
    // A block starting before the end of the last component would overlap component data.
    if (at.start < image_end(h)) {
        at.why = "the block at byte " + std::to_string(at.start) + " lies inside the components, which end at byte " +
                 std::to_string(image_end(h));
        return at;
    }
    std::vector<unsigned char> bytes(f.length);
    if (platform::read_full(fd, bytes.data(), bytes.size(), static_cast<int64_t>(at.start)) !=
        static_cast<ssize_t>(bytes.size())) {
        at.why = "the block cannot be read";
        return at;
    }
    if (parse_block(bytes.data(), bytes.size(), h, &at.block, &at.why)) at.found = Found::found;
    return at;
}

// Lowercase, two digits per byte, high nibble first: 0xA5 gives "a5".
std::string hex(const unsigned char *bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

}  // namespace upfw::image::sig

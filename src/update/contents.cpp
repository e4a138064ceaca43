// Reading back what a single-copy partition holds.
#include "update/contents.h"

#include <fcntl.h>

#include <cstring>
#include <vector>

#include "env/crc32.h"
#include "image/authenticity.h"
#include "image/crypto.h"
#include "image/image.h"
#include "platform/fd.h"
#include "platform/root.h"
#include "update/writer.h"

namespace upfw::update {

namespace {

// Pieces in which a partition is read.
constexpr size_t kReadPiece = 64 * 1024;

bool fold_crc(void *ctx, const unsigned char *data, size_t len, uint64_t) {
    auto *crc = static_cast<uint32_t *>(ctx);
    *crc = env::crc32_update(*crc, data, len);
    return true;
}

// The first bytes of a partition against a component read from the image alongside.
struct Comparison {
    int image;
    uint32_t offset;
    std::vector<unsigned char> piece;
    uint32_t crc = 0;
    crypto::Sha256 *sha;
    uint64_t equal_bytes = 0;
};

bool compare_piece(void *ctx, const unsigned char *data, size_t len, uint64_t pos) {
    auto *c = static_cast<Comparison *>(ctx);
    if (c->piece.size() < len) c->piece.resize(len);
    if (platform::read_full(c->image, c->piece.data(), len, static_cast<int64_t>(c->offset + pos)) !=
            static_cast<ssize_t>(len) ||
        std::memcmp(c->piece.data(), data, len) != 0)
        return false;
    c->crc = env::crc32_update(c->crc, data, len);
    if (c->sha) c->sha->update(data, len);
    c->equal_bytes += len;
    return true;
}

// Whether the partition's good blocks start with exactly the component of entry index, whose
// bytes in the image are the ones that were verified.
bool holds_component(platform::MtdDevice &mtd, const platform::MtdInfo &info, int image, const upfw_header &h,
                     const image::SignedDigests &digests, int index) {
    const upfw_entry &e = h.entries[index];
    if (!image::has_data(e) || e.size > info.size) return false;
    const Expected want = expected_of(e.crc32, digests, index);
    crypto::Sha256 sha;
    Comparison c{image, e.offset, {}, 0, want.has_sha256 ? &sha : nullptr};
    if (!read_good_blocks(mtd, info, e.size, compare_piece, &c) || c.equal_bytes != e.size) return false;
    if (c.crc != want.crc32) return false;
    unsigned char digest[sizeof want.sha256];
    return !want.has_sha256 || (sha.final(digest) && std::memcmp(digest, want.sha256, sizeof digest) == 0);
}

}  // namespace

bool read_good_blocks(platform::MtdDevice &mtd, const platform::MtdInfo &info, uint64_t limit,
                      bool (*take)(void *ctx, const unsigned char *data, size_t len, uint64_t pos), void *ctx) {
    if (info.erasesize == 0) return false;
    std::vector<unsigned char> piece(info.erasesize < kReadPiece ? info.erasesize : kReadPiece);
    uint64_t pos = 0;
    for (uint64_t block = 0; block < info.size && pos < limit; block += info.erasesize) {
        const int bad = mtd.block_is_bad(block);
        if (bad < 0) return false;
        if (bad) continue;
        const uint64_t end = block + info.erasesize < info.size ? block + info.erasesize : info.size;
        for (uint64_t at = block; at < end && pos < limit;) {
            uint64_t n = piece.size();
            if (n > end - at) n = end - at;
            if (n > limit - pos) n = limit - pos;
            if (mtd.pread(piece.data(), static_cast<size_t>(n), at) != static_cast<ssize_t>(n)) return false;
            if (!take(ctx, piece.data(), static_cast<size_t>(n), pos)) return true;
            at += n;
            pos += n;
        }
    }
    return true;
}

ptb::FormerContents former_contents(platform::MtdDevice &mtd, const platform::MtdInfo &info, const env_partition &rec) {
    ptb::FormerContents former;
    uint32_t crc = 0;
    if (!read_good_blocks(mtd, info, UINT64_MAX, fold_crc, &crc)) return former;
    former.known = true;
    former.size = rec.size;
    former.date = rec.date;
    former.flash_crc = crc;
    return former;
}

Holds what_partition_holds(const char *dev, int image, const upfw_header &h, const image::SignedDigests &digests,
                           const int *entries, int count, const ptb::FormerContents &former, int *which) {
    platform::MtdDevice mtd;
    platform::MtdInfo info;
    if (!mtd.open(platform::rooted(dev), O_RDONLY) || mtd.info(&info) != 0) return Holds::kNeither;
    // The last entry first: where two components go to one partition, the later one is what a
    // whole update leaves there.
    for (int k = count - 1; k >= 0; --k) {
        if (holds_component(mtd, info, image, h, digests, entries[k])) {
            *which = entries[k];
            return Holds::kComponent;
        }
    }
    // A mark that keeps a size the partition cannot hold describes no contents it had.
    uint32_t crc = 0;
    if (former.known && former.size <= info.size && read_good_blocks(mtd, info, UINT64_MAX, fold_crc, &crc) &&
        crc == former.flash_crc)
        return Holds::kFormer;
    return Holds::kNeither;
}

}  // namespace upfw::update

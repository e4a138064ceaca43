// What a single-copy partition holds: read back to tell, after a write that did not finish,
// whether it holds the image's component, the contents it had before, or neither.
#pragma once

#include <cstdint>

#include "platform/mtd.h"
#include "ptb/ptb.h"
#include "upfw/image.h"

namespace upfw::image {
struct SignedDigests;
}

namespace upfw::update {

// Reads the good erase blocks of the open device in order (all of a NOR device), at most limit
// bytes of them, handing each piece to take with its position among those bytes; take returns
// false to stop. false when a read fails or a block's state cannot be asked.
bool read_good_blocks(platform::MtdDevice &mtd, const platform::MtdInfo &info, uint64_t limit,
                      bool (*take)(void *ctx, const unsigned char *data, size_t len, uint64_t pos), void *ctx);

// What identifies the contents of the open partition whose complete record is rec: its size and
// date, and the CRC-32 of all its good blocks. known false when they cannot be read.
ptb::FormerContents former_contents(platform::MtdDevice &mtd, const platform::MtdInfo &info, const env_partition &rec);

// What a single-copy partition whose record is marked incomplete holds.
enum class Holds {
    kNeither,    // contents unknown: an erase or a write cut half-way, or a mark that keeps nothing
    kFormer,     // the contents it had when it was marked (its mark's former)
    kComponent,  // exactly one of the image's components (which)
};

// Reads the partition at the device node dev (as the device map gives it) and tells what it
// holds: exactly the component of one of the count header entries in entries (read from the
// open image and held to its CRC-32, and to the signed digest when digests were checked), the
// contents former describes, or neither. A partition that cannot be read holds neither.
Holds what_partition_holds(const char *dev, int image, const upfw_header &h, const image::SignedDigests &digests,
                           const int *entries, int count, const ptb::FormerContents &former, int *which);

}  // namespace upfw::update

// The plan of an update: which components go to which partitions, decided from the image
// header, the records and the slots before any partition is opened for writing. A value, which
// update -u and upfw check alike go by, and which tests build and examine without flash.
#pragma once

#include "ptb/ptb.h"
#include "update/contents.h"
#include "update/update.h"
#include "upfw/image.h"
#include "upfw/ptb.h"

namespace upfw::update {

// A single-copy partition, the entries that go there, and their version rule: the boot loader
// only for a newer version of the platform it holds (a higher word of another platform is no
// newer boot loader for this board), the base parameters and the logo for any other version;
// either only for the variant of what the partition holds.
struct SingleCopy {
    int part;
    int entries[2];
    int count;
    bool newer_only;
};
extern const SingleCopy kSingleCopies[3];

// What a single-copy partition whose record is marked incomplete holds, as read back before the
// plan is made (what_partition_holds); which: the entry, for kComponent. Not looked at for a
// partition whose record is not marked.
struct Held {
    Holds holds = Holds::kNeither;
    int which = -1;
};

// Reads back each single-copy partition whose record t marks incomplete (the device node from
// map), against the components of the opened image whose header is h.
void read_held(const mtd_part_info map[UPFW_PART_COUNT], int image, const upfw_header &h,
               const image::SignedDigests &digests, const ptb::Table &t, Held held[UPFW_PART_COUNT]);

// The plan of an update of the image whose header is h, onto a device whose records are t
// (read once, marks and all) and whose slots are slots (no problem among them): the root
// filesystem and the kernel to the slots that do not run, each single copy whose version rule
// calls for it, and the records of marked single copies that are whole again. held: as
// read_held gives it. 0, or after its message the result code of a refusal: -9 the image holds
// no root filesystem, -8 no kernel. Reads nothing, writes nothing.
int make_plan(const upfw_header &h, const ptb::Table &t, const ptb::UpdateSlots &slots,
              const Held held[UPFW_PART_COUNT], Plan *plan);

}  // namespace upfw::update

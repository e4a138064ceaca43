// The plan of an update, from the header, the records and the slots.
#include "update/plan.h"

#include <cstdio>

#include "image/image.h"
#include "util/outcome.h"
#include "util/words.h"

namespace upfw::update {

using image::has_data;

const SingleCopy kSingleCopies[3] = {
    {ptb::kUboot, {image::kBld, image::kBld2}, 2, true},
    {ptb::kBaseparam, {image::kParam, 0}, 1, false},
    {ptb::kLogo, {image::kJpg, 0}, 1, false},
};

namespace {

// Whether entry x is due against installed. unknown: the partition's contents are unknown (a
// write cut half-way), and it is written whatever the versions say.
bool due(const SingleCopy &s, const upfw_entry &x, uint32_t installed, bool unknown) {
    if (!has_data(x) || util::version_variant(x.version) != util::version_variant(installed)) return false;
    if (s.newer_only && util::version_platform(x.version) != util::version_platform(installed)) return false;
    if (unknown) return true;
    return s.newer_only ? x.version > installed : x.version != installed;
}

}  // namespace

void read_held(const mtd_part_info map[UPFW_PART_COUNT], int image, const upfw_header &h,
               const image::SignedDigests &digests, const ptb::Table &t, Held held[UPFW_PART_COUNT]) {
    for (const SingleCopy &s : kSingleCopies) {
        const ptb::Mark &m = t.marks[s.part];
        if (!m.incomplete) continue;
        Held &k = held[s.part];
        k.holds = what_partition_holds(map[s.part].dev, image, h, digests, s.entries, s.count, m.former, &k.which);
    }
}

int make_plan(const upfw_header &h, const ptb::Table &t, const ptb::UpdateSlots &slots,
              const Held held[UPFW_PART_COUNT], Plan *plan) {
    Plan p;
    p.slot = slots.target_fs();
    const upfw_entry *e = h.entries;
    int part_of[UPFW_ENTRY_COUNT] = {};
    bool chosen[UPFW_ENTRY_COUNT] = {};
    auto choose = [&](int entry, int part) {
        chosen[entry] = true;
        part_of[entry] = part;
    };
    for (const SingleCopy &s : kSingleCopies) {
        const ptb::Mark &m = t.marks[s.part];
        // A write that never finished: what the partition holds decides. Exactly a component
        // of this image: it is recorded, not written again. The contents it had before: the
        // version rules apply as if the record were complete. Neither: it is written whatever
        // the versions say, for the variant it held before.
        bool unknown = m.incomplete;
        if (m.incomplete) {
            const Held &k = held[s.part];
            if (k.holds == Holds::kComponent) {
                const upfw_entry &x = e[k.which];
                p.settled.emplace_back(s.part, ptb::record_text(s.part, x.version, x.size, x.date));
                continue;
            }
            unknown = k.holds != Holds::kFormer;
        }
        const uint32_t installed = m.incomplete ? m.before : t.env.records[s.part].ver;
        bool any = false;
        for (int k = 0; k < s.count; ++k) {
            if (!due(s, e[s.entries[k]], installed, unknown)) continue;
            choose(s.entries[k], s.part);
            any = true;
        }
        // Untouched since it was marked, and not to be written: its record is whole again.
        if (m.incomplete && !unknown && !any)
            p.settled.emplace_back(s.part, ptb::record_text(s.part, m.before, m.former.size, m.former.date));
    }
    if (!has_data(e[image::kFs])) {
        util::note_reason(util::reason::kNoRootFilesystem, "the image holds no root filesystem");
        std::fflush(stdout);
        std::fputs("No filesys image!\n", stderr);
        return -9;
    }
    choose(image::kFs, ptb::slot_partition(ptb::kFs1, slots.target_fs()));
    if (!has_data(e[image::kKer])) {
        util::note_reason(util::reason::kNoKernel, "the image holds no kernel");
        return -8;
    }
    choose(image::kKer, ptb::slot_partition(ptb::kKer1, slots.target_ker()));
    // What the update writes, in order, and the versions they replace (for a write that never
    // finished, the one before it, as the version rules read it).
    for (int i = 0; i < UPFW_ENTRY_COUNT; ++i) {
        if (!chosen[i]) continue;
        bool unfinished = false;
        const uint32_t now = ptb::installed_version(t, part_of[i], &unfinished);
        p.writes.push_back({i, part_of[i], e[i].version, now, e[i].size, unfinished});
    }
    *plan = p;
    return 0;
}

}  // namespace upfw::update

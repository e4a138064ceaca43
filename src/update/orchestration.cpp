// The update: verify the image, write the inactive slot and the components whose version
// rules call for it, and only then point the boot arguments at the new slot. In steps: the
// slots, the plan, the checks that need nothing erased, the save that marks what is about to
// be written, and the writes.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "env/env.h"
#include "image/authenticity.h"
#include "image/image.h"
#include "platform/fd.h"
#include "platform/root.h"
#include "ptb/ptb.h"
#include "update/contents.h"
#include "update/plan.h"
#include "update/progress.h"
#include "update/update.h"
#include "update/writer.h"
#include "util/outcome.h"
#include "util/words.h"
#include "upfw/image.h"
#include "upfw/ptb.h"
#include "upfw/update.h"

namespace upfw::update {

namespace {

namespace reason = util::reason;
using util::note_reason;

constexpr const char *kDropCaches = "/proc/sys/vm/drop_caches";

void print_request(const update_part &r) {
    std::printf("Update %s partition:\n", r.name);
    std::printf("dev \t    = %s\n", r.dev);
    std::printf("offset   = 0x%08X\n", r.offset);
    std::printf("size\t    = 0x%08X (%d K)\n", r.size, static_cast<int>(r.size / 1024));
    std::printf("addr\t    = 0x%08X\n", r.addr);
    std::printf("flag\t    = 0x%08X\n", r.flag);
    std::printf("date\t    = %s\n", util::date_text(r.date).c_str());
    std::printf("version = %s\n", util::version_text(r.version).c_str());
}

int fail(const char *message, int code) {
    std::fflush(stdout);
    std::fputs(message, stderr);
    return code;
}

// A refusal with its cause noted for the programs that drive the update: the line saying why,
// then the update's own failure text.
int refuse(const char *reason, const std::string &why, const char *message, int code) {
    note_reason(reason, why);
    std::fflush(stdout);
    std::fprintf(stderr, "Error: %s\n", why.c_str());
    return fail(message, code);
}

// The result of a failed write of entry index, after its writer's own messages.
int write_failed(int index) {
    note_reason(reason::kFailed, "writing the component of entry " + std::to_string(index) + " failed");
    if (index == image::kBld || index == image::kBld2) return -5;
    if (index == image::kKer) return -8;
    if (index == image::kFs) return -9;
    return fail("nand_flash_write_file unkown parttition faild!\n", -1);
}

// The slots the update goes by (ptb::update_slots), each problem told in the update's words.
// 0 or -4.
int running_slots(const env_mtd_table &t, const mtd_part_info map[UPFW_PART_COUNT], ptb::UpdateSlots *out) {
    using S = ptb::UpdateSlots;
    const S s = ptb::update_slots(t, map);
    *out = s;
    switch (s.problem) {
    case S::kNoRootSlot:
        note_reason(reason::kBootVariables, "the stored bootargs name no root filesystem slot");
        std::fflush(stdout);
        std::fprintf(stderr, "cmdline: %s \n", t.bootargs);
        return fail("bootargs not find fs, maybe NFS!\n", -4);
    case S::kRootNotSlot:
        note_reason(reason::kBootVariables, "the stored bootargs name a root filesystem that is no slot");
        return fail("unknow fs partition!\n", -4);
    // A kernel command line that cannot be read, or whose ubi.mtd= names no slot, leaves the
    // running system unknown, and no slot can be written safely.
    case S::kRunningUnknown: return refuse(reason::kRunningSlotUnknown, s.why, "unknow fs partition!\n", -4);
    default: break;
    }
    std::printf("  current is fs%c \n", s.running_fs);
    switch (s.problem) {
    case S::kNoKernel:
        note_reason(reason::kBootVariables, "the stored bootcmd names no kernel partition");
        return fail(" bootcmd is null!\n", -4);
    case S::kKernelNotSlot:
        note_reason(reason::kBootVariables, "the stored bootcmd names a kernel partition that is no slot");
        return fail("  unknow bootcmd!\n", -4);
    // Bootargs edited by hand, or a switch made from slots out of step: the kernel that runs is
    // unknown, and no kernel partition can be written safely.
    case S::kKernelUnknown: {
        char why[128];
        std::snprintf(why, sizeof why, "bootargs name fs%c and bootcmd ker%c while fs%c runs: the kernel that runs is unknown",
                      s.stored_fs, s.stored_ker, s.running_fs);
        return refuse(reason::kRunningSlotUnknown, why, "  unknow bootcmd!\n", -4);
    }
    default: break;
    }
    std::printf("  current is ker%c \n", s.running_ker);
    return 0;
}

// The boot variables of t with the slot digits set to fs and ker.
env_mtd_table with_slots(env_mtd_table t, const ptb::UpdateSlots &s, char fs, char ker) {
    t.bootargs[s.fs_at] = fs;
    t.bootcmd[s.ker_at] = ker;
    return t;
}

// One planned write, its request and its writer.
struct Step {
    PlannedWrite w;
    update_part req;
    std::unique_ptr<PartitionWrite> writer;
};

// Every refusal that needs nothing erased, before the save that marks the partitions: the
// switched boot variables can be stored, no partition written is a device of the running
// system, and for every partition to be written the partition in the device map, opened, its
// geometry, the component's alignment and its room (bad blocks left out); the partition written
// first, when it is a single copy (a boot loader), is loaded and checked too. 0, or the result
// code after the messages.
int check_plan(const Plan &plan, const upfw_header &h, const mtd_part_info map[UPFW_PART_COUNT],
               const ptb::UpdateSlots &slots, const env_mtd_table &switched, int image,
               const image::SignedDigests &digests, std::vector<Step> *steps) {
    if (!ptb::boot_copies_storable(switched)) {
        note_reason(reason::kBootVariables, "the boot variables switched to the new slot are too long to store");
        return fail("set_env_cmdline faild!\n", -4);
    }
    // A device map naming one node twice.
    const int keep[] = {ptb::slot_partition(ptb::kFs1, slots.running_fs), ptb::slot_partition(ptb::kKer1, slots.running_ker)};
    for (const PlannedWrite &w : plan.writes)
        for (int k : keep)
            if (std::strcmp(map[w.partition].dev, map[k].dev) == 0)
                return refuse(reason::kDeviceMap,
                              std::string(map[k].dev) + " is the running system's " + g_part_str[k] + ", not written",
                              "get_mtd_info faild!\n", -4);
    for (const PlannedWrite &w : plan.writes) {
        Step step{w, {}, nullptr};
        update_part &r = step.req;
        const upfw_entry &e = h.entries[w.entry];
        std::snprintf(r.dev, sizeof r.dev, "%s", map[w.partition].dev);
        // The partition's own name, so that a partition without a record yet still gets one.
        std::snprintf(r.name, sizeof r.name, "%s", map[w.partition].name);
        r.pad = 1;
        r.offset = e.offset;
        r.size = e.size;
        r.flag = e.flag;
        r.addr = e.addr;
        r.version = e.version;
        r.date = e.date;
        if (std::strcmp(r.dev, "/dev/") == 0) {
            const std::string why = std::string("/proc/mtd lists no ") + g_part_str[w.partition] + " partition";
            note_reason(reason::kDeviceMap, why);
            std::fflush(stdout);
            std::fprintf(stderr, "Error: %s\n", why.c_str());
            return write_failed(w.entry);
        }
        const bool spi = w.entry == image::kBld || w.entry == image::kBld2;
        step.writer = spi ? spi_partition_write(r) : nand_partition_write(r);
        if (!step.writer->open() || !step.writer->check()) return write_failed(w.entry);
        steps->push_back(std::move(step));
    }
    // The others are loaded one at a time, each after the one before it was written, so that
    // memory holds no more than one of them.
    if (!steps->empty()) {
        Step &first = steps->front();
        if (single_copy(first.req) &&
            !first.writer->load(image, expected_of(h.entries[first.w.entry].crc32, digests, first.w.entry)))
            return write_failed(first.w.entry);
    }
    return 0;
}

// One save before the first erase: every partition about to be written is recorded as
// incomplete (a single copy with what identifies its contents), the records the plan settled
// are stored whole, and a pending switch to the slot about to be erased is taken back
// (running: the boot variables naming the system that runs), so that a failure or a power cut
// from here on leaves the running system booting and no record claiming data that are not on
// flash. 0 or -4.
int mark(const Plan &plan, const ptb::Table &t, std::vector<Step> &steps, const env_mtd_table *running) {
    std::vector<std::pair<int, std::string>> records = plan.settled;
    for (Step &s : steps) {
        const int part = s.w.partition;
        bool seen = false;
        for (const auto &r : records) seen = seen || r.first == part;
        if (seen || t.marks[part].incomplete) continue;
        ptb::FormerContents former;
        if (single_copy(s.req)) former = former_contents(s.writer->device(), s.writer->geometry(), t.env.records[part]);
        records.emplace_back(part, ptb::incomplete_record_text(part, t.env.records[part].ver, former));
    }
    if (ptb::store_records(records, running) != 0) {
        note_reason(reason::kEnvironmentWriteFailed, "the records cannot be marked before the writes");
        return fail("set_env_partition faild!\n", -4);
    }
    return 0;
}

// The writes, in order, then the boot variables naming the slot written. 0, or the result code
// after the messages.
int execute(std::vector<Step> &steps, const upfw_header &h, int image, const image::SignedDigests &digests,
            const env_mtd_table &switched) {
    for (Step &s : steps) {
        print_request(s.req);
        progress(s.req, 0, false);  // its start, for a front end that shows each partition
        clean_memory_and_sync();
        // The writers check what they write against this header's CRC-32, the one verified, and
        // the signed digest: a single copy before its partition is erased, a slot before it is
        // recorded or booted.
        const int entry = s.w.entry;
        if (s.writer->run(image, expected_of(h.entries[entry].crc32, digests, entry)) != 0) return write_failed(entry);
        s.writer.reset();
        clean_memory_and_sync();
    }
    if (set_env_cmdline(&switched) < 0) {
        note_reason(reason::kEnvironmentWriteFailed, "the boot variables naming the new slot cannot be stored");
        return fail("set_env_cmdline faild!\n", -4);
    }
    std::printf("Update Success:\n");
    return 0;
}

}  // namespace

int run_update(const image::Image &opened, const char *image_path, Mode mode, Plan *plan) {
    Plan unused;
    Plan &out = plan ? *plan : unused;
    out = Plan();
    // An image that could not be opened is told before anything else is asked.
    if (!opened.valid()) {
        opened.require_header(image_path);
        return fail("image_get_header_info faild!\n", -1);
    }
    // A check changes nothing, whoever asks for it: its one save is only tried in memory.
    std::unique_ptr<util::Rehearsal> rehearsal;
    if (mode == Mode::kCheck) rehearsal = std::make_unique<util::Rehearsal>();
    // Without the environment there are no records and no boot variables to go by: say so,
    // rather than what a blank table would make of them.
    if (!env::require_loaded()) return -4;
    if (opened.require_header(image_path) != 0) return fail("image_get_header_info faild!\n", -1);
    const upfw_header &h = opened.header();
    const int image = opened.fd();

    std::printf("Get old ptb information!\n");
    const ptb::Table t = ptb::read_table();

    std::printf("Verify image %s \n", image_path);
    // The header verified is the one the update goes on with, and the signature's digests (on a
    // device that trusts keys) what every written component must match.
    image::SignedDigests digests;
    if (image::verify_open_image(opened, &digests) != 0) {
        note_reason(reason::kDamaged, "the image does not verify");
        return fail("Verify update firmware faild!\n", -2);
    }

    std::printf("Get mtd device information!\n");
    mtd_part_info map[UPFW_PART_COUNT];
    if (get_mtd_info(map) != 0) {
        note_reason(reason::kDeviceMap, "the partitions cannot be read from /proc/mtd");
        return fail("get_mtd_info faild!\n", -4);
    }

    ptb::UpdateSlots slots;
    if (const int r = running_slots(t.env, map, &slots)) return r;
    out.slot = slots.target_fs();
    // The boot variables as they must stand while the other slot is written (naming the system
    // that runs), and as they are stored at the end (naming the slot written). Slots out of
    // step keep their own kernel.
    const env_mtd_table running = with_slots(t.env, slots, slots.running_fs, slots.running_ker);
    const env_mtd_table switched = with_slots(t.env, slots, slots.target_fs(), slots.target_ker());

    Held held[UPFW_PART_COUNT];
    read_held(map, image, h, digests, t, held);
    Plan planned;
    if (const int r = make_plan(h, t, slots, held, &planned)) return r;

    std::vector<Step> steps;
    if (const int r = check_plan(planned, h, map, slots, switched, image, digests, &steps)) return r;
    out.writes = planned.writes;

    if (const int r = mark(planned, t, steps, slots.pending ? &running : nullptr)) return r;
    // A check stops here: the save would have been made, and everything after it writes.
    if (mode == Mode::kCheck) return 0;
    return execute(steps, h, image, digests, switched);
}

}  // namespace upfw::update

using namespace upfw::update;

extern "C" {

UPFW_API int clean_memory_and_sync(void) {
    char command[128];
    std::snprintf(command, sizeof command, "%s", kDropCaches);
    upfw::platform::UniqueFd fd(::open(upfw::platform::rooted(command).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!fd.valid() || upfw::platform::write_full(fd.get(), "3\n", 2) != 2) {
        std::fflush(stdout);
        std::fprintf(stderr, "sh: 1: cannot create %s: %s\n", kDropCaches, std::strerror(errno));
        std::fprintf(stderr, "clean memory error!\n");
        return -1;
    }
    fd.close();
    upfw::platform::sync_all();
    return 0;
}

UPFW_API int UPFW_run_update(const char *image_path) {
    if (!image_path) {
        std::fprintf(stderr, "Please input datafile\n");
        return fail("image_get_header_info faild!\n", -1);
    }
    return run_update(upfw::image::Image::open(image_path), image_path);
}

}  // extern "C"

// The update: verify the image, write the inactive slot and the components whose version
// rules call for it, and only then point the boot arguments at the new slot.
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

enum Entry { kBld = 0, kKer = 1, kFs = 2, kParam = 4, kJpg = 5, kBld2 = 6 };
enum Part { kUboot = 0, kBaseparam = 2, kLogo = 3, kKer1 = 4, kKer2 = 5, kFs1 = 6, kFs2 = 7 };

constexpr const char *kDropCaches = "/proc/sys/vm/drop_caches";

unsigned variant(uint32_t v) { return (v >> 8) & 0xFF; }
unsigned platform(uint32_t v) { return v >> 24; }

bool is_slot(char c) { return c == '1' || c == '2'; }
char other(char slot) { return slot == '1' ? '2' : '1'; }

void fill(update_part &req, const mtd_part_info &part) {
    std::snprintf(req.dev, sizeof req.dev, "%s", part.dev);
    // The partition's own name, so that a partition without a record yet still gets one.
    std::snprintf(req.name, sizeof req.name, "%s", part.name);
    req.pad = 1;
}

void print_request(const update_part &r) {
    std::printf("Update %s partition:\n", r.name);
    std::printf("dev \t    = %s\n", r.dev);
    std::printf("offset   = 0x%08X\n", r.offset);
    std::printf("size\t    = 0x%08X (%d K)\n", r.size, static_cast<int>(r.size / 1024));
    std::printf("addr\t    = 0x%08X\n", r.addr);
    std::printf("flag\t    = 0x%08X\n", r.flag);
    std::printf("date\t    = %s\n", upfw::util::date_text(r.date).c_str());
    std::printf("version = %s\n", upfw::util::version_text(r.version).c_str());
}

int fail(const char *message, int code) {
    std::fflush(stdout);
    std::fputs(message, stderr);
    return code;
}

// A refusal with its cause noted for the programs that drive the update: the line saying why,
// then the update's own failure text.
int refuse(const char *reason, const std::string &why, const char *message, int code) {
    util::note_reason(reason, why);
    std::fflush(stdout);
    std::fprintf(stderr, "Error: %s\n", why.c_str());
    return fail(message, code);
}

// The result of a failed write of entry index, after its writer's own messages.
int write_failed(int index) {
    util::note_reason(util::reason::kFailed, "writing the component of entry " + std::to_string(index) + " failed");
    if (index == kBld || index == kBld2) return -5;
    if (index == kKer) return -8;
    if (index == kFs) return -9;
    return fail("nand_flash_write_file unkown parttition faild!\n", -1);
}

// A single-copy partition, the entries that go there, and their version rule: the boot loader
// only for a newer version of the platform it holds (version bits 24-31: a higher word of
// another platform is no newer boot loader for this board), the base parameters and the logo
// for any other version; either only for the variant (version bits 8-15) of what the
// partition holds.
struct SingleCopy {
    int part;
    int entries[2];
    int count;
    bool newer_only;
};
constexpr SingleCopy kSingleCopies[] = {
    {kUboot, {kBld, kBld2}, 2, true},
    {kBaseparam, {kParam, 0}, 1, false},
    {kLogo, {kJpg, 0}, 1, false},
};

// Whether entry x is due against installed. unknown: the partition's contents are unknown (a
// write cut half-way), and it is written whatever the versions say.
bool due(const SingleCopy &s, const upfw_entry &x, uint32_t installed, bool unknown) {
    if (!upfw::image::has_data(x) || variant(x.version) != variant(installed)) return false;
    if (s.newer_only && platform(x.version) != platform(installed)) return false;
    if (unknown) return true;
    return s.newer_only ? x.version > installed : x.version != installed;
}

}  // namespace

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

int upfw::update::run_update(const upfw::image::Image &opened, const char *image_path, Mode mode, Plan *plan) {
    using upfw::image::has_data;
    using upfw::ptb::FormerContents;
    namespace reason = upfw::util::reason;
    using upfw::util::note_reason;
    Plan unused;
    Plan &out = plan ? *plan : unused;
    out = Plan();
    // An image that could not be opened is told before anything else is asked.
    if (!opened.valid()) {
        opened.require_header(image_path);
        return fail("image_get_header_info faild!\n", -1);
    }
    // A check changes nothing, whoever asks for it: its one save is only tried in memory.
    std::unique_ptr<upfw::util::Rehearsal> rehearsal;
    if (mode == Mode::kCheck) rehearsal = std::make_unique<upfw::util::Rehearsal>();
    // Without the environment there are no records and no boot variables to go by: say so,
    // rather than what a blank table would make of them.
    if (!upfw::env::require_loaded()) return -4;
    if (opened.require_header(image_path) != 0) return fail("image_get_header_info faild!\n", -1);
    const upfw_header &h = opened.header();
    const int image = opened.fd();

    std::printf("Get old ptb information!\n");
    upfw::ptb::Table read = upfw::ptb::read_table();
    env_mtd_table &table = read.env;

    std::printf("Verify image %s \n", image_path);
    // The header verified is the one the update goes on with, and the signature's digests (on a
    // device that trusts keys) what every written component must match.
    upfw::image::SignedDigests digests;
    if (upfw::image::verify_open_image(opened, &digests) != 0) {
        note_reason(reason::kDamaged, "the image does not verify");
        return fail("Verify update firmware faild!\n", -2);
    }

    std::printf("Get mtd device information!\n");
    mtd_part_info map[UPFW_PART_COUNT];
    if (get_mtd_info(map) != 0) {
        note_reason(reason::kDeviceMap, "the partitions cannot be read from /proc/mtd");
        return fail("get_mtd_info faild!\n", -4);
    }

    // The slot digits the switch turns over: the root filesystem the next kernel attaches
    // (ubi.mtd=) and the kernel partition the boot loader reads, not some other word that
    // happens to hold "=fs" or "ker".
    char *fs_digit = upfw::ptb::root_slot_char(table.bootargs);
    if (!fs_digit) {
        note_reason(reason::kBootVariables, "the stored bootargs name no root filesystem slot");
        std::fflush(stdout);
        std::fprintf(stderr, "cmdline: %s \n", table.bootargs);
        return fail("bootargs not find fs, maybe NFS!\n", -4);
    }
    if (!is_slot(*fs_digit)) {
        note_reason(reason::kBootVariables, "the stored bootargs name a root filesystem that is no slot");
        return fail("unknow fs partition!\n", -4);
    }
    // The running system is the one the booted kernel was given. The stored bootargs may name
    // the other slot already: an update or a switch since the boot, not yet rebooted into.
    // A kernel command line that cannot be read, or whose ubi.mtd= names no slot, leaves the
    // running system unknown, and no slot can be written safely.
    std::string not_told;
    const char running_fs = upfw::ptb::running_root_slot(table, map, &not_told);
    if (!running_fs) return refuse(reason::kRunningSlotUnknown, not_told, "unknow fs partition!\n", -4);
    const bool pending = running_fs != *fs_digit;
    std::printf("  current is fs%c \n", running_fs);

    char *ker_digit = upfw::ptb::kernel_slot_char(table.bootcmd);
    if (!ker_digit) {
        note_reason(reason::kBootVariables, "the stored bootcmd names no kernel partition");
        return fail(" bootcmd is null!\n", -4);
    }
    if (!is_slot(*ker_digit)) {
        note_reason(reason::kBootVariables, "the stored bootcmd names a kernel partition that is no slot");
        return fail("  unknow bootcmd!\n", -4);
    }
    // A pending switch turned both digits over, so the kernel that runs is the one in step with
    // the booted root filesystem. A bootcmd not turned over with the bootargs (bootargs edited
    // by hand, or a switch made from slots out of step) leaves that kernel unknown, and no
    // kernel partition can be written safely.
    if (pending && *ker_digit != *fs_digit) {
        char why[128];
        std::snprintf(why, sizeof why, "bootargs name fs%c and bootcmd ker%c while fs%c runs: the kernel that runs is unknown",
                      *fs_digit, *ker_digit, running_fs);
        return refuse(reason::kRunningSlotUnknown, why, "  unknow bootcmd!\n", -4);
    }
    const char running_ker = pending ? running_fs : *ker_digit;
    std::printf("  current is ker%c \n", running_ker);

    // The boot variables as they must stand while the other slot is written (naming the system
    // that runs), and as they are stored at the end (naming the slot written). Each partition
    // goes to the slot that is not running; slots out of step keep their own kernel.
    env_mtd_table running = table;
    running.bootargs[fs_digit - table.bootargs] = running_fs;
    running.bootcmd[ker_digit - table.bootcmd] = running_ker;
    *fs_digit = other(running_fs);
    *ker_digit = other(running_ker);
    out.slot = *fs_digit;
    const int target_fs = *fs_digit == '1' ? kFs1 : kFs2;
    const int target_ker = *ker_digit == '1' ? kKer1 : kKer2;

    update_part req[UPFW_ENTRY_COUNT];
    std::memset(req, 0, sizeof req);
    int part_of[UPFW_ENTRY_COUNT] = {};
    bool mark[UPFW_ENTRY_COUNT] = {};
    const upfw_entry *e = h.entries;
    auto choose = [&](int entry, int part) {
        mark[entry] = true;
        part_of[entry] = part;
        fill(req[entry], map[part]);
    };
    // Records stored by the save that marks the partitions about to be written.
    std::vector<std::pair<int, std::string>> records;
    for (const SingleCopy &s : kSingleCopies) {
        uint32_t before = 0;
        FormerContents former;
        const bool marked = upfw::ptb::record_incomplete(s.part, &before, &former);
        // A write that never finished: what the partition holds decides. Exactly a component
        // of this image: it is recorded, not written again. The contents it had before: the
        // version rules apply as if the record were complete. Neither: it is written whatever
        // the versions say, for the variant it held before.
        bool unknown = marked;
        if (marked) {
            int which = -1;
            const upfw::update::Holds holds = upfw::update::what_partition_holds(
                map[s.part].dev, image, h, digests, s.entries, s.count, former, &which);
            if (holds == upfw::update::Holds::kComponent) {
                records.emplace_back(s.part, upfw::ptb::record_text(s.part, e[which].version, e[which].size, e[which].date));
                continue;
            }
            unknown = holds != upfw::update::Holds::kFormer;
        }
        const uint32_t installed = marked ? before : table.records[s.part].ver;
        bool any = false;
        for (int k = 0; k < s.count; ++k) {
            if (!due(s, e[s.entries[k]], installed, unknown)) continue;
            choose(s.entries[k], s.part);
            any = true;
        }
        // Untouched since it was marked, and not to be written: its record is whole again.
        if (marked && !unknown && !any)
            records.emplace_back(s.part, upfw::ptb::record_text(s.part, before, former.size, former.date));
    }
    if (!has_data(e[kFs])) {
        note_reason(reason::kNoRootFilesystem, "the image holds no root filesystem");
        return fail("No filesys image!\n", -9);
    }
    choose(kFs, target_fs);
    if (!has_data(e[kKer])) {
        note_reason(reason::kNoKernel, "the image holds no kernel");
        return -8;
    }
    choose(kKer, target_ker);

    // Everything that could keep the switch from being stored is found out before anything
    // is erased: a boot variable too long for its copy.
    if (!upfw::ptb::boot_copies_storable(table)) {
        note_reason(reason::kBootVariables, "the boot variables switched to the new slot are too long to store");
        return fail("set_env_cmdline faild!\n", -4);
    }
    // No partition written may be a device of the running system (a device map naming one
    // node twice).
    const int keep[] = {running_fs == '1' ? kFs1 : kFs2, running_ker == '1' ? kKer1 : kKer2};
    for (int i = 0; i < UPFW_ENTRY_COUNT; ++i)
        for (int k : keep)
            if (mark[i] && std::strcmp(map[part_of[i]].dev, map[k].dev) == 0)
                return refuse(reason::kDeviceMap,
                              std::string(map[k].dev) + " is the running system's " + g_part_str[k] + ", not written",
                              "get_mtd_info faild!\n", -4);
    // Every refusal that needs nothing erased, for every partition to be written, before the
    // save that marks them: the partition in the device map, opened, its geometry, the
    // component's alignment and its room (bad blocks left out).
    std::unique_ptr<PartitionWrite> writer[UPFW_ENTRY_COUNT];
    for (int i = 0; i < UPFW_ENTRY_COUNT; ++i) {
        if (!mark[i]) continue;
        update_part &r = req[i];
        r.offset = e[i].offset;
        r.size = e[i].size;
        r.flag = e[i].flag;
        r.addr = e[i].addr;
        r.version = e[i].version;
        r.date = e[i].date;
        if (std::strcmp(r.dev, "/dev/") == 0) {
            const std::string why = std::string("/proc/mtd lists no ") + g_part_str[part_of[i]] + " partition";
            note_reason(reason::kDeviceMap, why);
            std::fflush(stdout);
            std::fprintf(stderr, "Error: %s\n", why.c_str());
            return write_failed(i);
        }
        const bool spi = i == kBld || i == kBld2;
        writer[i] = spi ? spi_partition_write(r) : nand_partition_write(r);
        if (!writer[i]->open() || !writer[i]->check()) return write_failed(i);
    }
    // The partition written first, when it is a single copy (a boot loader), is loaded and
    // checked before anything is stored too; the others are loaded one at a time, each after
    // the one before it was written, so that memory holds no more than one of them.
    for (int i = 0; i < UPFW_ENTRY_COUNT; ++i) {
        if (!mark[i]) continue;
        if (single_copy(req[i]) && !writer[i]->load(image, expected_of(e[i].crc32, digests, i))) return write_failed(i);
        break;
    }
    // What the update writes, in order, and the versions they replace (for a write that never
    // finished, the one before it, as the version rules read it).
    for (int i = 0; i < UPFW_ENTRY_COUNT; ++i) {
        if (!mark[i]) continue;
        bool unfinished = false;
        const uint32_t now = upfw::ptb::installed_version(read, part_of[i], &unfinished);
        out.writes.push_back({i, part_of[i], e[i].version, now, e[i].size, unfinished});
    }
    // One save before the first erase: every partition about to be written is recorded as
    // incomplete (a single copy with what identifies its contents), and a pending switch to the
    // slot about to be erased is taken back, so that a failure or a power cut from here on
    // leaves the running system booting and no record claiming data that are not on flash.
    for (int i = 0; i < UPFW_ENTRY_COUNT; ++i) {
        const int part = part_of[i];
        bool seen = false;
        for (const auto &r : records) seen = seen || r.first == part;
        if (!mark[i] || seen || upfw::ptb::record_incomplete(part)) continue;
        FormerContents former;
        if (single_copy(req[i]))
            former = former_contents(writer[i]->device(), writer[i]->geometry(), table.records[part]);
        records.emplace_back(part, upfw::ptb::incomplete_record_text(part, table.records[part].ver, former));
    }
    if (upfw::ptb::store_records(records, pending ? &running : nullptr) != 0) {
        note_reason(reason::kEnvironmentWriteFailed, "the records cannot be marked before the writes");
        return fail("set_env_partition faild!\n", -4);
    }
    // A check stops here: the save would have been made, and everything after it writes.
    if (mode == Mode::kCheck) return 0;

    for (int i = 0; i < UPFW_ENTRY_COUNT; ++i) {
        if (!mark[i]) continue;
        print_request(req[i]);
        progress(req[i], 0, false);  // its start, for a front end that shows each partition
        clean_memory_and_sync();
        // The writers check what they write against this header's CRC-32, the one verified, and
        // the signed digest: a single copy before its partition is erased, a slot before it is
        // recorded or booted.
        if (writer[i]->run(image, expected_of(e[i].crc32, digests, i)) != 0) return write_failed(i);
        writer[i].reset();
        clean_memory_and_sync();
    }

    if (set_env_cmdline(&table) < 0) {
        note_reason(reason::kEnvironmentWriteFailed, "the boot variables naming the new slot cannot be stored");
        return fail("set_env_cmdline faild!\n", -4);
    }
    std::printf("Update Success:\n");
    return 0;
}

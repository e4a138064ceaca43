// Partition records and boot settings: what the library uses inside beside the C API.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "upfw/ptb.h"

namespace upfw::ptb {

// Partition indexes: of the device map, the records and g_part_str alike.
enum Part : int {
    kUboot = 0, kEnv = 1, kBaseparam = 2, kLogo = 3, kKer1 = 4, kKer2 = 5, kFs1 = 6, kFs2 = 7, kCfg = 8, kOem = 9, kRsd = 10,
};

// A null argument to an exported function: -1 with errno EINVAL.
int invalid_argument();

// Longest boot variable that the table's 512-byte copies hold.
constexpr uint32_t kMaxBootVar = 511;

// "a.b.c.d", each number of at most two digits, to a version word; 0 with a message (none
// when quiet) when the text is malformed.
uint32_t parse_uboot_version(const char *text, bool *ok = nullptr, bool quiet = false);

// --version listing.
void display_version();

// What the running kernel's command line says of the root filesystem that runs: its first
// ubi.mtd= parameter, whose MTD device (a name, a number or a /dev path, resolved through
// map) must be fs1 or fs2.
struct BootedRoot {
    // kNone: no ubi.mtd= at all (a network root), the stored bootargs decide; kSlot: slot runs;
    // kUnknown: the root filesystem that runs cannot be told, and nothing may be written.
    enum Kind { kNone, kSlot, kUnknown } kind = kNone;
    char slot = 0;    // '1' or '2' for kSlot
    std::string why;  // kUnknown: one line saying why, without "Error: " and line end
};

// From the text of a kernel command line, split as the kernel splits it; what follows "--"
// is not looked at.
BootedRoot booted_root_of(const std::string &cmdline, const mtd_part_info map[UPFW_PART_COUNT]);

// From /proc/cmdline, read whole: kNone when the file does not exist, kUnknown when it exists
// but cannot be read. Prints nothing and writes nothing.
BootedRoot booted_root(const mtd_part_info map[UPFW_PART_COUNT]);

// The root filesystem slot that runs, as the update reads it: the slot /proc/cmdline names
// (booted_root with map); without ubi.mtd= there, the slot the stored bootargs of t name
// (root_slot_char). '1' or '2'; 0 when it cannot be told, with why (when given) set to one
// line saying why. Prints nothing, writes nothing.
char running_root_slot(const env_mtd_table &t, const mtd_part_info map[UPFW_PART_COUNT], std::string *why);

// Which slot runs and which boots, each by a rule of its own: the update's, the compatibility
// rules', the status's and the listings'. Each reads the stored boot variables of the table
// given and, where it says so, the running kernel's command line; none prints or writes.

// The slot number of a slot digit: 1 or 2 for '1' or '2', 0 for anything else.
inline int slot_number(char digit) { return digit == '1' ? 1 : digit == '2' ? 2 : 0; }

// The partition of slot digit ('1' or '2') of the pair that starts at first (kKer1 or kFs1);
// -1 for any other digit.
int slot_partition(Part first, char digit);

// The slots an update goes by. The root filesystem that runs is running_root_slot's. The
// kernel that runs is the one the stored bootcmd names, or, while a switch is pending (the
// stored bootargs name the other root filesystem already), the one in step with the root
// filesystem that runs: a bootcmd not turned over with the bootargs leaves it unknown. Each is
// written to the other slot. The first problem met, in this order, is told.
struct UpdateSlots {
    enum Problem {
        kNone,
        kNoRootSlot,      // the stored bootargs name no root filesystem slot (a network root)
        kRootNotSlot,     // they name a root filesystem that is no slot
        kRunningUnknown,  // the root filesystem that runs cannot be told (why says why)
        kNoKernel,        // the stored bootcmd names no kernel partition
        kKernelNotSlot,   // it names a kernel partition that is no slot
        kKernelUnknown,   // a pending switch whose bootcmd was not turned over with the bootargs
    } problem = kNone;
    std::string why;
    size_t fs_at = 0, ker_at = 0;   // where the slot digits stand in the stored bootargs and bootcmd
    char stored_fs = 0, stored_ker = 0;    // the digits there (kNone: '1' or '2')
    char running_fs = 0, running_ker = 0;  // the slots that run
    bool pending = false;                  // the stored bootargs name the other slot already
    char target_fs() const { return running_fs == '1' ? '2' : '1'; }
    char target_ker() const { return running_ker == '1' ? '2' : '1'; }
};
UpdateSlots update_slots(const env_mtd_table &t, const mtd_part_info map[UPFW_PART_COUNT]);

// The record of the root filesystem whose installed series the compatibility rules read
// (kFs1 or kFs2): the slot the running kernel names by partition name, else the one the
// stored bootargs boot, both read from their ubi.mtd= parameter as the update reads them; fs1
// when neither names fs2. Not any "fs2" in the text: a partition list (mtdparts=...(fs2)) or
// another parameter that holds it would have the series read from the slot that does not run.
int rules_root_record(const env_mtd_table &t);

// The slot that boots next, as the status tells it: the one bootargs and bootcmd both name,
// 0 when they name no slot or two different ones.
int next_boot_slot(const env_mtd_table &t);

// How the listings mark a record: kCurrent when its name occurs anywhere in the stored bootargs
// or bootcmd, else kNfs for a root filesystem partition (its name holds "fs") when the bootargs
// mention nfs, else kPlain.
enum class Listed { kPlain, kCurrent, kNfs };
Listed listed_as(const env_mtd_table &t, const char *record_name);

// Where a slot switch turns the root filesystem slot over in a bootargs text: the character
// right after "fs" in the value of its first ubi.mtd= parameter, as the kernel reads the text
// (the root filesystem the boot loader's next kernel attaches); nullptr when that parameter
// names its device otherwise (a number, a node). A text without ubi.mtd= falls back to the
// character after its first "=fs", or nullptr without one.
char *root_slot_char(char *bootargs);

// Where a slot switch turns the kernel slot over in a bootcmd text: the character after "ker"
// in the first word that is exactly kerN (a partition the boot loader reads the kernel from,
// words ending at white space, ';' or a quote); without such a word, the character after the
// first "ker"; nullptr without one.
char *kernel_slot_char(char *bootcmd);

// What the mark of a single-copy partition (boot loader, base parameters, logo) keeps of the
// contents the partition had before its write began, so that the next update can tell them from
// a write cut half-way: the record's size and date (its version is the mark's own word), and the
// CRC-32 of all the partition's good blocks as they were. known is false for a mark without them
// (an A/B slot, contents that could not be read, or a mark of an older version of the tool).
struct FormerContents {
    bool known = false;
    uint32_t size = 0, date = 0, flash_crc = 0;
};

// Whether the record of partition index (0-10) in the environment now is marked incomplete: its
// partition was being erased or written and the write has not been verified since. before,
// when given, receives the version the record held before the write began (kept for the version
// rules only), and former what the mark keeps of the contents.
bool record_incomplete(int index, uint32_t *before = nullptr, FormerContents *former = nullptr);

// The mark of a record whose write never finished, as record_incomplete reads it.
struct Mark {
    bool incomplete = false;
    uint32_t before = 0;    // the version the record held before the write began
    FormerContents former;  // what the mark keeps of the contents before
};

// The partition records and boot-variable copies as read from the environment once, each
// record with its mark.
struct Table {
    env_mtd_table env = {};  // as get_env_mtd_table gives it
    Mark marks[UPFW_PART_COUNT];
};

// get_env_mtd_table's reading of the records and boot-variable copies, their marks with them.
// store_migration false reads the same values but leaves a boot-loader version taken from `ver`
// unstored (and says nothing of one it cannot read), so that a caller that must write nothing
// sees what the table would hold.
Table read_table(bool store_migration = true);

// The installed version of partition index (0-10) as the version rules and the compatibility
// check read it from t: the record's, or for a record marked incomplete the one it held before.
uint32_t installed_version(const Table &t, int index, bool *incomplete = nullptr);

// The text of a complete record of partition index (stored under the partition's own name).
std::string record_text(int index, uint32_t ver, uint32_t size, uint32_t date);

// The text of partition index's record marked incomplete: it states nothing (version, size and
// date 0 as the record format reads it) and carries after them the version held before and,
// when known, what the mark keeps of the former contents.
std::string incomplete_record_text(int index, uint32_t before, const FormerContents &former);

// Stores the given record texts (partition index, text) and, with boot given, its two
// boot-variable copies, all in one environment save. Nothing is stored when any of it cannot
// be; nothing at all is saved when there is nothing to store. 0, or -1 after the store's message.
int store_records(const std::vector<std::pair<int, std::string>> &records, const env_mtd_table *boot);

// Whether set_env_cmdline can store both copies of table: each is terminated and the
// variable it would replace is not longer than a copy holds. Prints the reason when not.
bool boot_copies_storable(const env_mtd_table &table);

}  // namespace upfw::ptb

// Partition records and boot settings: what the library uses inside beside the C API.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "upfw/ptb.h"

namespace upfw::ptb {

// A null argument to an exported function: -1 with errno EINVAL.
int invalid_argument();

// Longest boot variable that the table's 512-byte copies hold.
constexpr uint32_t kMaxBootVar = 511;

// "a.b.c.d", each number of at most two digits, to a version word; 0 with a message when
// the text is malformed.
uint32_t parse_uboot_version(const char *text, bool *ok = nullptr);

// --version listing.
void display_version();

// The root filesystem slot ('1' or '2') that the running kernel was booted with: the digit
// of "ubi.mtd=fsN" on /proc/cmdline. 0 when the file is missing or names no such slot (a
// network root), and the stored bootargs must stand in for it.
char booted_slot();

// What the mark of a single-copy partition (boot loader, base parameters, logo) keeps of the
// contents the partition had before its write began, so that the next update can tell them from
// a write cut half-way: the record's size and date (its version is the mark's own word), and the
// CRC-32 of all the partition's good blocks as they were. known is false for a mark without them
// (an A/B slot, contents that could not be read, or a mark of an older version of the tool).
struct FormerContents {
    bool known = false;
    uint32_t size = 0, date = 0, flash_crc = 0;
};

// Whether the record of partition index (0-10) is marked incomplete: its partition was being
// erased or written and the write has not been verified since. before, when given, receives
// the version the record held before the write began (kept for the version rules only), and
// former what the mark keeps of the contents.
bool record_incomplete(int index, uint32_t *before = nullptr, FormerContents *former = nullptr);

// The installed version of partition index as the version rules and the compatibility check
// read it: the record's, or for a record marked incomplete the one it held before.
uint32_t installed_version(const env_mtd_table &table, int index, bool *incomplete = nullptr);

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

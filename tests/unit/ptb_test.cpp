/*
 * Tests the partition table kept in the board environment and the boot variables around it,
 * against a simulated board. PtbTest::load sets up a board holding exactly the given environment
 * entries, opens the environment with env_init and empties /sim/flash.log. A test can then tell
 * from the log whether a later call stored anything; flash() reads back stored copy 0, and
 * TearDown closes the environment. The tests cover reading and storing partition records and their
 * incomplete marks, the boot loader version taken from `ver`, the device map from /proc/mtd, the
 * running root slot from the kernel command line, slot switching in bootargs and bootcmd, boot
 * state, memory size and the status listings. The RunningRoot tests without the fixture call the
 * parsers directly with a DeviceMap and open no environment.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fixture.h"
#include "ptb/ptb.h"
#include "upfw/env.h"
#include "upfw/ptb.h"

namespace {

using upfw::test::capture;
using upfw::test::read_env_copy;
using upfw::test::read_file;
using upfw::test::TempRoot;
using upfw::test::write_env_copy;
using upfw::test::write_file;

// One fixture serves tests that load a single board and tests that load one per case; load is
// called again after env_deinit in the looping tests.
struct PtbTest : ::testing::Test {
    using EnvCopy = upfw::test::EnvCopy;
    std::unique_ptr<TempRoot> root;
    // A board whose environment holds exactly these entries.
    void load(const std::vector<std::string> &entries) {
        upfw::test::board_with(root, entries);
        // ASSERT_EQ inside a helper only returns from load, so a failed env_init does not stop the
        // calling test, which then runs on an unopened environment.
        ASSERT_EQ(env_init(), 0);
        // Emptied after env_init so that whatever opening the environment wrote is not counted;
        // flash_log() then holds only what the test's own calls stored.
        write_file(root->at("/sim/flash.log"), "");
    }
    std::string flash_log() { return read_file(root->at("/sim/flash.log")); }
    // Reads environment copy 0 from the board root; get gives "<absent>" for a variable that is
    // not there.
    EnvCopy flash() { return read_env_copy(root->path(), 0); }
    // get_env_mtd_table's return value is ignored. Reading the table is not read-only:
    // BootLoaderVersionMigration shows a reading that stores the uboot record.
    env_mtd_table table() {
        env_mtd_table t;
        get_env_mtd_table(&t);
        return t;
    }
    // Runs even when a test's last step already called env_deinit, as the looping tests do, so
    // env_deinit is then called twice.
    void TearDown() override { env_deinit(); }
};

// The installed versions are the table's, as it was read: a mark stored or lifted since does
// not change what it says, and a table without the environment behind it says the same.
TEST_F(PtbTest, InstalledVersionsAreTheTablesOwn) {
    // The uboot record carries an incomplete mark holding the version 0x48010105 that was there
    // before; its own fields are zero.
    load({"uboot=name:uboot\tver:0x00000000\tsize:0\tdate:0x00000000 incomplete:0x48010105 ",
          "fs1=name:fs1\tver:0x48090103\tsize:9\tdate:0x1 "});
    // Snapshot taken before any change; the checks below read only this snapshot.
    const upfw::ptb::Table before = upfw::ptb::read_table();
    // Writing the uboot record lifts its mark, store_records marks fs1 (index 6) incomplete, and
    // env_deinit then closes the environment: the snapshot must still report the state it was read
    // in.
    env_partition done = {"uboot", 9, 0x48010106, 2};
    ASSERT_EQ(set_env_partition(&done), 0);
    ASSERT_EQ(upfw::ptb::store_records({{6, upfw::ptb::incomplete_record_text(6, 0x48090103, {})}}, nullptr), 0);
    env_deinit();
    bool incomplete = false;
    EXPECT_EQ(upfw::ptb::installed_version(before, 0, &incomplete), 0x48010105u);
    EXPECT_TRUE(incomplete);
    EXPECT_EQ(upfw::ptb::installed_version(before, 6, &incomplete), 0x48090103u);
    EXPECT_FALSE(incomplete);
    // A table filled by hand and never read from an environment: a record with no mark gives its
    // own version, and a mark gives the mark's version and sets incomplete.
    upfw::ptb::Table by_hand;
    by_hand.env.records[4].ver = 0x48010001;
    by_hand.marks[5] = {true, 0x48010002, {}};
    EXPECT_EQ(upfw::ptb::installed_version(by_hand, 4, &incomplete), 0x48010001u);
    EXPECT_FALSE(incomplete);
    EXPECT_EQ(upfw::ptb::installed_version(by_hand, 5, &incomplete), 0x48010002u);
    EXPECT_TRUE(incomplete);
}

struct RecordCase {
    const char *text;
    const char *name;
    uint32_t ver, size, date;
};

TEST_F(PtbTest, RecordTextsAreReadFieldByField) {
    // Fields may be split by tabs or spaces; without a separator the following fields become part
    // of the name. A text not starting exactly with "name:", even after one leading space, reads
    // as an empty record. Missing or unreadable fields read 0. The name keeps its first 31
    // characters and ver its first eight hex digits, so 0x123456789 reads as 0x12345678.
    const RecordCase cases[] = {
        {"name:ker1\tver:0x48010001\tsize:4194304\tdate:0x07e80111 ", "ker1", 0x48010001, 4194304, 0x07e80111},
        {"name:ker1 ver:0x48010001 size:4194304 date:0x07e80111", "ker1", 0x48010001, 4194304, 0x07e80111},
        {"name:ker1ver:0x1size:2date:0x3", "ker1ver:0x1size:2date:0x3", 0, 0, 0},
        {"name:cfg", "cfg", 0, 0, 0},
        {"name:cfg\tver:0x12\tsize:x", "cfg", 0x12, 0, 0},
        {"ker1\tver:0x48010001\tsize:1\tdate:0x2 ", "", 0, 0, 0},
        {" name:ker1\tver:0x48010001\tsize:1\tdate:0x2 ", "", 0, 0, 0},
        {"name:abcdefghijklmnopqrstuvwxyz0123456789\tver:0x1", "abcdefghijklmnopqrstuvwxyz01234", 0, 0, 0},
        {"name:fs1\tver:0x123456789\tsize:1", "fs1", 0x12345678, 0, 0},
    };
    for (const auto &c : cases) {
        // A fresh board per case holding only the ker1 entry, closed again at the end of the
        // iteration.
        load({std::string("ker1=") + c.text});
        env_mtd_table t = table();
        // Index 4 is ker1; these tests also use 0 for uboot, 3 logo, 5 ker2, 6 fs1, 7 fs2, 9 oem
        // and 10 rsd.
        const env_partition &r = t.records[4];
        EXPECT_STREQ(r.name, c.name) << c.text;
        EXPECT_EQ(r.ver, c.ver) << c.text;
        EXPECT_EQ(r.size, c.size) << c.text;
        EXPECT_EQ(r.date, c.date) << c.text;
        env_deinit();
    }
}

TEST_F(PtbTest, EmptyEnvironmentGivesZeroRecordsAndEmptyCopies) {
    load({});
    env_mtd_table t = table();
    env_mtd_table zero;
    // memset zeroes every byte, padding included, because memcmp compares the whole objects byte
    // by byte.
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&t, &zero, sizeof t), 0);
    EXPECT_EQ(flash_log(), "");
}

TEST_F(PtbTest, StoredRecordReadsBackAndNamelessOneIsRefused) {
    // A `ver` text with no version in it, like the "no platform code" text in
    // BootLoaderVersionMigration, which stores nothing.
    load({"ver=none"});
    env_partition rec{};
    std::strcpy(rec.name, "ker1");
    rec.ver = 0x48010001;
    rec.size = 4194304;
    rec.date = 0x07e80111;
    ASSERT_EQ(set_env_partition(&rec), 0);
    // Stored form: tab-separated fields, ver and date as 0x followed by eight hex digits, size in
    // decimal, and one trailing space.
    EXPECT_EQ(flash().get("ker1"), "name:ker1\tver:0x48010001\tsize:4194304\tdate:0x07e80111 ");
    env_mtd_table t = table();
    // rec was value-initialized, so the unused bytes of its name are zero and the record read back
    // matches it byte for byte.
    EXPECT_EQ(std::memcmp(&t.records[4], &rec, sizeof rec), 0);

    env_partition nameless{};
    nameless.size = 1;
    // A record with an empty name is refused with -1, and nothing is stored under an empty
    // variable name.
    auto out = capture([&] { return set_env_partition(&nameless); });
    EXPECT_EQ(out.result, -1);
    EXPECT_EQ(flash().get(""), "<absent>");
}

TEST_F(PtbTest, BootLoaderVersionMigration) {
    // A version with a variant number is never migrated.
    load({"uboot=name:uboot\tver:0x4801011a\tsize:1\tdate:0x1 ", "ver=boot 72.2.2.2"});
    EXPECT_EQ(table().records[0].ver, 0x4801011au);
    EXPECT_EQ(flash_log(), "");
    env_deinit();

    // Without one, every reading takes it from `ver` and stores the record again.
    load({"uboot=name:uboot\tver:0x4801001a\tsize:1\tdate:0x1 ", "ver=Loader 2024 72.1.0.26 (Jan)"});
    EXPECT_EQ(table().records[0].ver, 0x4801001au);
    EXPECT_EQ(upfw::test::env_saves(flash_log()), 1u);
    table();
    EXPECT_EQ(upfw::test::env_saves(flash_log()), 2u);
    env_deinit();

    // A version text it cannot read is reported and stores nothing, on every reading.
    load({"uboot=name:uboot\tver:0x4801001a\tsize:1\tdate:0x1 ", "ver=x 72.1"});
    // The version read is 0 while the stored record keeps 0x4801001a; the message goes to standard
    // output.
    auto out = capture([&] { return table().records[0].ver; });
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.out, "uboot version format invalid, eg: xx.xx.xx.xx\n");
    EXPECT_EQ(flash_log(), "");
    EXPECT_EQ(flash().get("uboot"), "name:uboot\tver:0x4801001a\tsize:1\tdate:0x1 ");
    env_deinit();

    // A readable one on a board without a uboot record gives it one under its own name.
    load({"ver=x 72.1.0.3"});
    table();
    // The created record has size 0 and a zero date.
    EXPECT_EQ(flash().get("uboot"), "name:uboot\tver:0x48010003\tsize:0\tdate:0x00000000 ");
    env_deinit();

    load({"ver=no platform code"});
    table();
    EXPECT_EQ(flash_log(), "");
}

TEST_F(PtbTest, StoringTheTableAndTheBootVariables) {
    load({"uboot=name:uboot\tver:0x48010100\tsize:1\tdate:0x1 ", "ker1=name:ker1\tver:0x1\tsize:2\tdate:0x3 ",
          "fs1=name:xfs\tver:0x1\tsize:2\tdate:0x3 ", "bootargs=a=fs1", "bootcmd=ker1"});
    // Changing one field and storing the whole table writes the record in full, with ver and date
    // padded to eight hex digits.
    env_mtd_table t = table();
    t.records[4].size = 99;
    ASSERT_EQ(set_env_mtd_table(&t), 0);
    EXPECT_EQ(flash().get("ker1"), "name:ker1\tver:0x00000001\tsize:99\tdate:0x00000003 ");
    // rsd had no record, and none is created.
    EXPECT_EQ(flash().get("rsd"), "<absent>");
    EXPECT_EQ(flash().get("xfs"), "<absent>");  // a record under a foreign name is skipped

    // Empty bootargs and bootcmd copies store nothing at all.
    env_mtd_table empty{};
    write_file(root->at("/sim/flash.log"), "");
    EXPECT_EQ(set_env_cmdline(&empty), 0);
    EXPECT_EQ(flash_log(), "");
    std::strcpy(t.bootargs, "b=fs2");
    std::strcpy(t.bootcmd, "ker2");
    ASSERT_EQ(set_env_cmdline(&t), 0);
    EXPECT_EQ(flash().get("bootargs"), "b=fs2");
    EXPECT_EQ(flash().get("bootcmd"), "ker2");
}

TEST_F(PtbTest, BootArgumentsLongerThanACopyAreNeverCutOnStore) {
    const std::string long_args = "ubi.mtd=fs1 " + std::string(600, 'a');
    load({"bootargs=" + long_args, "bootcmd=nand read ker1"});
    env_mtd_table t = table();
    // A copy holds 511 characters plus its terminator, so the 612-character bootargs reads back
    // cut short.
    EXPECT_EQ(std::strlen(t.bootargs), 511u);
    // The cut copy is refused on store, and the full text stays in flash.
    auto out = capture([&] { return set_env_cmdline(&t); });
    EXPECT_EQ(out.result, -1);
    EXPECT_EQ(out.err, "Error: bootargs is longer than 511 characters, not stored\n");
    EXPECT_EQ(flash().get("bootargs"), long_args);
    // Both or neither: the kernel is never switched without the root filesystem.
    std::strcpy(t.bootcmd, "nand read ker2");
    EXPECT_EQ(capture([&] { return set_env_cmdline(&t); }).result, -1);
    EXPECT_EQ(capture([] { return set_env_boot(2); }).result, -1);
    EXPECT_EQ(flash().get("bootargs"), long_args);
    EXPECT_EQ(flash().get("bootcmd"), "nand read ker1");
    EXPECT_EQ(flash_log(), "");
    // 512 characters is one over the limit for set_ptb_cmdline as well.
    EXPECT_EQ(capture([] { return set_ptb_cmdline(std::string(512, 'c').c_str()); }).result, -1);

    // A copy without its terminator is refused, not read past.
    env_mtd_table open_ended = table();
    // Fills bootcmd to its last byte so it has no terminator; errno is cleared first, so the
    // EINVAL checked afterwards comes from this call.
    std::memset(open_ended.bootcmd, 'k', sizeof open_ended.bootcmd);
    errno = 0;
    auto unterminated = capture([&] { return set_env_cmdline(&open_ended); });
    EXPECT_EQ(unterminated.result, -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_NE(unterminated.err.find("Error: the bootcmd copy is not terminated, not stored\n"), std::string::npos);
    EXPECT_EQ(flash_log(), "");
}

TEST_F(PtbTest, IncompleteRecordsStateNothingAndKeepTheirMark) {
    // An incomplete mark: zero fields, then incomplete: and the version the partition held before.
    const std::string marked = "name:uboot\tver:0x00000000\tsize:0\tdate:0x00000000 incomplete:0x48010105 ";
    load({"uboot=" + marked, "ver=U-Boot 72.1.1.5", "fs2=name:fs2\tver:0x48090103\tsize:9\tdate:0x1 "});
    env_mtd_table t = table();
    // Read with the record format it states nothing, and the loader's own version text does
    // not turn it into a complete record.
    EXPECT_EQ(t.records[0].ver, 0u);
    EXPECT_EQ(t.records[0].size, 0u);
    EXPECT_EQ(flash_log(), "");
    // read_table sees the mark: index 0 reports 0x48010105 as incomplete, and index 7 (fs2,
    // unmarked) reports its own version.
    const upfw::ptb::Table marks = upfw::ptb::read_table();
    bool incomplete = false;
    EXPECT_EQ(upfw::ptb::installed_version(marks, 0, &incomplete), 0x48010105u);
    EXPECT_TRUE(incomplete);
    EXPECT_EQ(upfw::ptb::installed_version(marks, 7, &incomplete), 0x48090103u);
    EXPECT_FALSE(incomplete);
    // A table stored back unchanged keeps the mark; a write of the partition lifts it.
    ASSERT_EQ(set_env_mtd_table(&t), 0);
    EXPECT_EQ(flash().get("uboot"), marked);
    // With empty FormerContents the text is the zero fields plus incomplete and the version;
    // set_env_partition on fs2 then replaces it, and record_incomplete turns false.
    ASSERT_EQ(upfw::ptb::store_records({{7, upfw::ptb::incomplete_record_text(7, 0x48090103, {})}}, nullptr), 0);
    EXPECT_EQ(flash().get("fs2"), "name:fs2\tver:0x00000000\tsize:0\tdate:0x00000000 incomplete:0x48090103 ");
    EXPECT_TRUE(upfw::ptb::record_incomplete(7));
    env_partition done = {"fs2", 9, 0x4809010a, 2};
    ASSERT_EQ(set_env_partition(&done), 0);
    EXPECT_FALSE(upfw::ptb::record_incomplete(7));

    // A single copy's mark keeps what identifies its former contents; read with the record
    // format it still states nothing. A mark without them (an older tool's) reads as unknown.
    upfw::ptb::FormerContents former{true, 262144, 0x07e80111, 0x1a2b3c4d};
    ASSERT_EQ(upfw::ptb::store_records({{3, upfw::ptb::incomplete_record_text(3, 0x48000101, former)}}, nullptr), 0);
    EXPECT_EQ(flash().get("logo"), "name:logo\tver:0x00000000\tsize:0\tdate:0x00000000 incomplete:0x48000101 "
                                   "was_size:262144 was_date:0x07e80111 flash_crc:0x1a2b3c4d ");
    t = table();
    // table() still reads zeros for the logo record; only record_incomplete returns the former
    // contents.
    EXPECT_EQ(t.records[3].ver, 0u);
    EXPECT_EQ(t.records[3].size, 0u);
    EXPECT_EQ(t.records[3].date, 0u);
    uint32_t before = 0;
    upfw::ptb::FormerContents read;
    ASSERT_TRUE(upfw::ptb::record_incomplete(3, &before, &read));
    EXPECT_EQ(before, 0x48000101u);
    EXPECT_TRUE(read.known);
    EXPECT_EQ(read.size, 262144u);
    EXPECT_EQ(read.date, 0x07e80111u);
    EXPECT_EQ(read.flash_crc, 0x1a2b3c4du);
    // The uboot mark from the start of the test has no former-contents fields, so known is false.
    ASSERT_TRUE(upfw::ptb::record_incomplete(0, &before, &read));
    EXPECT_FALSE(read.known);
    // Fields that do not read whole keep nothing either.
    for (const char *tail : {"was_size:262144was_date:0x07e80111 flash_crc:0x1a2b3c4d ",
                             "was_size:262144 was_date:0x07e80111 flash_crc:0x1a2b3c4dzz ",
                             "was_size:4294967296 was_date:0x07e80111 flash_crc:0x1a2b3c4d ",
                             "was_date:0x07e80111 was_size:262144 flash_crc:0x1a2b3c4d "}) {
        const std::string text = std::string("name:logo\tver:0x00000000\tsize:0\tdate:0x00000000 incomplete:0x48000101 ") + tail;
        ASSERT_EQ(upfw::ptb::store_records({{3, text}}, nullptr), 0);
        ASSERT_TRUE(upfw::ptb::record_incomplete(3, &before, &read)) << tail;
        EXPECT_FALSE(read.known) << tail;
    }
}

TEST_F(PtbTest, DeviceMapAndPartitionNames) {
    load({});
    // Partitions whose names hold another's name come first; only the whole quoted name counts.
    write_file(root->at("/proc/mtd"),
               "dev:    size   erasesize  name\nmtd0: 00080000 00010000 \"uboot\"\nmtd1: 00020000 00010000 \"env\"\n"
               "mtd11: 00100000 00020000 \"logo_fs2\"\nmtd12: 00100000 00020000 \"fs1 \"\nmtd13: 1 2 \"xker2\"\n"
               "mtd14: 1 2 rsd\nmtd6: 00200000 00020000 \"fs1\"\nmtd7: 00200000 00020000 \"fs2\"\n"
               "mtd_with_a_very_long_device_name: 1 2 \"ker1\"\n");
    // One entry per partition index, filled from /proc/mtd by whole quoted names.
    mtd_part_info info[UPFW_PART_COUNT];
    ASSERT_EQ(get_mtd_info(info), 0);
    EXPECT_STREQ(info[0].dev, "/dev/mtd0");
    EXPECT_STREQ(info[1].dev, "/dev/mtd1");
    EXPECT_STREQ(info[6].dev, "/dev/mtd6");
    // fs1 matches mtd6 only; "fs1 " with a trailing space on mtd12 does not count.
    EXPECT_STREQ(info[6].name, "fs1");
    EXPECT_STREQ(info[7].dev, "/dev/mtd7");
    // oem is not listed, so its dev stays the bare "/dev/" prefix while its name is still filled
    // in.
    EXPECT_STREQ(info[9].dev, "/dev/");
    EXPECT_STREQ(info[9].name, "oem");
    EXPECT_STREQ(info[4].dev, "/dev/");  // too long to hold: refused, not cut
    // logo appears only inside logo_fs2, ker2 only inside xker2, and rsd is unquoted, so none of
    // the three is found.
    for (int inside_another : {3, 5, 10})  // logo, ker2, rsd
        EXPECT_STREQ(info[inside_another].dev, "/dev/") << inside_another;

    // Ten bytes, exactly enough for "baseparam" and its terminator.
    char name[10] = "unchanged";
    // Index 11 and -1 are refused and leave the buffer untouched, even though g_part_str has an
    // entry "all" at 11.
    EXPECT_EQ(get_part_name(11, name), -1);
    EXPECT_EQ(get_part_name(-1, name), -1);
    EXPECT_STREQ(name, "unchanged");
    EXPECT_EQ(get_part_name(2, name), 0);
    EXPECT_STREQ(name, "baseparam");
    EXPECT_STREQ(g_part_str[11], "all");
}

// The board's device map: partition i on /dev/mtdi, rsd not listed.
struct DeviceMap {
    mtd_part_info part[UPFW_PART_COUNT];
    // Index 10 (rsd) gets the bare "/dev/" that get_mtd_info leaves for an unlisted partition;
    // names come from g_part_str.
    DeviceMap() {
        for (int i = 0; i < UPFW_PART_COUNT; ++i) {
            std::snprintf(part[i].dev, sizeof part[i].dev, i == 10 ? "/dev/" : "/dev/mtd%d", i);
            std::snprintf(part[i].name, sizeof part[i].name, "%s", g_part_str[i]);
        }
    }
    // Replaces one partition's node and returns the map, so a case can build its map in one
    // expression.
    DeviceMap &on(int index, const char *dev) {
        std::snprintf(part[index].dev, sizeof part[index].dev, "%s", dev);
        return *this;
    }
};

using Booted = upfw::ptb::BootedRoot;

// The reason booted_root_of gives when the first ubi.mtd parameter names no slot; word is that
// parameter as written.
std::string cannot_tell(const std::string &word) {
    return "the kernel command line's " + word + " names no root filesystem slot; the running system cannot be told";
}

TEST(RunningRoot, TheFirstUbiMtdParameterAsTheKernelReadsItNamesTheSlot) {
    struct Case {
        std::string cmdline;
        Booted::Kind kind;
        char slot;
    };
    const Case cases[] = {
        {"console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs\n", Booted::kSlot, '1'},
        {"ubi.mtd=fs2", Booted::kSlot, '2'},
        // Only a parameter named ubi.mtd counts, and the first one.
        {"xubi.mtd=fs2 ubi.mtd=fs1", Booted::kSlot, '1'},
        {"ubi.mtdx=fs2 ubi.mtd=fs1", Booted::kSlot, '1'},
        {"ubi.mtd=fs2 ubi.mtd=fs1", Booted::kSlot, '2'},
        {"initrd=fs2 ubi.mtd=fs1", Booted::kSlot, '1'},
        // Quotes group words and are not part of a parameter's value.
        {"foo=\"a ubi.mtd=fs2\" ubi.mtd=fs1", Booted::kSlot, '1'},
        {"\"foo ubi.mtd=fs2\" ubi.mtd=fs1", Booted::kSlot, '1'},
        {"\"ubi.mtd=fs2\" ubi.mtd=fs1", Booted::kSlot, '2'},
        {"ubi.mtd=\"fs2\"", Booted::kSlot, '2'},
        {"ubi.\"mtd\"=fs2 ubi.mtd=fs1", Booted::kSlot, '1'},
        // White space of any kind separates; what follows -- is init's.
        {"quiet\tubi.mtd=fs2\n", Booted::kSlot, '2'},
        {"ro\xa0ubi.mtd=fs2 ubi.mtd=fs1", Booted::kSlot, '2'},
        {"ubi.mtd=fs1 -- ubi.mtd=fs2", Booted::kSlot, '1'},
        {"root=/dev/nfs -- ubi.mtd=fs1", Booted::kNone, 0},
        {"root=/dev/nfs \"--\" ubi.mtd=fs1", Booted::kNone, 0},
        {"x--y --x ubi.mtd=fs1", Booted::kSlot, '1'},
        // The MTD device is what comes before a comma: a name, a number or a node path.
        {"ubi.mtd=fs1,2048", Booted::kSlot, '1'},
        {"ubi.mtd=fs2,2048,4", Booted::kSlot, '2'},
        {"ubi.mtd=6", Booted::kSlot, '1'},
        {"ubi.mtd=7,2048", Booted::kSlot, '2'},
        {"ubi.mtd=/dev/mtd6", Booted::kSlot, '1'},
        {"ubi.mtd=/dev/mtd7", Booted::kSlot, '2'},
        // No ubi.mtd= at all: the stored bootargs decide.
        {"root=/dev/nfs nfsroot=10.0.0.2:/srv/rootfs\n", Booted::kNone, 0},
        {"", Booted::kNone, 0},
        {"ubi.mtd", Booted::kNone, 0},
        {"x=\"ubi.mtd=fs1", Booted::kNone, 0},
    };
    // With the default map fs1 is /dev/mtd6 and fs2 /dev/mtd7, which is how ubi.mtd=6 and
    // ubi.mtd=/dev/mtd7 resolve to slots 1 and 2.
    const DeviceMap map;
    for (const auto &c : cases) {
        const Booted b = upfw::ptb::booted_root_of(c.cmdline, map.part);
        // why is printed on failure to explain the decision; the command line is cut to 80
        // characters for the message.
        EXPECT_EQ(b.kind, c.kind) << c.cmdline.substr(0, 80) << " " << b.why;
        EXPECT_EQ(b.slot, c.slot) << c.cmdline.substr(0, 80);
    }
}

TEST(RunningRoot, AUbiMtdParameterThatNamesNoSlotLeavesTheRunningSystemUnknown) {
    struct Case {
        std::string cmdline, word;
    };
    const Case cases[] = {
        {"ubi.mtd=rootfs root=ubi0:rootfs", "ubi.mtd=rootfs"},
        {"ubi.mtd=", "ubi.mtd="},
        {"ubi.mtd=,2048 ubi.mtd=fs1", "ubi.mtd=,2048"},
        {"ubi.mtd=ker1", "ubi.mtd=ker1"},
        {"ubi.mtd=fs3", "ubi.mtd=fs3"},
        {"ubi.mtd=FS1", "ubi.mtd=FS1"},
        {"ubi.mtd=f\"s\"1", "ubi.mtd=f\"s\"1"},  // the kernel looks for an MTD device of that name
        {"ubi.mtd=9", "ubi.mtd=9"},               // oem
        {"ubi.mtd=42", "ubi.mtd=42"},             // not on the map
        {"ubi.mtd=06", "ubi.mtd=06"},             // octal or decimal: the kernel's choice
        {"ubi.mtd=0x6", "ubi.mtd=0x6"},
        {"ubi.mtd=/dev/mtd9", "ubi.mtd=/dev/mtd9"},
        {"ubi.mtd=/dev/", "ubi.mtd=/dev/"},       // not the node of an unlisted partition
        {"ubi.mtd=/dev/mtdblock6", "ubi.mtd=/dev/mtdblock6"},
    };
    // Each case gives kUnknown with slot 0 and names the word that caused it in why, even where a
    // later ubi.mtd would name a slot.
    const DeviceMap map;
    for (const auto &c : cases) {
        const Booted b = upfw::ptb::booted_root_of(c.cmdline, map.part);
        EXPECT_EQ(b.kind, Booted::kUnknown) << c.word;
        EXPECT_EQ(b.slot, 0) << c.word;
        EXPECT_EQ(b.why, cannot_tell(c.word));
    }

    // Numbers and paths are resolved through the map the update writes by.
    struct MapCase {
        DeviceMap map;
        const char *cmdline;
        Booted::Kind kind;
        char slot;
    };
    // Moving fs1 to /dev/mtd12 makes 12 and /dev/mtd12 mean slot 1 and 6 mean nothing. A name
    // still resolves when its node is unlisted. A node shared by fs1 and fs2, or by fs2 and logo,
    // gives kUnknown.
    const MapCase maps[] = {
        {DeviceMap().on(6, "/dev/mtd12"), "ubi.mtd=12", Booted::kSlot, '1'},
        {DeviceMap().on(6, "/dev/mtd12"), "ubi.mtd=/dev/mtd12", Booted::kSlot, '1'},
        {DeviceMap().on(6, "/dev/mtd12"), "ubi.mtd=6", Booted::kUnknown, 0},
        {DeviceMap().on(6, "/dev/"), "ubi.mtd=fs1", Booted::kSlot, '1'},
        {DeviceMap().on(6, "/dev/"), "ubi.mtd=/dev/", Booted::kUnknown, 0},
        {DeviceMap().on(7, "/dev/mtd6"), "ubi.mtd=6", Booted::kUnknown, 0},  // one node, two slots
        {DeviceMap().on(3, "/dev/mtd7"), "ubi.mtd=/dev/mtd7", Booted::kUnknown, 0},
    };
    for (const auto &m : maps) {
        const Booted b = upfw::ptb::booted_root_of(m.cmdline, m.map.part);
        EXPECT_EQ(b.kind, m.kind) << m.cmdline;
        EXPECT_EQ(b.slot, m.slot) << m.cmdline;
    }
}

TEST(RunningRoot, TheSwitchTurnsOverTheRootParameterAndTheKernelWord) {
    // The digit turned over stands right after the first place of the text where `before` is
    // found (none: nullptr).
    struct Case {
        const char *text, *before;
    };
    const Case args[] = {
        {"ubi.mtd=fs1 root=ubi0:rootfs", "ubi.mtd=fs"},
        {"init=fs1boot ubi.mtd=fs2 rw", "ubi.mtd=fs"},              // not the first "=fs"
        {"foo=\"a ubi.mtd=fs2\" ubi.mtd=fs1", "\" ubi.mtd=fs"},  // not inside another value
        {"\"ubi.mtd=fs2\" x", "ubi.mtd=fs"},
        {"ubi.mtd=\"fs1,2048\"", "ubi.mtd=\"fs"},
        {"ubi.mtd=6 initrd=fs2", nullptr},  // the root is named by number
        {"ubi.mtd=rootfs", nullptr},
        {"root=/dev/nfs -- init=fs1 ubi.mtd=fs2", "init=fs"},  // no kernel ubi.mtd=: the first "=fs"
        {"root=/dev/nfs", nullptr},
        {"ubi.mtd=fs", "ubi.mtd=fs"},  // the end, where -S appends a digit
    };
    const Case cmds[] = {
        {"nand read 0x1ffffc0 ker1 0x600000;bootm 0x1ffffc0", " ker"},
        {"setenv marker1 x; nand read 0x1ffffc0 ker2 0x600000", " ker"},
        {"nand read 0x1ffffc0 ker1;bootm", " ker"},
        {"run bootker1", "bootker"},  // no kerN word: the first "ker"
        {"bootm 0x1ffffc0", nullptr},
    };
    // Runs both tables through one loop; the table a row comes from picks root_slot_char or
    // kernel_slot_char.
    for (const auto &group : {std::make_pair(&args[0], std::size(args)), std::make_pair(&cmds[0], std::size(cmds))}) {
        for (size_t k = 0; k < group.second; ++k) {
            const Case &c = group.first[k];
            std::string text = c.text;
            char *at = group.first == &args[0] ? upfw::ptb::root_slot_char(&text[0]) : upfw::ptb::kernel_slot_char(&text[0]);
            // The expected offset is the end of the first occurrence of before: for "ubi.mtd=fs1
            // root=ubi0:rootfs" it is 0 + 10, where the digit 1 stands. When the text ends with
            // the marker, as "ubi.mtd=fs" does, the offset is that of the terminator.
            const long want = c.before ? static_cast<long>(text.find(c.before) + std::strlen(c.before)) : -1;
            // A null pointer is compared as -1.
            EXPECT_EQ(at ? at - &text[0] : -1, want) << c.text;
        }
    }
}

TEST_F(PtbTest, RunningRootIsReadFromTheWholeKernelCommandLine) {
    load({});
    const DeviceMap map;
    // Beyond any fixed buffer.
    write_file(root->at("/proc/cmdline"), "console=ttyAMA0,115200 x=" + std::string(5000, 'p') + " ubi.mtd=fs2\n");
    Booted b = upfw::ptb::booted_root(map.part);
    EXPECT_EQ(b.kind, Booted::kSlot);
    EXPECT_EQ(b.slot, '2');

    // A command line that is there but cannot be read tells nothing; one that is not there
    // leaves the decision to the stored bootargs.
    ::unlink(root->at("/proc/cmdline").c_str());
    // A directory in place of /proc/cmdline makes the read fail while the path still exists.
    ASSERT_EQ(::mkdir(root->at("/proc/cmdline").c_str(), 0755), 0);
    b = upfw::ptb::booted_root(map.part);
    EXPECT_EQ(b.kind, Booted::kUnknown);
    EXPECT_EQ(b.why, "/proc/cmdline cannot be read: Is a directory; the running system cannot be told");
    ::rmdir(root->at("/proc/cmdline").c_str());
    // Once the path is gone entirely the result is kNone, and none of these readings stored
    // anything.
    EXPECT_EQ(upfw::ptb::booted_root(map.part).kind, Booted::kNone);
    EXPECT_EQ(flash_log(), "");
}

TEST_F(PtbTest, BootState) {
    struct Case {
        const char *before;
        int state;
        const char *after;
    };
    // State 1 turns None and NoneX into Done, and state 0 turns Done into None. Another value, and
    // an absent variable, are left as they are.
    const Case cases[] = {
        {"None", 1, "Done"}, {"Done", 1, "Done"}, {"Done", 0, "None"},  {"None", 0, "None"},
        {"NoneX", 1, "Done"}, {"other", 1, "other"}, {nullptr, 1, "<absent>"},
    };
    for (const auto &c : cases) {
        load(c.before ? std::vector<std::string>{std::string("bootState=") + c.before} : std::vector<std::string>{});
        // set_boot_state returns 0 even when it changes nothing.
        EXPECT_EQ(set_boot_state(c.state), 0);
        EXPECT_EQ(flash().get("bootState"), c.after);
        // The log stays empty when the value did not change or the variable was absent, so an
        // unchanged value is not written again.
        EXPECT_EQ(flash_log().empty(), c.before == nullptr || std::strcmp(c.before, c.after) == 0);
        env_deinit();
    }
}

TEST_F(PtbTest, SlotSwitch) {
    struct Case {
        const char *bootargs, *bootcmd;
        int slot;
        const char *args_after, *cmd_after, *out;
    };
    const std::string def = "mem=1024M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw rootfstype=ubifs mmz=ddr,0,0,150M";
    // Slot 0 turns the current slot over; 1 and 2 set it. A bootargs naming no fsN slot, as with
    // root=/dev/nfs or ubi.mtd=fsroot, is replaced whole by def, which names fs2, and bootcmd's
    // kernel word is switched to match.
    const Case cases[] = {
        {"x ubi.mtd=fs1 y", "nand read ker1", 0, "x ubi.mtd=fs2 y", "nand read ker2", "\tFilesys will switch to fs2 after reboot!\n"},
        {"ubi.mtd=fs2", "ker1", 0, "ubi.mtd=fs1", "ker2", "\tFilesys will switch to fs1 after reboot!\n"},
        {"ubi.mtd=fs1", "ker1", 2, "ubi.mtd=fs2", "ker2", "\tFilesys will switch to fs2 after reboot!\n"},
        {"ubi.mtd=fs2", "ker2", 1, "ubi.mtd=fs1", "ker1", "\tFilesys will switch to fs1 after reboot!\n"},
        {"root=/dev/nfs", "ker1", 2, def.c_str(), "ker2", "\tFilesys will switch to fs2 after reboot!\n"},
        {"root=/dev/nfs", "ker1", 0, def.c_str(), "ker2", "\tFilesys will switch to fs2 after reboot!\n"},
        {"ubi.mtd=fsroot", "ker1", 2, def.c_str(), "ker2", "\tFilesys will switch to fs2 after reboot!\n"},
        // A marker that ends the text gets the digit; the rest of the text is kept.
        {"mem=512M ubi.mtd=fs", "nand read ker", 2, "mem=512M ubi.mtd=fs2", "nand read ker2",
         "\tFilesys will switch to fs2 after reboot!\n"},
    };
    for (const auto &c : cases) {
        load({std::string("bootargs=") + c.bootargs, std::string("bootcmd=") + c.bootcmd});
        auto out = capture([&] { return set_env_boot(c.slot); });
        EXPECT_EQ(out.result, 0);
        EXPECT_EQ(out.out, c.out);
        EXPECT_EQ(flash().get("bootargs"), c.args_after);
        EXPECT_EQ(flash().get("bootcmd"), c.cmd_after);
        env_deinit();
    }
    // No kernel slot to set, or none to turn over; a longer word is no slot.
    for (const auto &c : {std::make_pair("bootm", 1), std::make_pair("nand read ker", 0),
                          std::make_pair("nand read 0x1ffffc0 kernel 0x600000", 2), std::make_pair("run ker0", 0)}) {
        load({"bootargs=ubi.mtd=fs1", std::string("bootcmd=") + c.first});
        auto out = capture([&] { return set_env_boot(c.second); });
        EXPECT_EQ(out.result, -1);
        EXPECT_EQ(out.err, "Can't find kernel partition!\n");
        EXPECT_EQ(flash_log(), "");
        env_deinit();
    }
}

TEST_F(PtbTest, SwitchCommandRebootsOnlyForAKnownSlot) {
    load({"bootargs=ubi.mtd=fs1", "bootcmd=ker1"});
    // Index 3 is refused before anything is stored or any reboot happens.
    auto bad = capture([] { return set_switch_filesys(3); });
    EXPECT_EQ(bad.result, -1);
    EXPECT_EQ(bad.err, "Unknown fs index, please choose 1 or 2\n");
    EXPECT_EQ(flash_log(), "");
    EXPECT_EQ(read_file(root->at("/sim/reboot.log")), "");

    auto ok = capture([] { return set_switch_filesys(0); });
    EXPECT_EQ(ok.result, 0);
    EXPECT_EQ(flash().get("bootcmd"), "ker2");
    // The simulated reboot is recorded in /sim/reboot.log.
    EXPECT_EQ(read_file(root->at("/sim/reboot.log")), "reboot\n");

    // A switch that cannot be made still reboots, but is reported as failed.
    load({"bootargs=ubi.mtd=fs1", "bootcmd=bootm"});
    auto failed = capture([] { return set_switch_filesys(2); });
    EXPECT_EQ(failed.result, -1);
    EXPECT_EQ(failed.err, "Can't find kernel partition!\n");
    EXPECT_EQ(read_file(root->at("/sim/reboot.log")), "reboot\n");
}

TEST_F(PtbTest, MemorySizeRewrite) {
    // 256 and 148 are written as given; 64 is written as 128.
    const std::pair<int, const char *> cases[] = {{256, "a mem=256M b"}, {148, "a mem=148M b"}, {64, "a mem=128M b"}};
    for (const auto &c : cases) {
        load({"bootargs=a mem=1024M b"});
        EXPECT_EQ(set_cmdline_memory(c.first), 0);
        EXPECT_EQ(flash().get("bootargs"), c.second);
        env_deinit();
    }
    // No mem= in bootargs, so the call is refused with -1.
    load({"bootargs=console=ttyAMA0"});
    auto out = capture([] { return set_cmdline_memory(256); });
    EXPECT_EQ(out.result, -1);
    EXPECT_EQ(out.err, "unknow memory of env!\n");
}

TEST_F(PtbTest, BootLoaderVersionSetting) {
    load({"uboot=name:uboot\tver:0x48010105\tsize:262144\tdate:0x07e80111 "});
    ASSERT_EQ(set_ptb_uboot_version("72.2.3.4"), 0);
    EXPECT_EQ(flash().get("uboot"), "name:uboot\tver:0x48020304\tsize:262144\tdate:0x07e80111 ");
    // Too few fields, a three-digit first field, letters and the empty text are each refused with
    // the same message, and the record keeps 0x48020304.
    for (const char *bad : {"72.1", "172.1.1.1", "a.b.c.d", ""}) {
        auto out = capture([&] { return set_ptb_uboot_version(bad); });
        EXPECT_EQ(out.result, -1) << bad;
        EXPECT_EQ(out.out, "uboot version format invalid, eg: xx.xx.xx.xx\n") << bad;
    }
    EXPECT_EQ(flash().get("uboot"), "name:uboot\tver:0x48020304\tsize:262144\tdate:0x07e80111 ");
    // Text after the fourth field is ignored.
    EXPECT_EQ(upfw::ptb::parse_uboot_version("72.1.1.26 trailing"), 0x4801011au);
    env_deinit();

    load({});
    // With no uboot record, one is created with size 0 and a zero date.
    ASSERT_EQ(set_ptb_uboot_version("72.1.1.1"), 0);
    EXPECT_EQ(flash().get("uboot"), "name:uboot\tver:0x48010101\tsize:0\tdate:0x00000000 ");
}

TEST_F(PtbTest, StatusListings) {
    load({"uboot=name:uboot\tver:0x48010105\tsize:1536\tdate:0x07e80111 ",
          "ker1=name:ker1\tver:0x48090103\tsize:0\tdate:0x07e80111 ",
          "ker2=name:ker2\tver:0x00000000\tsize:4096\tdate:0x07e8020a ",
          "fs1=name:fs1\tver:0x48090103\tsize:2048\tdate:0x07e80111 ",
          "fs2=name:fs2\tver:0x48090103\tsize:2048\tdate:0x07e80111 ",
          "bootargs=root=/dev/nfs nfsroot=x", "bootcmd=nand read ker2"});
    auto info = capture([] { return display_info(); });
    EXPECT_EQ(info.result, 0);
    // Sizes print in hex and in whole kilobytes, so 0x600 is 1536 bytes, shown as 1 K. Date words
    // print as their top 16 bits, then their two low bytes, as year/month/day in decimal. Of the
    // kernels only ker2, the one bootcmd reads, is listed and marked current. With root=/dev/nfs
    // in bootargs, both fs records are marked (nfs).
    const std::string records =
        "Varnholt update version: 1.0.1 \n"
        "uboot:\n\tversion = 72.1.1.5\n\tsize    = 0x00000600 (1 K)\n\tdate    = 2024/1/17\n"
        "ker2:(current)\n\tversion = 0.0.0.0\n\tsize    = 0x00001000 (4 K)\n\tdate    = 2024/2/10\n"
        "fs1:(nfs)\n\tversion = 72.9.1.3\n\tsize    = 0x00000800 (2 K)\n\tdate    = 2024/1/17\n"
        "fs2:(nfs)\n\tversion = 72.9.1.3\n\tsize    = 0x00000800 (2 K)\n\tdate    = 2024/1/17\n"
        "\nMore details:\n\nMtd information: \n";
    EXPECT_EQ(info.out.substr(0, records.size()), records);
    const std::string rest = info.out.substr(records.size());
    // The MTD table follows as /proc/mtd lists it, starting with its 31-character header.
    EXPECT_EQ(rest.substr(0, 31), "dev:    size   erasesize  name\n");
    // rsd's line is the last of the MTD table, and the environment dump follows straight after it,
    // starting with the uboot entry.
    EXPECT_NE(rest.find("mtd10: 00040000 00020000 \"rsd\"\nuboot=name:uboot"), std::string::npos);
    // The dump ends with bootcmd, 23 characters with its newline.
    EXPECT_EQ(rest.substr(rest.size() - 23), "bootcmd=nand read ker2\n");

    auto ver = capture([] {
        // display_version lists ker1 rather than the kernel bootcmd reads, and gives sizes in
        // kilobytes only.
        upfw::ptb::display_version();
        return 0;
    });
    EXPECT_EQ(ver.out,
              "Varnholt update version: 0.1.0.1\n"
              "uboot:\n\tversion = 72.1.1.5\n\tsize    = 1 K\n\tdate    = 2024/1/17\n"
              "ker1:\n\tversion = 72.9.1.3\n\tsize    = 0 K\n\tdate    = 2024/1/17\n"
              "fs1:(nfs)\n\tversion = 72.9.1.3\n\tsize    = 2 K\n\tdate    = 2024/1/17\n"
              "fs2:(nfs)\n\tversion = 72.9.1.3\n\tsize    = 2 K\n\tdate    = 2024/1/17\n");
    EXPECT_EQ(flash_log(), "");  // listings only read
}

}  // namespace

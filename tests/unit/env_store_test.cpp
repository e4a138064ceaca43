/*
 * Exercises the two-copy environment store on a simulated MTD device. Each test builds a TempRoot
 * holding /dev/mtd1, with copy 0 at offset 0 and copy 1 at 0x10000, plus its .mtd description. It
 * then calls env_init to pick and load a copy, saves through hs_setenv, and inspects the flash
 * bytes and the /sim/flash.log record of erase and write operations. Faults are injected by
 * appending lines such as fail_erase or bad to the description before the step under test. The
 * store is process-wide state, so both fixtures close it with env_deinit in TearDown.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "env/store.h"
#include "fixture.h"
#include "upfw/env.h"

namespace {

using upfw::test::capture;
using upfw::test::read_env_copy;
using upfw::test::read_file;
using upfw::test::TempRoot;
using upfw::test::write_env_copy;
using upfw::test::write_file;
using upfw::test::append_file;

struct StoreTest : ::testing::Test {
    void TearDown() override { env_deinit(); }
};

// One row of the copy-selection table: whether each copy's CRC is good, each copy's flag byte, and
// the copy index env_init must end up on.
struct Choice {
    bool good0, good1;
    uint8_t g0, g1;
    int chosen;
};

class CopyChoice : public ::testing::TestWithParam<Choice> {
    void TearDown() override { env_deinit(); }
};

TEST_P(CopyChoice, LoadsTheExpectedCopy) {
    const Choice c = GetParam();
    TempRoot r;
    // The last argument spoils the CRC, so a copy marked not good is written with a bad one.
    write_env_copy(r.path(), 0, {"which=zero"}, c.g0, !c.good0);
    write_env_copy(r.path(), 1, {"which=one"}, c.g1, !c.good1);
    const std::string before = read_file(r.at("/dev/mtd1"));
    // capture keeps the return value together with what was printed, so the warning text can be
    // compared.
    auto out = capture([] { return env_init(); });
    ASSERT_EQ(out.result, 0);
    EXPECT_EQ(upfw::env::current(), c.chosen);
    // With both CRCs bad the built-in default is loaded, current() still reports 0, and neither
    // copy's own text is visible.
    if (!c.good0 && !c.good1) {
        EXPECT_EQ(out.err, "Warning: Bad CRC, using default environment\n");
        EXPECT_STREQ(hs_getenv("bootdelay"), "5");
        EXPECT_STREQ(hs_getenv("baudrate"), "115200");
        EXPECT_EQ(hs_getenv("which"), nullptr);
    } else {
        EXPECT_EQ(out.err, "");
        EXPECT_STREQ(hs_getenv("which"), c.chosen == 0 ? "zero" : "one");
    }
    EXPECT_EQ(read_file(r.at("/dev/mtd1")), before);  // reading never writes
}

// With one good copy that copy wins whatever the flags. With two good copies the higher flag wins
// and a tie goes to copy 0, except that 0 counts as newer than 255: 255 against 0 picks copy 1, 0
// against 255 picks copy 0.
INSTANTIATE_TEST_SUITE_P(Table, CopyChoice,
                         ::testing::Values(Choice{true, false, 9, 3, 0}, Choice{false, true, 9, 3, 1},
                                           Choice{false, false, 9, 3, 0}, Choice{true, true, 5, 6, 1},
                                           Choice{true, true, 6, 5, 0}, Choice{true, true, 7, 7, 0},
                                           Choice{true, true, 255, 0, 1}, Choice{true, true, 0, 255, 0},
                                           Choice{true, true, 254, 255, 1}));

TEST_F(StoreTest, DefaultEnvironmentIsWrittenOnlyBySaveWithFlagsAboveCopyZero) {
    TempRoot r;
    // Both copies get bad CRCs, so the load falls back to the default while the flag bytes 40 and
    // 90 stay on flash.
    write_env_copy(r.path(), 0, {"x=1"}, 40, true);
    write_env_copy(r.path(), 1, {"x=2"}, 90, true);
    capture([] { return env_init(); });
    // The default's bootcmd begins with bootp;, which tells it apart from either copy's text.
    EXPECT_EQ(std::string(hs_getenv("bootcmd")).substr(0, 6), "bootp;");
    write_file(r.at("/sim/flash.log"), "");
    ASSERT_EQ(capture([] { return hs_setenv("sn", "A1"); }).result, 0);
    const std::string log = read_file(r.at("/sim/flash.log"));
    // Even with the default loaded, copy 1 at 0x10000 is written before copy 0.
    EXPECT_LT(log.find("write /dev/mtd1 0x10000"), log.find("write /dev/mtd1 0x0 "));
    auto c0 = read_env_copy(r.path(), 0), c1 = read_env_copy(r.path(), 1);
    EXPECT_TRUE(c0.crc_ok && c1.crc_ok);
    // The new flags count up from copy 0's 40 and ignore copy 1's 90: copy 1 gets 41 and copy 0,
    // written last, gets 42.
    EXPECT_EQ(c1.flag, 41);
    EXPECT_EQ(c0.flag, 42);
    EXPECT_EQ(c0.entries, c1.entries);
    // The saved text is the default environment plus sn, four entries in all.
    EXPECT_EQ(c0.entries.size(), 4u);
    EXPECT_EQ(c0.get("bootdelay"), "5");
    EXPECT_EQ(c0.get("sn"), "A1");
}

TEST_F(StoreTest, SaveWritesTheOtherCopyFirstAndRaisesFlagsWrapping) {
    TempRoot r;
    // Copy 0 has the higher flag, 254 against 200, so it is loaded and copy 1 is the one written
    // first.
    write_env_copy(r.path(), 0, {"a=1"}, 254);
    write_env_copy(r.path(), 1, {"a=0"}, 200);
    ASSERT_EQ(env_init(), 0);
    ASSERT_EQ(upfw::env::current(), 0);
    write_file(r.at("/sim/flash.log"), "");
    ASSERT_EQ(hs_setenv("a", "2"), 0);
    // One erase and one write of a whole 64 KiB copy each, copy 1 first.
    EXPECT_EQ(read_file(r.at("/sim/flash.log")),
              "1 erase /dev/mtd1 0x10000 0x10000\n2 write /dev/mtd1 0x10000 0x10000\n"
              "3 erase /dev/mtd1 0x0 0x10000\n4 write /dev/mtd1 0x0 0x10000\n");
    // Each save gives the other copy the loaded flag plus one and the loaded copy plus two, modulo
    // 256: 254 becomes 255 and 0.
    EXPECT_EQ(read_env_copy(r.path(), 1).flag, 255);
    EXPECT_EQ(read_env_copy(r.path(), 0).flag, 0);
    ASSERT_EQ(env_init(), 0);
    EXPECT_EQ(upfw::env::current(), 0);  // 0 after 255 is the newer one
    EXPECT_STREQ(hs_getenv("a"), "2");

    // Three more saves from flag 0 step the pair through 1 and 2, 3 and 4, then 5 and 6.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(hs_setenv("a", std::to_string(i).c_str()), 0);
    EXPECT_EQ(read_env_copy(r.path(), 1).flag, 5);
    EXPECT_EQ(read_env_copy(r.path(), 0).flag, 6);
}

TEST_F(StoreTest, CopyOneLoadedIsSavedSecond) {
    TempRoot r;
    // Copy 0's CRC is bad, so copy 1 is loaded although the flags tie at 3, and the save then
    // writes copy 0 first.
    write_env_copy(r.path(), 0, {"a=1"}, 3, true);
    write_env_copy(r.path(), 1, {"a=2"}, 3);
    ASSERT_EQ(env_init(), 0);
    write_file(r.at("/sim/flash.log"), "");
    ASSERT_EQ(hs_setenv("b", "1"), 0);
    const std::string log = read_file(r.at("/sim/flash.log"));
    EXPECT_EQ(log.find("1 erase /dev/mtd1 0x0 "), 0u) << log;
    // Copy 0, written first, takes 3 + 1 and copy 1 takes 3 + 2; copy 0 now holds copy 1's entries
    // plus b, its own a=1 gone.
    EXPECT_EQ(read_env_copy(r.path(), 0).flag, 4);
    EXPECT_EQ(read_env_copy(r.path(), 1).flag, 5);
    EXPECT_EQ(read_env_copy(r.path(), 0).entries, (std::vector<std::string>{"a=2", "b=1"}));
}

// When the other copy cannot be written (its erase or its write fails, or on NAND its block has
// gone bad), the loaded copy is the only valid one left on flash: the save fails without
// touching it, so that no power cut can leave the device without an environment.
TEST_F(StoreTest, ASaveWhoseOtherCopyFailsLeavesTheLoadedCopyAsItWas) {
    struct Case {
        const char *what;
        bool nand;
        const char *fault;  // added to the description after the load
        const char *error;  // what the failed write of copy 1 says
    };
    const Case cases[] = {
        {"erase fails", false, "fail_erase=1\n", "MTD erase error on /dev/mtd1: Input/output error\n"},
        {"write fails", false, "fail_write=1\n", "Write error on /dev/mtd1: Input/output error\n"},
        {"NAND block gone bad", true, "bad=1\n", "End of range reached, aborting\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        upfw::sim::Options opt;
        opt.env_nand = c.nand;
        // The default board loads a valid copy 0, so copy 1 is the other copy and is written
        // first.
        TempRoot r(opt);
        ASSERT_EQ(env_init(), 0);
        ASSERT_EQ(upfw::env::current(), 0);
        // Copy 0 occupies the first 0x10000 bytes of the device; they are kept to prove the failed
        // save left them alone.
        const std::string copy0 = read_file(r.at("/dev/mtd1")).substr(0, 0x10000);
        append_file(r.at("/dev/mtd1.mtd"), c.fault);
        write_file(r.at("/sim/flash.log"), "");
        auto out = capture([] { return hs_setenv("sn", "NEW"); });
        EXPECT_EQ(out.result, -1);
        EXPECT_EQ(out.err, std::string(c.error) +
                               "Error: environment copy 1 could not be written; copy 0, the only valid one, is left "
                               "as it was\nError: can't write environment to flash\n");
        // No erase or write at offset 0x0 appears in the log, so copy 0 was not even attempted.
        EXPECT_EQ(read_file(r.at("/sim/flash.log")).find(" /dev/mtd1 0x0 "), std::string::npos);
        EXPECT_EQ(read_file(r.at("/dev/mtd1")).substr(0, 0x10000), copy0);
        if (c.nand) continue;  // a bad block under a copy fails every load
        ASSERT_EQ(env_init(), 0);
        // Reloading from the untouched copy 0 gives back the serial the board started with, not
        // NEW.
        EXPECT_STREQ(hs_getenv("sn"), "VH2024000001");
    }
}

// With no valid copy on flash (the built-in default in use), writing the loaded copy after the
// other one failed loses nothing: it is written, and the next load takes it.
TEST_F(StoreTest, WithNoValidCopyTheLoadedOneIsWrittenAfterTheOtherFails) {
    TempRoot r;
    // Both CRCs are bad, so the default is in use and no copy on flash is valid.
    write_env_copy(r.path(), 0, {"x=1"}, 40, true);
    write_env_copy(r.path(), 1, {"x=2"}, 90, true);
    capture([] { return env_init(); });
    append_file(r.at("/dev/mtd1.mtd"), "fail_erase=1\n");
    auto out = capture([] { return hs_setenv("sn", "A1"); });
    // The erase fault hits copy 1, yet the save returns 0 because copy 0 was written; the erase
    // error is still printed.
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.err, "MTD erase error on /dev/mtd1: Input/output error\n");
    ASSERT_EQ(env_init(), 0);
    EXPECT_EQ(upfw::env::current(), 0);
    EXPECT_STREQ(hs_getenv("sn"), "A1");
}

TEST_F(StoreTest, ACopyCutShortIsAnIoError) {
    TempRoot r;
    // Cutting the file at 0x18000 leaves copy 1 with only half of its 0x10000 bytes.
    ASSERT_EQ(::truncate(r.at("/dev/mtd1").c_str(), 0x18000), 0);  // copy 1 ends half-way
    write_file(r.at("/dev/mtd1.mtd"), "type=nor\nerasesize=0x8000\nwritesize=1\n");
    errno = ENOENT;  // a stale error must not be reported
    auto out = capture([] { return env_init(); });
    EXPECT_EQ(out.result, -1);
    // The message carries EIO, not the ENOENT left in errno beforehand.
    EXPECT_EQ(out.err, "Read error on /dev/mtd1: Input/output error\n");
}

TEST_F(StoreTest, FailedSaveOfTheCurrentCopyReportsFailureButOtherCopyWins) {
    TempRoot r;
    // This fault makes the erase of copy 0 fail; copy 0 is the loaded copy and so the second one
    // written.
    append_file(r.at("/dev/mtd1.mtd"), "fail_erase=0\n");
    ASSERT_EQ(env_init(), 0);
    auto out = capture([] { return hs_setenv("sn", "NEW"); });
    EXPECT_EQ(out.result, -1);
    EXPECT_EQ(out.err,
              "MTD erase error on /dev/mtd1: Input/output error\nError: can't write environment to flash\n");
    ASSERT_EQ(env_init(), 0);
    // Copy 1 was written first with the higher flag, so the next load picks it and sees NEW even
    // though the save reported failure.
    EXPECT_EQ(upfw::env::current(), 1);
    EXPECT_STREQ(hs_getenv("sn"), "NEW");
}

TEST_F(StoreTest, NandBadBlockUnderEitherCopyFailsTheRead) {
    for (const char *bad : {"0", "1"}) {
        upfw::sim::Options opt;
        opt.env_nand = true;
        // The loop string's digit becomes the index of the bad block in the env partition, 0 or 1.
        opt.bad["env"] = {static_cast<uint32_t>(bad[0] - '0')};
        TempRoot r(opt);
        // An empty error means the simulated board was built as asked.
        ASSERT_EQ(r.error(), "");
        write_file(r.at("/sim/flash.log"), "");
        auto out = capture([] { return env_init(); });
        EXPECT_EQ(out.result, -1) << bad;
        // A bad block under either copy fails the load outright, and no environment is left
        // loaded.
        EXPECT_EQ(out.err, "Too few good blocks within range\n") << bad;
        EXPECT_EQ(hs_getenv("sn"), nullptr);
    }
}

TEST_F(StoreTest, NandEnvironmentSavesAndReloads) {
    upfw::sim::Options opt;
    opt.env_nand = true;
    TempRoot r(opt);
    ASSERT_EQ(env_init(), 0);
    ASSERT_EQ(hs_setenv("sn", "NAND1"), 0);
    ASSERT_EQ(env_init(), 0);
    EXPECT_STREQ(hs_getenv("sn"), "NAND1");
    // Copy 0 was loaded, so the save also wrote copy 1, which carries the new value.
    EXPECT_EQ(read_env_copy(r.path(), 1).get("sn"), "NAND1");
}

TEST_F(StoreTest, DeviceProblemsFailInit) {
    {
        TempRoot r;
        ::unlink(r.at("/dev/mtd1").c_str());
        // With /dev/mtd1 removed, opening the device fails and errno's text is reported.
        auto out = capture([] { return env_init(); });
        EXPECT_EQ(out.result, -1);
        EXPECT_EQ(out.err, "Cannot access MTD device /dev/mtd1: No such file or directory\n");
    }
    {
        TempRoot r;
        // A flash type number the store does not handle fails init, with the number in the
        // message.
        write_file(r.at("/dev/mtd1.mtd"), "type=7\nerasesize=0x10000\nwritesize=1\n");
        auto out = capture([] { return env_init(); });
        EXPECT_EQ(out.result, -1);
        EXPECT_EQ(out.err, "Unsupported flash type 7\n");
    }
}

TEST_F(StoreTest, NothingTouchesFlashWhileTheStoreIsClosed) {
    TempRoot r;
    // The unsupported type makes env_init fail, leaving the store closed for the rest of the test.
    write_file(r.at("/dev/mtd1.mtd"), "type=7\nerasesize=0x10000\nwritesize=1\n");
    capture([] { return env_init(); });
    write_file(r.at("/sim/flash.log"), "");
    const std::string before = read_file(r.at("/dev/mtd1"));
    EXPECT_EQ(hs_getenv("sn"), nullptr);
    auto set = capture([] { return hs_setenv("sn", "X"); });
    EXPECT_EQ(set.result, -1);
    EXPECT_EQ(set.err, "## Error: environment not loaded\n");
    // printenv and vh_setenv are refused the same way.
    EXPECT_EQ(capture([] { return hs_printenv(); }).result, -1);
    EXPECT_EQ(vh_setenv("a", "b"), -1);
    EXPECT_EQ(read_file(r.at("/dev/mtd1")), before);
    // Neither the device bytes nor the operation log change.
    EXPECT_EQ(read_file(r.at("/sim/flash.log")), "");
    // env_deinit on a closed store returns 0, and returns 0 again when repeated.
    EXPECT_EQ(env_deinit(), 0);
    EXPECT_EQ(env_deinit(), 0);
}

}  // namespace

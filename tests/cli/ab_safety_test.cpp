// The promise of A/B updates as a device in the field meets it: updates back to back without
// a reboot, boot variables longer than their copies, writes that fail half-way, an image file
// changed while the tool runs, records whose text names another partition, a device map that
// gives a partition to be written the running system's node, and links planted where the
// update program is extracted and where the compatibility check leaves its marker.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

namespace {

using upfw::test::append_file;
using upfw::test::boot_env;
using upfw::test::dir_names;
using upfw::test::make_image;
using upfw::test::parse_record;
using upfw::test::read_file;
using upfw::test::run_update;
using upfw::test::TempRoot;
using upfw::test::TestEntry;
using upfw::test::write_file;

constexpr uint32_t v(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

upfw::sim::Options small_board() {
    upfw::sim::Options opt;
    for (const char *p : {"ker1", "ker2", "fs1", "fs2"}) opt.sizes[p] = 0x40000;
    return opt;
}

// A release: kernel and root filesystem of a few pages, told apart by tag; the boot-loader
// entry carries no data and only names the platform.
struct Release {
    std::string kernel, rootfs;
    explicit Release(char tag)
        : kernel("KER" + std::string(1, tag) + std::string(2 * 2048 + 300, tag)),
          rootfs("FS" + std::string(1, tag) + std::string(3 * 2048 + 17, tag)) {}
    std::vector<TestEntry> entries() const {
        std::vector<TestEntry> e(8);
        e[0] = {"bld", "", v(72, 1, 1, 26)};
        e[1] = {"ker", kernel, v(72, 1, 0, 10)};
        e[2] = {"fs", rootfs, v(72, 9, 1, 10)};
        return e;
    }
};

std::string put(const TempRoot &r, const std::string &rel, const std::vector<TestEntry> &e) {
    write_file(r.at(rel), make_image(e));
    return r.at(rel);
}

std::string flash(const TempRoot &r, int n) { return read_file(r.at("/dev/mtd" + std::to_string(n))); }
bool holds(const TempRoot &r, int n, const std::string &data) { return flash(r, n).compare(0, data.size(), data) == 0; }
std::string var(const TempRoot &r, const char *name) { return boot_env(r.path()).get(name); }
bool names_slot(const TempRoot &r, char slot) {
    return var(r, "bootargs").find(std::string("=fs") + slot) != std::string::npos &&
           var(r, "bootcmd").find(std::string("ker") + slot) != std::string::npos;
}

TEST(AbSafety, UpdatesBeforeTheRebootRewriteTheSameInactiveSlot) {
    TempRoot r(small_board());
    const Release a('a'), b('b'), c('c');
    const std::string ker1 = flash(r, 4), fs1 = flash(r, 6);
    EXPECT_NE(read_file(r.at("/proc/cmdline")).find("ubi.mtd=fs1 "), std::string::npos);

    ASSERT_EQ(run_update({"-u", put(r, "/a.img", a.entries())}).result, 0);
    auto second = run_update({"-u", put(r, "/b.img", b.entries())});
    ASSERT_EQ(second.result, 0) << second.err;
    // The system running is still slot 1: the second update goes to slot 2 again.
    EXPECT_NE(second.out.find("  current is fs1 \n  current is ker1 \nUpdate ker2 partition:"), std::string::npos);
    EXPECT_EQ(flash(r, 4), ker1);
    EXPECT_EQ(flash(r, 6), fs1);
    EXPECT_TRUE(holds(r, 5, b.kernel) && holds(r, 7, b.rootfs));
    EXPECT_TRUE(names_slot(r, '2'));

    // The simulated reboot boots what is stored; the next update then writes slot 1.
    ASSERT_EQ(run_update({"-S", "2"}).result, 0);
    EXPECT_NE(read_file(r.at("/proc/cmdline")).find("ubi.mtd=fs2 "), std::string::npos);
    const std::string ker2 = flash(r, 5), fs2 = flash(r, 7);
    auto third = run_update({"-u", put(r, "/c.img", c.entries())});
    ASSERT_EQ(third.result, 0) << third.err;
    EXPECT_NE(third.out.find("  current is fs2 \n  current is ker2 \n"), std::string::npos);
    EXPECT_EQ(flash(r, 5), ker2);
    EXPECT_EQ(flash(r, 7), fs2);
    EXPECT_TRUE(holds(r, 4, c.kernel) && holds(r, 6, c.rootfs));
    EXPECT_TRUE(names_slot(r, '1'));
}

TEST(AbSafety, ASecondUpdateFailingBeforeTheRebootLeavesTheRunningSlotBooting) {
    TempRoot r(small_board());
    const Release a('a'), b('b');
    const std::string ker1 = flash(r, 4), fs1 = flash(r, 6);
    ASSERT_EQ(run_update({"-u", put(r, "/a.img", a.entries())}).result, 0);
    ASSERT_TRUE(names_slot(r, '2'));
    // Slot 2 is complete but about to be rewritten; its write fails half-way.
    append_file(r.at("/dev/mtd7.mtd"), "fail_write=1\n");
    const std::string big = std::string(0x30000, 'B');
    auto e = b.entries();
    e[2].data = big;
    auto out = run_update({"-u", put(r, "/b.img", e)});
    EXPECT_EQ(out.result, 256 - 9);
    // The switch to slot 2 was taken back before slot 2 was erased.
    EXPECT_TRUE(names_slot(r, '1'));
    EXPECT_EQ(flash(r, 4), ker1);
    EXPECT_EQ(flash(r, 6), fs1);
    EXPECT_TRUE(parse_record(var(r, "fs2")).incomplete);
}

TEST(AbSafety, WithoutASlotOnTheKernelCommandLineTheStoredBootargsDecide) {
    // An NFS root during development: /proc/cmdline names no slot; the stored bootargs do.
    // Parameters after "--" are init's: ubi.mtd= there names nothing the kernel attached.
    for (const char *cmdline : {"root=/dev/nfs nfsroot=10.0.0.2:/srv/rootfs\n", "root=/dev/nfs -- ubi.mtd=fs1\n",
                                static_cast<const char *>(nullptr)}) {
        TempRoot r(small_board());
        ASSERT_EQ(run_update({"-u", put(r, "/a.img", Release('a').entries())}).result, 0);
        if (cmdline) write_file(r.at("/proc/cmdline"), cmdline);
        else ::unlink(r.at("/proc/cmdline").c_str());
        auto out = run_update({"-u", put(r, "/b.img", Release('b').entries())});
        ASSERT_EQ(out.result, 0) << out.err;
        EXPECT_NE(out.out.find("  current is fs2 \n  current is ker2 \nUpdate ker1 partition:"), std::string::npos);
        EXPECT_TRUE(names_slot(r, '1'));
    }
}

TEST(AbSafety, TheRunningSlotIsReadAsTheKernelReadsItsCommandLine) {
    // Slot 1 runs and a switch to slot 2 is pending; each command line names slot 1 in a way
    // the kernel takes and a search for text does not.
    const std::string cmdlines[] = {
        "xubi.mtd=fs2 ubi.mtd=fs1 root=ubi0:rootfs rw\n",
        "foo=\"a ubi.mtd=fs2\" ubi.mtd=fs1 root=ubi0:rootfs rw\n",
        "console=ttyAMA0,115200 ubi.mtd=6 root=ubi0:rootfs rw\n",
        "console=ttyAMA0,115200 ubi.mtd=/dev/mtd6,2048 root=ubi0:rootfs rw\n",
        "console=ttyAMA0,115200 x=" + std::string(5000, 'p') + " ubi.mtd=fs1\n",
    };
    for (const auto &cmdline : cmdlines) {
        const std::string what = cmdline.substr(0, 60);
        TempRoot r(small_board());
        const std::string ker1 = flash(r, 4), fs1 = flash(r, 6);
        ASSERT_EQ(run_update({"-u", put(r, "/a.img", Release('a').entries())}).result, 0) << what;
        ASSERT_TRUE(names_slot(r, '2')) << what;
        write_file(r.at("/proc/cmdline"), cmdline);
        write_file(r.at("/sim/flash.log"), "");
        const Release b('b');
        auto out = run_update({"-u", put(r, "/b.img", b.entries())});
        ASSERT_EQ(out.result, 0) << what << out.err;
        EXPECT_NE(out.out.find("  current is fs1 \n  current is ker1 \nUpdate ker2 partition:"), std::string::npos)
            << what;
        const std::string log = read_file(r.at("/sim/flash.log"));
        EXPECT_EQ(log.find("/dev/mtd4 "), std::string::npos) << what;
        EXPECT_EQ(log.find("/dev/mtd6 "), std::string::npos) << what;
        EXPECT_EQ(flash(r, 4), ker1) << what;
        EXPECT_EQ(flash(r, 6), fs1) << what;
        EXPECT_TRUE(holds(r, 5, b.kernel) && holds(r, 7, b.rootfs)) << what;
        EXPECT_TRUE(names_slot(r, '2')) << what;
    }
}

TEST(AbSafety, WhenTheRunningKernelCannotBeToldNothingIsWritten) {
    // bootargs switched by hand to slot 2, bootcmd not: the kernel that runs is ker1, or ker2
    // had an update made that switch from slots out of step.
    {
        TempRoot r(small_board());
        ASSERT_EQ(run_update({"-C", "console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw"}).result, 0);
        write_file(r.at("/sim/flash.log"), "");
        put(r, "/dev/shm/updateFM.bin", Release('a').entries());
        auto out = run_update({"-u"});
        EXPECT_EQ(out.result, 256 - 4);
        EXPECT_EQ(out.err, "Error: bootargs name fs2 and bootcmd ker1 while fs1 runs: the kernel that runs is unknown\n"
                           "  unknow bootcmd!\nupdate ptb partition faild!\n");
        EXPECT_EQ(read_file(r.at("/sim/flash.log")), "");
    }
    // A ubi.mtd= that names no root filesystem slot, or a command line that cannot be read:
    // which system runs is not known, before or after a switch that is pending.
    struct Unknown {
        const char *cmdline;  // nullptr: a directory where the file should be
        bool pending;
        const char *why;
    };
    const Unknown unknown[] = {
        {"console=ttyAMA0,115200 ubi.mtd=rootfs root=ubi0:rootfs rw\n", false,
         "the kernel command line's ubi.mtd=rootfs names no root filesystem slot"},
        {"ubi.mtd=9 root=ubi0:rootfs rw\n", true, "the kernel command line's ubi.mtd=9 names no root filesystem slot"},
        {"ubi.mtd=/dev/mtd42,2048 ubi.mtd=fs1\n", true,
         "the kernel command line's ubi.mtd=/dev/mtd42,2048 names no root filesystem slot"},
        {"ubi.mtd= ubi.mtd=fs1\n", false, "the kernel command line's ubi.mtd= names no root filesystem slot"},
        {nullptr, true, "/proc/cmdline cannot be read: Is a directory"},
    };
    for (const auto &c : unknown) {
        TempRoot r(small_board());
        if (c.pending) {
            ASSERT_EQ(run_update({"-u", put(r, "/a.img", Release('a').entries())}).result, 0) << c.why;
        }
        ::unlink(r.at("/proc/cmdline").c_str());
        if (c.cmdline) {
            write_file(r.at("/proc/cmdline"), c.cmdline);
        } else {
            ASSERT_EQ(::mkdir(r.at("/proc/cmdline").c_str(), 0755), 0);
        }
        write_file(r.at("/sim/flash.log"), "");
        const std::string env = flash(r, 1);
        auto out = run_update({"-u", put(r, "/b.img", Release('b').entries())});
        EXPECT_EQ(out.result, 256 - 4) << c.why;
        EXPECT_EQ(out.err, std::string("Error: ") + c.why + "; the running system cannot be told\n" +
                               "unknow fs partition!\nupdate ptb partition faild!\n")
            << c.why;
        EXPECT_EQ(read_file(r.at("/sim/flash.log")), "") << c.why;
        EXPECT_EQ(flash(r, 1), env) << c.why;
    }

}

TEST(AbSafety, APartitionToBeWrittenOnTheRunningSystemsNodeIsRefusedBeforeAnythingIsWritten) {
    // The slot written is the one that does not run, chosen by its name; a device map that gives
    // a partition of that slot the running system's node must still not let the update write
    // there, nor store anything.
    struct Case {
        const char *what;
        int running_slot;
        const char *part;   // the partition whose line in /proc/mtd names another node
        const char *node;   // the running system's node it is given
        const char *err;
    };
    const Case cases[] = {
        {"fs2 on fs1's node", 1, "fs2", "mtd6", "Error: /dev/mtd6 is the running system's fs1, not written\n"},
        {"ker2 on ker1's node", 1, "ker2", "mtd4", "Error: /dev/mtd4 is the running system's ker1, not written\n"},
        {"fs1 on fs2's node, slot 2 running", 2, "fs1", "mtd7",
         "Error: /dev/mtd7 is the running system's fs2, not written\n"},
    };
    for (const auto &c : cases) {
        upfw::sim::Options opt = small_board();
        opt.slot = c.running_slot;
        TempRoot r(opt);
        std::string mtd = read_file(r.at("/proc/mtd"));
        const size_t line = mtd.find(std::string("\"") + c.part + "\"");
        ASSERT_NE(line, std::string::npos) << c.what;
        const size_t start = mtd.rfind('\n', line) + 1;
        mtd.replace(start, mtd.find(':', start) - start, c.node);
        write_file(r.at("/proc/mtd"), mtd);
        std::vector<std::string> before;
        for (int n = 0; n < 11; ++n) before.push_back(flash(r, n));
        put(r, "/dev/shm/updateFM.bin", Release('a').entries());
        write_file(r.at("/sim/flash.log"), "");

        auto out = run_update({"-u"});
        EXPECT_EQ(out.result, 256 - 4) << c.what;
        EXPECT_EQ(out.err, std::string(c.err) + "get_mtd_info faild!\nupdate ptb partition faild!\n") << c.what;
        EXPECT_EQ(read_file(r.at("/sim/flash.log")), "") << c.what;
        for (int n = 0; n < 11; ++n) EXPECT_TRUE(flash(r, n) == before[n]) << c.what << ": mtd" << n << " changed";
    }
}

TEST(AbSafety, TheSwitchTurnsOverTheRootFilesystemAndTheKernelTheBootLoaderUses) {
    // Other words holding "=fs" or "ker" are neither read as the slot nor turned over: the root
    // filesystem is the ubi.mtd= parameter, the kernel the kerN word the boot loader reads.
    const std::string args = "console=ttyAMA0,115200 initrd=fs2 init=fs1boot ubi.mtd=fs1 root=ubi0:rootfs rw";
    const std::string cmd = "setenv marker1 x; nand read 0x1ffffc0 ker1 0x600000;bootm 0x1ffffc0";
    auto with_slot = [](std::string text, const std::string &from, const std::string &to) {
        return text.replace(text.find(from), from.size(), to);
    };
    upfw::sim::Options opt = small_board();
    opt.set = {{"bootargs", args}, {"bootcmd", cmd}};
    TempRoot r(opt);
    const std::string ker1 = flash(r, 4), fs1 = flash(r, 6);
    const Release a('a');
    auto out = run_update({"-u", put(r, "/a.img", a.entries())});
    ASSERT_EQ(out.result, 0) << out.err;
    EXPECT_NE(out.out.find("  current is fs1 \n  current is ker1 \nUpdate ker2 partition:"), std::string::npos);
    EXPECT_TRUE(flash(r, 4) == ker1 && flash(r, 6) == fs1) << "the running slot was written";
    EXPECT_TRUE(holds(r, 5, a.kernel) && holds(r, 7, a.rootfs));
    EXPECT_EQ(var(r, "bootargs"), with_slot(args, "ubi.mtd=fs1", "ubi.mtd=fs2"));
    EXPECT_EQ(var(r, "bootcmd"), with_slot(cmd, " ker1 ", " ker2 "));

    // The simulated reboot runs slot 2; -S 1 turns the same two words back.
    ASSERT_EQ(run_update({"-S", "2"}).result, 0);
    ASSERT_EQ(run_update({"-S", "1"}).result, 0);
    EXPECT_EQ(var(r, "bootargs"), args);
    EXPECT_EQ(var(r, "bootcmd"), cmd);
}

TEST(AbSafety, BootVariablesTooLongForTheirCopiesSwitchNeitherAndUpdateWritesNothing) {
    const std::string args = "mem=1024M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs";
    const std::string cmd = "nand read 0x1ffffc0 ker1 0x600000;bootm 0x1ffffc0";
    struct Case {
        const char *var;
        std::string value;
    };
    const Case cases[] = {
        {"bootargs", args + " extra=" + std::string(622 - args.size() - 7, 'x')},
        {"bootcmd", cmd + ";echo " + std::string(600 - cmd.size() - 6, 'y')},
    };
    for (const auto &c : cases) {
        upfw::sim::Options opt = small_board();
        opt.set = {{c.var, c.value}};
        TempRoot r(opt);
        const std::string env = flash(r, 1);
        const std::string error = std::string("Error: ") + c.var + " is longer than 511 characters, not stored\n";

        // Refused before anything is stored: no switch is announced and no reboot follows.
        auto sw = run_update({"-S", "2"});
        EXPECT_EQ(sw.result, 255) << c.var;
        EXPECT_EQ(sw.err, error + "switch system faild.\n") << c.var;
        EXPECT_EQ(sw.out.find("Filesys will switch"), std::string::npos) << c.var;
        EXPECT_EQ(flash(r, 1), env) << c.var;  // neither variable stored
        struct stat st;
        EXPECT_NE(::stat(r.at("/sim/reboot.log").c_str(), &st), 0) << c.var;

        write_file(r.at("/sim/flash.log"), "");
        put(r, "/dev/shm/updateFM.bin", Release('a').entries());
        auto up = run_update({"-u"});
        EXPECT_EQ(up.result, 256 - 4) << c.var;
        EXPECT_EQ(up.err, error + "set_env_cmdline faild!\nupdate ptb partition faild!\n") << c.var;
        EXPECT_EQ(read_file(r.at("/sim/flash.log")), "") << c.var;  // nothing erased or written
        EXPECT_EQ(flash(r, 1), env) << c.var;
    }
}

TEST(AbSafety, AnUnfinishedWriteIsNeitherClaimedNorBooted) {
    TempRoot r(small_board());
    append_file(r.at("/dev/mtd7.mtd"), "fail_write=0\n");
    put(r, "/dev/shm/updateFM.bin", Release('a').entries());
    ASSERT_EQ(run_update({"-u"}).result, 256 - 9);
    const auto fs2 = parse_record(var(r, "fs2"));
    EXPECT_TRUE(fs2.incomplete);
    EXPECT_EQ(fs2.fields, 4);
    EXPECT_EQ(fs2.ver, 0u);
    EXPECT_EQ(fs2.size, 0u);
    EXPECT_EQ(run_update({"--show"}).out.find("fs2:"), std::string::npos);

    const std::string env = flash(r, 1);
    auto sw = run_update({"-S", "2"});
    EXPECT_EQ(sw.result, 255);
    EXPECT_EQ(sw.err, "Error: fs2 holds an unfinished write; not switching to it\nswitch system faild.\n");
    EXPECT_EQ(flash(r, 1), env);
    struct stat st;
    EXPECT_NE(::stat(r.at("/sim/reboot.log").c_str(), &st), 0);  // no reboot

    // With the fault gone the same image completes the slot, which can then be switched to.
    write_file(r.at("/dev/mtd7.mtd"), "type=nand\nerasesize=0x20000\nwritesize=2048\noobsize=64\n");
    ASSERT_EQ(run_update({"-u"}).result, 0);
    EXPECT_FALSE(parse_record(var(r, "fs2")).incomplete);
    EXPECT_EQ(run_update({"-S", "1"}).result, 0);
    EXPECT_EQ(run_update({"-S", "2"}).result, 0);
}

TEST(AbSafety, AnInterruptedSingleCopyIsWrittenAgainByTheSameImage) {
    struct Case {
        const char *part;
        int mtd, entry, result;
        TestEntry component;
    };
    // Installed: boot loader 72.1.1.5, logo 72.0.1.1 (variant 1, which a marker that zeroed
    // the version would lose).
    const Case cases[] = {
        {"uboot", 0, 0, 256 - 5, {"bld", std::string(20000, 'u'), v(72, 1, 1, 26)}},
        {"logo", 3, 5, 255, {"jpg", std::string(3 * 2048, 'l'), v(72, 0, 1, 2)}},
    };
    for (const auto &c : cases) {
        upfw::sim::Options opt = small_board();
        opt.versions["logo"] = v(72, 0, 1, 1);
        TempRoot r(opt);
        const std::string desc = read_file(r.at("/dev/mtd" + std::to_string(c.mtd) + ".mtd"));
        append_file(r.at("/dev/mtd" + std::to_string(c.mtd) + ".mtd"), "fail_write=0\n");
        auto e = Release('a').entries();
        e[c.entry] = c.component;
        put(r, "/dev/shm/updateFM.bin", e);
        EXPECT_EQ(run_update({"-u"}).result, c.result) << c.part;
        EXPECT_TRUE(parse_record(var(r, c.part)).incomplete) << c.part;

        write_file(r.at("/dev/mtd" + std::to_string(c.mtd) + ".mtd"), desc);
        auto again = run_update({"-u"});
        ASSERT_EQ(again.result, 0) << c.part << again.err;
        EXPECT_NE(again.out.find(std::string("Update ") + c.part + " partition:"), std::string::npos) << c.part;
        const auto rec = parse_record(var(r, c.part));
        EXPECT_FALSE(rec.incomplete);
        EXPECT_EQ(rec.ver, c.component.version) << c.part;
        EXPECT_TRUE(holds(r, c.mtd, c.component.data)) << c.part;
    }
}

TEST(AbSafety, AnImageChangedAfterItsVerificationIsNeitherRecordedNorBooted) {
    TempRoot r(small_board());
    const std::string image = put(r, "/dev/shm/updateFM.bin", Release('a').entries());
    // The erase utility stands in for anyone who rewrites the file while the update runs: on
    // its first call it changes one byte of the kernel (the first component, at 2048).
    const std::string stub = read_file(r.at("/usr/sbin/flash_eraseall"));
    write_file(r.at("/usr/sbin/flash_eraseall"),
               "#!/bin/sh\n[ -e '" + r.at("/sim/changed") + "' ] || { printf Z | dd of='" + image +
                   "' bs=1 seek=2100 conv=notrunc 2>/dev/null; : > '" + r.at("/sim/changed") + "'; }\n" +
                   stub.substr(stub.find('\n') + 1));
    auto out = run_update({"-u"});
    EXPECT_EQ(out.result, 256 - 8);
    EXPECT_NE(out.err.find("Error: the data written to /dev/mtd5 have CRC-32 0x"), std::string::npos) << out.err;
    EXPECT_TRUE(parse_record(var(r, "ker2")).incomplete);
    EXPECT_TRUE(names_slot(r, '1'));
}

// A release of all five components: the boot loader (newer than the board's 72.1.1.5), base
// parameters and logo (other than the board's 72.0.0.1), kernel and root filesystem.
std::vector<TestEntry> full_release(char tag) {
    auto e = Release(tag).entries();
    e[0] = {"bld", "BLD" + std::string(20000, tag), v(72, 1, 1, 26)};
    e[4] = {"param", "PARAM" + std::string(2 * 2048 + 50, tag), v(72, 0, 0, 2)};
    e[5] = {"jpg", "JPG" + std::string(3 * 2048, tag), v(72, 0, 0, 2)};
    return e;
}

// The partitions an update of full_release writes, with the entry that goes there.
struct Written {
    int mtd, entry;
};
constexpr Written kFullRelease[] = {{0, 0}, {2, 4}, {3, 5}, {5, 1}, {7, 2}};

TEST(AbSafety, SingleCopiesAreWrittenFromTheBytesThatWereChecked) {
    // A CRC-keeping forgery renamed over the image path changes nothing: the update reads the
    // file it opened and verified.
    {
        TempRoot r(small_board());
        const auto e = full_release('a');
        const std::string image = put(r, "/dev/shm/updateFM.bin", e);
        std::string forged = read_file(image);
        for (const Written &w : kFullRelease) upfw::test::change_keeping_crc(forged, w.entry);
        write_file(r.at("/dev/shm/forged"), forged);
        auto out = upfw::test::update_changed_while_held(r, [&] { ::rename(r.at("/dev/shm/forged").c_str(), image.c_str()); });
        EXPECT_EQ(out.result, 0) << out.err;
        for (const Written &w : kFullRelease) EXPECT_TRUE(holds(r, w.mtd, e[w.entry].data)) << "mtd" << w.mtd;
    }
    // A component changed in the very file. The boot loader, written first, was loaded and
    // checked before the update was held: its partition gets the bytes that were checked. The
    // logo, loaded after the kernel and the root filesystem were written, is found changed
    // before its partition is erased, and never reaches it.
    {
        TempRoot r(small_board());
        const auto e = full_release('a');
        const std::string image = put(r, "/dev/shm/updateFM.bin", e);
        const std::string logo = flash(r, 3);
        write_file(r.at("/sim/flash.log"), "");
        auto out = upfw::test::update_changed_while_held(r, [&] {
            const int fd = ::open(image.c_str(), O_WRONLY);
            const std::string z(1, 'Z');
            for (int entry : {0, 5}) EXPECT_EQ(::pwrite(fd, z.data(), 1, upfw::test::get_le32(read_file(image), 80 * entry) + 100), 1);
            ::close(fd);
        });
        EXPECT_EQ(out.result, 255);
        EXPECT_NE(out.err.find("Error: the component for /dev/mtd3 read from the image has CRC-32 0x"), std::string::npos)
            << out.err;
        EXPECT_TRUE(holds(r, 0, e[0].data)) << "the boot loader is not the one checked";
        EXPECT_TRUE(flash(r, 3) == logo) << "the logo partition changed";
        EXPECT_EQ(read_file(r.at("/sim/flash.log")).find("/dev/mtd3 "), std::string::npos);
        EXPECT_TRUE(names_slot(r, '1'));
    }
}

TEST(AbSafety, ARefusalBeforeTheFirstEraseLeavesTheEnvironmentAsItWas) {
    struct Case {
        const char *what;
        int result;
        std::function<void(const TempRoot &, std::vector<TestEntry> &)> make;
    };
    const Case cases[] = {
        {"a kernel larger than its partition", 256 - 8,
         [](const TempRoot &, std::vector<TestEntry> &e) { e[1].data = std::string(0x40000 + 1, 'k'); }},
        {"a root filesystem larger than its partition", 256 - 9,
         [](const TempRoot &, std::vector<TestEntry> &e) { e[2].data = std::string(0x40000 + 2048, 'f'); }},
        {"too many bad blocks for the root filesystem", 256 - 9,
         [](const TempRoot &r, std::vector<TestEntry> &e) {
             append_file(r.at("/dev/mtd7.mtd"), "bad=1\n");
             e[2].data = std::string(0x20000 + 1, 'f');
         }},
        {"a root filesystem partition of an unknown geometry", 256 - 9,
         [](const TempRoot &r, std::vector<TestEntry> &) {
             write_file(r.at("/dev/mtd7.mtd"), "type=nand\nerasesize=0x20000\nwritesize=4096\noobsize=128\n");
         }},
        {"a root filesystem partition missing from the device map", 256 - 9,
         [](const TempRoot &r, std::vector<TestEntry> &) {
             std::string map = read_file(r.at("/proc/mtd"));
             map.erase(map.find("mtd7:"), map.find('\n', map.find("mtd7:")) - map.find("mtd7:") + 1);
             write_file(r.at("/proc/mtd"), map);
         }},
        {"a boot loader due and larger than its partition", 256 - 5,
         [](const TempRoot &, std::vector<TestEntry> &e) { e[0] = {"bld", std::string(0x80001, 'u'), v(72, 1, 1, 26)}; }},
        {"a logo due and larger than its partition", 255,
         [](const TempRoot &, std::vector<TestEntry> &e) { e[5] = {"jpg", std::string(0x40001, 'l'), v(72, 0, 0, 2)}; }},
    };
    for (const auto &c : cases) {
        TempRoot r(small_board());
        // A first update waits for the reboot: slot 2 is complete and its switch pending.
        ASSERT_EQ(run_update({"-u", put(r, "/a.img", Release('a').entries())}).result, 0) << c.what;
        auto e = Release('b').entries();
        c.make(r, e);
        const std::string env = flash(r, 1);
        write_file(r.at("/sim/flash.log"), "");
        auto out = run_update({"-u", put(r, "/b.img", e)});
        EXPECT_EQ(out.result, c.result) << c.what << "\n" << out.err;
        EXPECT_EQ(read_file(r.at("/sim/flash.log")), "") << c.what;  // nothing erased, nothing saved
        EXPECT_TRUE(flash(r, 1) == env) << c.what;
        // The switch is still pending, and the slot it names is still selectable.
        EXPECT_TRUE(names_slot(r, '2')) << c.what;
        auto sw = run_update({"-S", "2"});
        EXPECT_EQ(sw.result, 0) << c.what << "\n" << sw.err;
    }
}

TEST(AbSafety, AnInterruptedSingleCopyIsJudgedByWhatItHolds) {
    struct Part {
        const char *name;
        int mtd, entry;
        uint32_t installed, older;  // the version on the board, and an image's other one
    };
    const Part parts[] = {
        {"uboot", 0, 0, v(72, 1, 1, 20), v(72, 1, 1, 10)},
        {"logo", 3, 5, v(72, 0, 0, 7), v(72, 0, 0, 7)},  // the logo is written for any other version
    };
    for (const Part &p : parts) {
        const std::string dev = "/dev/mtd" + std::to_string(p.mtd) + " ";
        // The power fails right after the save that marks the records, before any erase: the
        // partition still holds what it held, and an image carrying the older boot loader (or
        // the logo installed) leaves it alone and makes its record whole again.
        {
            upfw::sim::Options opt = small_board();
            opt.versions[p.name] = p.installed;
            TempRoot r(opt);
            std::string factory(flash(r, p.mtd).size(), '\0');
            for (size_t i = 0; i < factory.size(); ++i) factory[i] = static_cast<char>(i * 7 >> 3);
            write_file(r.at("/dev/mtd" + std::to_string(p.mtd)), factory);
            const std::string record = var(r, p.name);
            put(r, "/dev/shm/updateFM.bin", full_release('a'));
            write_file(r.at("/sim/powercut"), "after=4\n");  // the marking save: both copies of /dev/mtd1
            EXPECT_EQ(run_update({"-u"}).result, 128 + 9) << p.name;
            ASSERT_EQ(upfw::sim::power_on(r.path()), 0);
            ASSERT_TRUE(parse_record(var(r, p.name)).incomplete) << p.name;
            ASSERT_TRUE(flash(r, p.mtd) == factory) << p.name;

            auto e = full_release('b');
            e[p.entry].version = p.older;
            put(r, "/dev/shm/updateFM.bin", e);
            write_file(r.at("/sim/flash.log"), "");
            auto out = run_update({"-u"});
            EXPECT_EQ(out.result, 0) << p.name << "\n" << out.err;
            EXPECT_EQ(read_file(r.at("/sim/flash.log")).find(dev), std::string::npos) << p.name;
            EXPECT_TRUE(flash(r, p.mtd) == factory) << p.name;
            EXPECT_EQ(var(r, p.name), record) << p.name;
        }
        // The power fails right after the partition's last write, before its record: the rerun
        // finds the component there and records it without erasing anything again.
        {
            std::string log;
            {
                TempRoot trial(small_board());
                put(trial, "/dev/shm/updateFM.bin", full_release('a'));
                write_file(trial.at("/sim/flash.log"), "");
                ASSERT_EQ(run_update({"-u"}).result, 0);
                log = read_file(trial.at("/sim/flash.log"));
            }
            const size_t last = log.rfind("write " + dev);
            ASSERT_NE(last, std::string::npos);
            const int op = std::stoi(log.substr(log.rfind('\n', last) + 1));
            TempRoot r(small_board());
            const auto e = full_release('a');
            put(r, "/dev/shm/updateFM.bin", e);
            write_file(r.at("/sim/powercut"), "after=" + std::to_string(op) + "\n");
            EXPECT_EQ(run_update({"-u"}).result, 128 + 9) << p.name;
            ASSERT_EQ(upfw::sim::power_on(r.path()), 0);
            ASSERT_TRUE(parse_record(var(r, p.name)).incomplete) << p.name;
            ASSERT_TRUE(holds(r, p.mtd, e[p.entry].data)) << p.name;

            write_file(r.at("/sim/flash.log"), "");
            auto out = run_update({"-u"});
            EXPECT_EQ(out.result, 0) << p.name << "\n" << out.err;
            EXPECT_EQ(read_file(r.at("/sim/flash.log")).find(dev), std::string::npos) << p.name;
            const auto rec = parse_record(var(r, p.name));
            EXPECT_FALSE(rec.incomplete) << p.name;
            EXPECT_EQ(rec.ver, e[p.entry].version) << p.name;
            EXPECT_EQ(rec.size, e[p.entry].data.size()) << p.name;
        }
    }
    // A mark an older version of the tool wrote keeps nothing of the contents: they are
    // unknown, and the boot loader is written whatever the versions say.
    upfw::sim::Options opt = small_board();
    opt.set = {{"uboot", "name:uboot\tver:0x00000000\tsize:0\tdate:0x00000000 incomplete:0x48010114 "}};
    TempRoot r(opt);
    auto e = full_release('a');
    e[0].version = v(72, 1, 1, 10);
    put(r, "/dev/shm/updateFM.bin", e);
    ASSERT_EQ(run_update({"-u"}).result, 0);
    EXPECT_TRUE(holds(r, 0, e[0].data));
    EXPECT_EQ(parse_record(var(r, "uboot")).ver, v(72, 1, 1, 10));
}

TEST(AbSafety, TheImageCheckedIsTheImageInstalledOrExtracted) {
    // The model command runs during the compatibility check; here it renames an older release,
    // which the check refuses, over the image.
    for (const char *job : {"-u", "-a"}) {
        TempRoot r(small_board());
        auto good = Release('a').entries(), old = Release('b').entries();
        good[3] = {"cmd", "#!/bin/sh\necho good\n"};
        old[3] = {"cmd", "#!/bin/sh\necho old\n"};
        old[2].version = v(72, 8, 1, 1);
        const std::string image = put(r, "/dev/shm/updateFM.bin", good);
        EXPECT_EQ(run_update({"-a", put(r, "/old.img", old)}).result, 256 - 14) << "the older release is refused";
        write_file(r.at("/usr/bin/vhchip_update"),
                   "#!/bin/sh\nmv '" + r.at("/old.img") + "' '" + image + "'\necho 'VHN7216 board'\n");
        auto out = run_update({job});
        EXPECT_EQ(out.result, 0) << job << "\n" << out.err;
        EXPECT_EQ(read_file(image), make_image(old)) << job << ": the file was replaced during the check";
        if (std::string(job) == "-u") {
            EXPECT_TRUE(holds(r, 5, good[1].data) && holds(r, 7, good[2].data));
            EXPECT_EQ(parse_record(var(r, "fs2")).ver, v(72, 9, 1, 10));
        } else {
            EXPECT_EQ(read_file(r.at("/dev/shm/update")), good[3].data);
        }
    }
    // Rewritten in place during the check, the file no longer matches the header the check
    // judged, by which the update goes: refused, nothing written.
    TempRoot r(small_board());
    auto good = Release('a').entries(), old = Release('b').entries();
    old[2].version = v(72, 8, 1, 1);
    const std::string image = put(r, "/dev/shm/updateFM.bin", good);
    put(r, "/old.img", old);
    write_file(r.at("/usr/bin/vhchip_update"),
               "#!/bin/sh\ncat '" + r.at("/old.img") + "' > '" + image + "'\necho 'VHN7216 board'\n");
    const std::string env = flash(r, 1);
    write_file(r.at("/sim/flash.log"), "");
    auto out = run_update({"-u"});
    EXPECT_EQ(out.result, 256 - 2) << out.err;
    EXPECT_EQ(read_file(r.at("/sim/flash.log")), "");
    EXPECT_TRUE(flash(r, 1) == env);
}

TEST(AbSafety, RunsOfTheToolTakeTurns) {
    // A second update, or a setting, started while an update runs waits for it: it neither
    // saves an environment read before the first one's saves nor writes the same partitions.
    TempRoot r(small_board());
    const auto first = full_release('a'), second = full_release('b');
    put(r, "/dev/shm/updateFM.bin", first);
    const std::string second_image = put(r, "/second.img", second);
    upfw::test::Output a, b, sn;
    {
        upfw::test::DropCacheHold hold(r.path());
        std::thread update_a([&] { a = run_update({"-u"}); });
        ASSERT_TRUE(hold.wait_held(120));
        std::thread update_b([&] { b = run_update({"-u", second_image}); });
        std::thread setting([&] { sn = run_update({"-N", "VH-TURNS"}); });
        EXPECT_FALSE(hold.wait_held(2)) << "a second update ran beside the first";
        hold.release();
        update_a.join();
        update_b.join();
        setting.join();
    }
    EXPECT_EQ(a.result, 0) << a.err;
    EXPECT_EQ(b.result, 0) << b.err;
    EXPECT_EQ(sn.result, 0) << sn.err;
    EXPECT_NE(b.err.find("update: waiting for another run to finish with /dev/mtd1\n"), std::string::npos) << b.err;
    // Both updates went to slot 2, one after the other; every record tells what is there.
    for (const Written &w : kFullRelease) {
        const auto rec = parse_record(var(r, upfw::test::kPartNames[w.mtd]));
        const bool holds_second = holds(r, w.mtd, second[w.entry].data);
        EXPECT_TRUE(holds_second || holds(r, w.mtd, first[w.entry].data)) << "mtd" << w.mtd;
        EXPECT_FALSE(rec.incomplete) << "mtd" << w.mtd;
        EXPECT_EQ(rec.ver, (holds_second ? second : first)[w.entry].version) << "mtd" << w.mtd;
    }
    EXPECT_TRUE(holds(r, 7, second[2].data));
    EXPECT_EQ(var(r, "sn"), "VH-TURNS");
    EXPECT_TRUE(names_slot(r, '2'));
}

TEST(AbSafety, TheEraseOfAKilledRunEndsBeforeTheNextRunWrites) {
    // A supervisor kills an update while its erase utility runs (the first erase is slow here);
    // the erase goes on. The next update waits for it, and does not write the partition it is
    // about to wipe.
    TempRoot r(small_board());
    const std::string slow = r.at("/sim/slow"), erase = r.at("/usr/sbin/flash_eraseall");
    ASSERT_EQ(::rename(erase.c_str(), (erase + ".real").c_str()), 0);
    write_file(erase, "#!/bin/sh\nif [ ! -e '" + slow + "' ]; then : > '" + slow + "'; sleep 2; '" + erase +
                          ".real' \"$@\"; r=$?; : > '" + slow + ".done'; exit $r; fi\nexec '" + erase + ".real' \"$@\"\n");
    ::chmod(erase.c_str(), 0755);
    const Release a('a'), b('b');
    const pid_t pid = upfw::test::start_update({"-u", put(r, "/a.img", a.entries())});
    ASSERT_GT(pid, 0);
    struct stat st;
    for (int i = 0; i < 12000 && ::stat(slow.c_str(), &st) != 0; ++i) ::usleep(10000);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);

    auto out = run_update({"-u", put(r, "/b.img", b.entries())});
    EXPECT_EQ(out.result, 0) << out.err;
    for (int i = 0; i < 12000 && ::stat((slow + ".done").c_str(), &st) != 0; ++i) ::usleep(10000);
    EXPECT_TRUE(holds(r, 5, b.kernel) && holds(r, 7, b.rootfs)) << "the erase of the killed run wiped the slot";
    EXPECT_EQ(parse_record(var(r, "ker2")).size, b.kernel.size());
}

TEST(AbSafety, TheRollbackFloorRefusesOlderReleasesBeforeAnythingChanges) {
    const std::string floor_file = "/etc/upfw/min-version";
    const std::string older = "Error: the image's root filesystem 72.9.1.10 is older than the rollback floor 72.9.5.0 of " +
                              floor_file + "\nfirmware mismatch!\n";
    const std::string closed = "; every image is refused\nfirmware mismatch!\n";
    struct Case {
        const char *what, *floor;
        mode_t file_mode, dir_mode;  // dir_mode: of the directory the floor file is in
        std::vector<std::string> args;
        int result;
        std::string err;  // the whole standard error; "" for any
        bool linked = false;  // the floor is a link to a file in /data
    };
    const Case cases[] = {
        {"an older release", "72.9.5.0\n", 0644, 0755, {"-u"}, 242, older},
        {"-e skips the rules, never the floor", "72.9.5.0", 0644, 0755, {"-e", "-u"}, 242, older},
        {"the extraction", "0x48090500\n", 0644, 0755, {"-a"}, 242, older},
        {"a release at the floor", "72.9.1.10\n", 0644, 0755, {"-u"}, 0, ""},
        {"a floor that is no version", "latest\n", 0644, 0755, {"-u"}, 242,
         "Error: the rollback floor " + floor_file + ": holds no version (a.b.c.d or a 0x word)" + closed},
        {"a floor others can change", "72.0.0.1\n", 0666, 0755, {"-u"}, 242,
         "Error: the rollback floor " + floor_file + ": writable by group or others (mode 0666)" + closed},
        {"a floor linked into a directory others can change", "72.0.0.1\n", 0644, 0777, {"-u"}, 242,
         "Error: the rollback floor " + floor_file + ": /data is writable by group or others (mode 0777)" + closed, true},
        {"a floor linked to a file kept safely", "72.9.5.0\n", 0644, 0755, {"-u"}, 242, older, true},
    };
    for (const auto &c : cases) {
        TempRoot r(small_board());
        ::mkdir(r.at("/etc").c_str(), 0755);
        ::mkdir(r.at("/etc/upfw").c_str(), 0755);
        const std::string dir = c.linked ? "/data" : "/etc/upfw";
        ::mkdir(r.at(dir).c_str(), 0755);
        ::chmod(r.at(dir).c_str(), c.dir_mode);
        write_file(r.at(dir + "/min-version"), c.floor);
        ::chmod(r.at(dir + "/min-version").c_str(), c.file_mode);
        if (c.linked) {
            ASSERT_EQ(::symlink("../../data/min-version", r.at(floor_file).c_str()), 0);
        }
        auto e = Release('a').entries();
        e[3] = {"cmd", "#!/bin/sh\n"};
        put(r, "/dev/shm/updateFM.bin", e);
        const std::string env = flash(r, 1);
        write_file(r.at("/sim/flash.log"), "");
        auto out = run_update(c.args);
        EXPECT_EQ(out.result, c.result) << c.what << "\n" << out.err;
        if (c.result == 0) continue;
        EXPECT_EQ(out.err, c.err) << c.what;
        EXPECT_EQ(read_file(r.at("/mnt/nand/upfw.log")), "-14\nfirmware mismatch!\n") << c.what;
        EXPECT_EQ(read_file(r.at("/sim/flash.log")), "") << c.what;
        EXPECT_TRUE(flash(r, 1) == env) << c.what;
        struct stat st;
        EXPECT_NE(::stat(r.at("/dev/shm/update").c_str(), &st), 0) << c.what << ": extracted";
    }
}

TEST(AbSafety, ARecordIsStoredUnderThePartitionWritten) {
    upfw::sim::Options opt = small_board();
    opt.set = {{"logo", "name:ker1\tver:0x48000001\tsize:65536\tdate:0x07e80111 "}};
    TempRoot r(opt);
    const std::string ker1 = var(r, "ker1");
    auto e = Release('a').entries();
    e[5] = {"jpg", "LOGO", v(72, 0, 0, 2)};
    put(r, "/dev/shm/updateFM.bin", e);
    ASSERT_EQ(run_update({"-u"}).result, 0);
    EXPECT_EQ(var(r, "logo"), "name:logo\tver:0x48000002\tsize:4\tdate:0x07e80111 ");
    EXPECT_EQ(var(r, "ker1"), ker1);
}

TEST(AbSafety, APartitionIsTheOneOfItsWholeName) {
    // A partition whose name holds fs2, on the logo's device, listed before fs2.
    TempRoot r(small_board());
    std::string mtd = read_file(r.at("/proc/mtd"));
    const size_t logo = mtd.find("mtd3: "), fs2 = mtd.find("mtd7: ");
    ASSERT_NE(logo, std::string::npos);
    ASSERT_NE(fs2, std::string::npos);
    std::string extra = mtd.substr(logo, mtd.find('\n', logo) + 1 - logo);
    extra.replace(extra.find("\"logo\""), 6, "\"logo_fs2\"");
    mtd.insert(fs2, extra);
    write_file(r.at("/proc/mtd"), mtd);
    const std::string logo_bytes = flash(r, 3);
    write_file(r.at("/sim/flash.log"), "");
    const Release a('a');
    put(r, "/dev/shm/updateFM.bin", a.entries());
    auto out = run_update({"-u"});
    ASSERT_EQ(out.result, 0) << out.err;
    EXPECT_NE(out.out.find("Update fs2 partition:\ndev \t    = /dev/mtd7\n"), std::string::npos);
    EXPECT_TRUE(holds(r, 7, a.rootfs));
    EXPECT_EQ(flash(r, 3), logo_bytes);
    EXPECT_EQ(read_file(r.at("/sim/flash.log")).find("/dev/mtd3 "), std::string::npos);
    EXPECT_TRUE(names_slot(r, '2'));
}

TEST(AbSafety, ExtractionReplacesAPlantedLinkAndNeverLosesTheImage) {
    TempRoot r;
    std::vector<TestEntry> e(8);
    e[3] = {"cmd", "#!/bin/sh\n"};
    const std::string image = put(r, "/image.bin", e);
    const std::string victim = r.at("/shadow");
    write_file(victim, "root:secret\n");
    ::chmod(victim.c_str(), 0640);
    ASSERT_EQ(::symlink(victim.c_str(), r.at("/dev/shm/update").c_str()), 0);
    ASSERT_EQ(run_update({"-e", image}).result, 0);
    struct stat st;
    ASSERT_EQ(::lstat(r.at("/dev/shm/update").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(read_file(r.at("/dev/shm/update")), "#!/bin/sh\n");
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(read_file(victim), "root:secret\n");

    // The image at the output path itself is refused and kept, whole.
    const std::string at_output = put(r, "/dev/shm/update", e);
    const std::string bytes = read_file(at_output);
    auto same = run_update({"-e", at_output});
    EXPECT_EQ(same.result, 255);
    EXPECT_EQ(same.err.rfind("Error: /dev/shm/update is the image itself, not overwritten\nwrite /dev/shm/update faild\n", 0),
              0u);
    EXPECT_EQ(read_file(at_output), bytes);

    // A copy that fails leaves the earlier output as it was, and no stray file beside it.
    write_file(r.at("/dev/shm/update"), "old helper\n");
    e[3].size = 5000;
    EXPECT_EQ(run_update({"-e", put(r, "/short.bin", e)}).result, 255);
    EXPECT_EQ(read_file(r.at("/dev/shm/update")), "old helper\n");
    EXPECT_EQ(dir_names(r.at("/dev/shm")), std::vector<std::string>{"update"});
}

// The marker that an image of series 8 over series 7 leaves for the application is made
// without following a link planted at its path; a marker already there keeps its bytes and
// only gets its time renewed.
TEST(AbSafety, AFifoAtTheImagePathIsNoImageAndHoldsNothingUp) {
    // Opened without blocking, a FIFO reads as no image: the run ends, and with it its lock.
    TempRoot r(small_board());
    ASSERT_EQ(::mkfifo(r.at("/dev/shm/updateFM.bin").c_str(), 0666), 0);
    for (const auto &c : {std::make_pair(std::vector<std::string>{"-u"}, 256 - 14),
                          std::make_pair(std::vector<std::string>{"-e", "-u"}, 255)}) {
        const pid_t pid = upfw::test::start_update(c.first);
        ASSERT_GT(pid, 0);
        int status = 0;
        pid_t done = 0;
        for (int i = 0; i < 12000 && (done = ::waitpid(pid, &status, WNOHANG)) == 0; ++i) ::usleep(10000);
        if (done == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "update waited on the FIFO";
            continue;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.second) << status;
    }
    EXPECT_EQ(run_update({"-N", "VH-AFTER"}).result, 0);
}

TEST(AbSafety, TheMarkerReplacesAPlantedLinkAndOnlyRenewsAMarker) {
    enum Planted { kLinkToFile, kLinkToNothing, kMarker };
    const struct {
        Planted planted;
        const char *what;
        bool by_another_user;  // in a world-writable sticky directory, where the kernel may refuse
                               // root the link (EACCES) instead of naming it a link (ELOOP)
    } cases[] = {{kLinkToFile, "a link to a file", false},
                 {kLinkToNothing, "a link to no file", false},
                 {kMarker, "a marker", false},
                 {kLinkToFile, "another user's link to a file", true}};
    const std::string bytes = "its own bytes\n";
    const struct timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
    std::vector<TestEntry> e(8);
    e[0] = {"bld", "", v(72, 1, 1, 26)};
    e[2] = {"fs", "F", v(72, 8, 1, 12)};
    for (const auto &c : cases) {
        upfw::sim::Options opt;
        opt.versions = {{"fs1", v(72, 7, 1, 12)}, {"fs2", v(72, 7, 1, 12)}};
        TempRoot r(opt);
        const std::string marker = r.at("/mnt/nand/updb.cfg"), victim = r.at("/shadow");
        const std::string planted = c.planted == kMarker ? marker : victim;
        if (c.planted != kLinkToNothing) {
            write_file(planted, bytes);
            ::chmod(planted.c_str(), 0640);
            ASSERT_EQ(::utimensat(AT_FDCWD, planted.c_str(), long_ago, 0), 0);
        }
        if (c.planted != kMarker) {
            ASSERT_EQ(::symlink(victim.c_str(), marker.c_str()), 0);
        }
        if (c.by_another_user) {
            if (::geteuid() != 0) continue;  // only root can give a link to another user
            ASSERT_EQ(::chmod(r.at("/mnt/nand").c_str(), 01777), 0);
            ASSERT_EQ(::lchown(marker.c_str(), 65534, 65534), 0);
        }
        struct stat before = {}, st;
        ::lstat(marker.c_str(), &before);

        auto out = run_update({"-a", put(r, "/image.bin", e)});
        ASSERT_EQ(out.result, 0) << c.what << "\n" << out.err;
        ASSERT_EQ(::lstat(marker.c_str(), &st), 0) << c.what;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
        EXPECT_EQ(dir_names(r.at("/mnt/nand")), std::vector<std::string>{"updb.cfg"}) << c.what;
        if (c.planted == kMarker) {
            EXPECT_EQ(st.st_ino, before.st_ino);
            EXPECT_EQ(read_file(marker), bytes);
            EXPECT_GT(st.st_mtim.tv_sec, long_ago[1].tv_sec);
            continue;
        }
        EXPECT_EQ(read_file(marker), "") << c.what;
        if (c.planted == kLinkToNothing) {
            EXPECT_NE(::lstat(victim.c_str(), &st), 0) << c.what;
            continue;
        }
        ASSERT_EQ(::stat(victim.c_str(), &st), 0);
        EXPECT_EQ(read_file(victim), bytes);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_mtim.tv_sec, long_ago[1].tv_sec);
    }
}

}  // namespace

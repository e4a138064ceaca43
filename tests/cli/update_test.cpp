/*
 * Drives the update command-line program through run_update inside a fresh TempRoot simulated
 * device, and checks its exit status, standard output, standard error, both environment copies as
 * read_env_copy sees them, the flash device files and the result log under /mnt/nand. Tests of
 * refused or ineffective options take whole files before and after a run to show that nothing was
 * written. The job tests build images with Jobs::image and check the order of check, listing,
 * extraction and install. PseudoTerminal gives the program a real terminal so its progress drawing
 * can be seen, and log_with_limit runs UPFW_log in a forked child under a file-size limit so its
 * writes fail part-way.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fixture.h"
#include "upfw/update.h"

namespace {

using upfw::test::capture;
using upfw::test::dir_names;
using upfw::test::EnvCopy;
using upfw::test::read_env_copy;
using upfw::test::read_file;
using upfw::test::run_update;
using upfw::test::TempRoot;
using upfw::test::write_file;

// Read once, during static initialisation, from the fixtures directory; every help or refusal test
// compares output against it, in full or at its tail.
const std::string kUsage = read_file(UPFW_TEST_FIXTURES "/usage.txt");

// Turns the environment's "name=value" entries into a map, so a comparison ignores their order.
std::map<std::string, std::string> vars(const EnvCopy &c) {
    std::map<std::string, std::string> m;
    // Splits at the first '=', so a value may itself hold '='. A later entry with the same name
    // overwrites an earlier one. An entry with no '=' becomes a key holding the whole text,
    // because npos + 1 wraps to 0 and the value is the whole entry.
    for (const auto &e : c.entries) m[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
    return m;
}

// --help prints the usage on standard output and still exits 0; the second run shows that parsing
// carries on after it.
TEST(UpdateCli, UsageTextAndHelpGoesOn) {
    TempRoot r;
    auto help = run_update({"--help"});
    EXPECT_EQ(help.result, 0);
    EXPECT_EQ(help.out, kUsage);
    EXPECT_EQ(help.err, "");
    // --help prints and parsing goes on: the serial number after it is stored.
    auto more = run_update({"--he", "-N", "AFTER"});
    // "--he" is a unique prefix of --help, so the long-option parser accepts it as that option.
    EXPECT_EQ(more.result, 0);
    EXPECT_EQ(more.out, kUsage);
    // Copy 0 is enough here; the settings test below checks that both copies agree.
    EXPECT_EQ(read_env_copy(r.path(), 0).get("sn"), "AFTER");
}

// The log is seeded with a code and message so that any rewrite of it, even an identical-looking
// one, would show.
TEST(UpdateCli, NoArgumentsDoNothing) {
    TempRoot r;
    write_file(r.at("/mnt/nand/upfw.log"), "-9\nold\n");
    const std::string before = read_file(r.at("/dev/mtd1"));
    auto out = run_update({});
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(read_file(r.at("/dev/mtd1")), before);
    EXPECT_EQ(read_file(r.at("/mnt/nand/upfw.log")), "-9\nold\n");
}

// One option as given on the command line, with the environment variable it must change and the
// exact text it must store.
struct SettingCase {
    std::vector<std::string> args;
    std::string var, value;
};

TEST(UpdateCli, EachSettingChangesExactlyItsVariableInBothCopies) {
    const SettingCase cases[] = {
        {{"-N", "VH99"}, "sn", "VH99"},
        {{"--sn=VH98"}, "sn", "VH98"},
        {{"-C", "console=ttyAMA0 ubi.mtd=fs1"}, "bootargs", "console=ttyAMA0 ubi.mtd=fs1"},
        {{"-D", "5"}, "bootdelay", "5"},
        {{"--delay", "0x10"}, "bootdelay", "16"},
        {{"--del", "010"}, "bootdelay", "8"},
        {{"--pri_file", "kernel.img"}, "bootfile", "kernel.img"},
        {{"--serverip", "10.0.0.2"}, "serverip", "10.0.0.2"},
        {{"-E", "00:11:22:33:44:55"}, "ethaddr", "00:11:22:33:44:55"},
        {{"--eth0_mac", "00:11:22:33:44:56"}, "ethaddr", "00:11:22:33:44:56"},
        {{"--eth0_ip", "10.0.0.9"}, "ipaddr", "10.0.0.9"},
        {{"--eth0_mask", "255.0.0.0"}, "netmask", "255.0.0.0"},
        {{"--eth0_gw", "10.0.0.1"}, "gateway", "10.0.0.1"},
        {{"-W", "00:aa:bb:cc:dd:ee"}, "wifimac", "00:aa:bb:cc:dd:ee"},
        {{"--wifi0_ip", "10.1.0.9"}, "wifiip", "10.1.0.9"},
        {{"--wifi0_mask", "255.255.0.0"}, "wifinm", "255.255.0.0"},
        {{"--wifi0_g=10.1.0.1"}, "wifigw", "10.1.0.1"},
        {{"-B", "1"}, "bootState", "Done"},
        {{"--uboot_ver", "72.1.2.3"}, "uboot", "name:uboot\tver:0x48010203\tsize:262144\tdate:0x07e80111 "},
    };
    for (const auto &c : cases) {
        // A fresh root for each case, so one case's write cannot satisfy the next case's
        // expectations.
        TempRoot r;
        const EnvCopy before = read_env_copy(r.path(), 0);
        // Emptied so that env_saves counts only this run's saves. Exactly one save means both
        // copies are written by a single save, not one save per copy.
        write_file(r.at("/sim/flash.log"), "");
        auto out = run_update(c.args);
        EXPECT_EQ(out.result, 0) << c.args[0] << out.err;
        EXPECT_EQ(out.out, "");
        EXPECT_EQ(out.err, "");
        EXPECT_EQ(upfw::test::env_saves(read_file(r.at("/sim/flash.log"))), 1u) << c.args[0];
        const EnvCopy c0 = read_env_copy(r.path(), 0), c1 = read_env_copy(r.path(), 1);
        EXPECT_TRUE(c0.crc_ok && c1.crc_ok) << c.args[0];
        // Both copies must hold the same entries in the same order.
        EXPECT_EQ(c0.entries, c1.entries);
        // The expected map is the old environment with only the one variable replaced, so a setter
        // that touched any other variable fails here.
        auto want = vars(before);
        want[c.var] = c.value;
        EXPECT_EQ(vars(c0), want) << c.args[0];
        EXPECT_EQ(c0.entries.back(), c.var + "=" + c.value);  // a set moves it to the end
    }
}

// These options are read but change no variable. "-B 0x0" parses to 0, which is None, the state
// the environment already holds.
TEST(UpdateCli, SettingsWithoutEffectWriteNothing) {
    TempRoot r;
    const std::string before = read_file(r.at("/dev/mtd1"));
    // Only the exit status is checked here; the byte comparison at the end covers both runs.
    auto out = run_update({"--auto_boot", "1", "--auto_dl", "0", "--pri_addr", "0x81000000", "-B", "0x0"});
    EXPECT_EQ(out.result, 0);
    // What they are given is never refused: they store nothing, so nothing needs protecting.
    auto odd = run_update({"--auto_boot", "256", "--auto_dl", "x", "--pri_addr", "0x100000000"});
    // auto_boot 256, a non-number and an address above 32 bits all pass, since the options store
    // nothing.
    EXPECT_EQ(odd.result, 0);
    EXPECT_EQ(odd.err, "");
    // bootState holds None, so asking for None writes nothing either.
    EXPECT_EQ(read_file(r.at("/dev/mtd1")), before);
}

// An argument list that must be refused, with the exact standard error it must produce.
struct RefusalCase {
    std::vector<std::string> args;
    std::string err;
};

// The cases sit just past each limit: 32 characters for -N and --pri_file, 512 for -C, 128 for an
// image path, and 300, -1 and trailing text for -D.
TEST(UpdateCli, BadArgumentsAreRefusedAndChangeNothing) {
    const RefusalCase cases[] = {
        {{"-S", "x"}, "Error: -S takes 0, 1 or 2\nswitch system faild.\n"},
        {{"-S", "3"}, "Error: -S takes 0, 1 or 2\nUnknown fs index, please choose 1 or 2\nswitch system faild.\n"},
        {{"-S", ""}, "Error: -S takes 0, 1 or 2\nswitch system faild.\n"},
        {{"-D", "abc"}, "Error: -D takes a whole number from 0 to 255\nupdate bootdelay faild.\n"},
        {{"--delay", "300"}, "Error: -D takes a whole number from 0 to 255\nupdate bootdelay faild.\n"},
        {{"-D", "-1"}, "Error: -D takes a whole number from 0 to 255\nupdate bootdelay faild.\n"},
        {{"-D", "5x"}, "Error: -D takes a whole number from 0 to 255\nupdate bootdelay faild.\n"},
        {{"-B", "none"}, "Error: -B takes a whole number: 0 for None, any other for Done\nset boot state faild.\n"},
        {{"-N", std::string(32, 's')}, "Error: -N takes at most 31 characters\nupdate sn faild.\n"},
        {{"--pri_file", std::string(32, 'f')}, "Error: --pri_file takes at most 31 characters\nupdate pri_file faild.\n"},
        {{"-C", std::string(512, 'c')}, "Error: -C takes at most 511 characters\nupdate cmdline faild.\n"},
        {{"--uboot_ver", "1.2"}, "update uboot version faild.\n"},
        {{std::string(128, 'p')}, "Error: image path longer than 127 characters\n"},
    };
    // Each case gets its own root, so a write by one refusal is not hidden by the next case's
    // baseline.
    for (const auto &c : cases) {
        TempRoot r;
        const std::string before = read_file(r.at("/dev/mtd1"));
        auto out = run_update(c.args);
        // 255 is the low byte of a -1 exit code.
        EXPECT_EQ(out.result, 255) << c.args[0];
        EXPECT_EQ(out.err, c.err) << c.args[0];
        EXPECT_EQ(read_file(r.at("/dev/mtd1")), before) << c.args[0];
        EXPECT_EQ(read_file(r.at("/sim/reboot.log")), "") << c.args[0];
        // The usage must be the last thing on standard output, after whatever the setters printed.
        EXPECT_EQ(out.out.substr(out.out.size() - kUsage.size()), kUsage) << c.args[0];
    }
    // Just fitting values are taken.
    TempRoot r;
    // The largest accepted values together: 31 characters, delay 255 and a 127-character path. The
    // stored bootdelay proves -D was acted on.
    EXPECT_EQ(run_update({"-N", std::string(31, 's'), "-D", "255", std::string(127, 'p')}).result, 0);
    EXPECT_EQ(read_env_copy(r.path(), 0).get("bootdelay"), "255");
}

// Options are acted on as they are parsed. -N and -D, which come before the unknown option, are
// stored; -C, which comes after it, never runs.
TEST(UpdateCli, UnknownOptionStopsParsingAfterEarlierSettings) {
    TempRoot r;
    // --bogus sits between the options that are kept and the one that is lost.
    auto out = run_update({"-N", "KEPT", "-D", "7", "--bogus", "-C", "lost"});
    EXPECT_EQ(out.result, 255);
    const std::string prog = UPFW_TEST_UPDATE;  // the parser names the program as it was started
    EXPECT_EQ(out.err, prog + ": unrecognized option '--bogus'\nError: Unknow option\n");
    EXPECT_EQ(out.out, kUsage);
    const EnvCopy c = read_env_copy(r.path(), 0);
    EXPECT_EQ(c.get("sn"), "KEPT");
    EXPECT_EQ(c.get("bootdelay"), "7");
    EXPECT_EQ(c.get("bootargs").find("lost"), std::string::npos);

    // "-?" produces only the program's own message, with no line from the parser, yet still ends
    // with 255.
    auto q = run_update({"-?"});
    EXPECT_EQ(q.result, 255);
    EXPECT_EQ(q.err, "Error: Unknow option\n");
    // "--eth0_ma" is a prefix of both --eth0_mac and --eth0_mask, so the parser cannot choose
    // between them.
    auto ambiguous = run_update({"--eth0_ma", "x"});
    EXPECT_EQ(ambiguous.result, 255);
    EXPECT_NE(ambiguous.err.find("ambiguous"), std::string::npos);
    // A short option that needs an argument but is the last word is refused in the same way as an
    // unknown option.
    auto missing = run_update({"-N"});
    EXPECT_EQ(missing.result, 255);
    EXPECT_EQ(missing.err, prog + ": option requires an argument -- 'N'\nError: Unknow option\n");
}

// Unlike an unreadable option, a setter's failure is reported and parsing goes on. The run as a
// whole still exits 255 and prints the usage.
TEST(UpdateCli, FailingSetterDoesNotStopLaterSetters) {
    TempRoot r;
    auto out = run_update({"-D", "abc", "-N", "LATER", "-E", "00:00:00:00:00:01"});
    EXPECT_EQ(out.result, 255);
    EXPECT_EQ(out.err, "Error: -D takes a whole number from 0 to 255\nupdate bootdelay faild.\n");
    EXPECT_EQ(out.out, kUsage);
    EXPECT_EQ(read_env_copy(r.path(), 0).get("sn"), "LATER");
    EXPECT_EQ(read_env_copy(r.path(), 0).get("ethaddr"), "00:00:00:00:00:01");
}

// A switch to slot 2 points both the kernel command line and the boot command at slot 2, then runs
// the simulated reboot, which records itself in /sim/reboot.log.
TEST(UpdateCli, SystemSwitchStoresBothSlotsThenReboots) {
    TempRoot r;
    auto out = run_update({"-S", "2"});
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.out, "\tFilesys will switch to fs2 after reboot!\n");
    EXPECT_EQ(read_file(r.at("/sim/reboot.log")), "reboot\n");
    const EnvCopy c = read_env_copy(r.path(), 0);
    EXPECT_NE(c.get("bootargs").find("ubi.mtd=fs2"), std::string::npos);
    EXPECT_NE(c.get("bootcmd").find("ker2"), std::string::npos);

    // The reboot program missing is a failed switch command.
    ::unlink(r.at("/sbin/reboot").c_str());
    // Without /sbin/reboot the shell's own error appears, and the switch counts as failed.
    auto gone = run_update({"--system", "0"});
    EXPECT_EQ(gone.result, 255);
    EXPECT_EQ(gone.err, "sh: 1: reboot: not found\nswitch system faild.\n");
    // The environment did change to ker1 even though the reboot failed, so the slot is stored
    // before reboot is run.
    EXPECT_NE(read_env_copy(r.path(), 0).get("bootcmd").find("ker1"), std::string::npos);
}

// Each case pairs an argument list with the refusal text expected ahead of "switch system faild.".
// An -S given in any position, even inside "-lS1", is held back when a job option appears
// anywhere.
TEST(UpdateCli, SystemSwitchBesideAJobIsRefusedBeforeAnyOptionActs) {
    // -S reboots while the options are read; the job would run as the system goes down.
    const std::string job = "Error: -S reboots the device; it cannot be given with -u, -a or -e\n";
    // Has no newline, because each case appends the offending option in parentheses.
    const std::string unreadable = "Error: -S reboots the device; it is not acted on beside an option that cannot be read";
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"-S", "2", "-u", "IMG"}, job},
        {{"-u", "-S", "1"}, job},
        {{"--system=2", "--upfw"}, job},
        {{"-N", "X", "-S", "2", "-e", "IMG"}, job},
        {{"-a", "--sys", "0", "IMG"}, job},
        {{"--help", "-lS1", "--oem"}, job},
        // A job option written wrong is no less a reason not to reboot.
        {{"-S", "1", "--upfw=x"}, unreadable + " (--upfw=x)\n"},
        {{"-N", "X", "-S", "1", "--u"}, unreadable + " (--u)\n"},
        {{"-x", "-S", "1"}, unreadable + " (-x)\n"},
    };
    // `what` joins the arguments into one string, to label a failing case.
    for (const auto &[args, why] : cases) {
        std::string what;
        for (const auto &a : args) what += a + " ";
        TempRoot r;
        // The image exists so that a job would have something to act on if it ran; its contents
        // are never read.
        write_file(r.at("/IMG"), "not read\n");
        const std::string env = read_file(r.at("/dev/mtd1"));
        std::vector<std::string> argv = args;
        // "IMG" stands for the image path inside this case's root.
        for (auto &a : argv)
            if (a == "IMG") a = r.at("/IMG");
        auto out = run_update(argv);
        EXPECT_EQ(out.result, 255) << what;
        EXPECT_EQ(out.err, why + "switch system faild.\n") << what;
        EXPECT_EQ(out.out, kUsage) << what;
        // Nothing may be written: no environment change, no reboot record and no result log (stat
        // must fail because the files do not exist).
        EXPECT_EQ(read_file(r.at("/dev/mtd1")), env) << what;
        struct stat st;
        EXPECT_NE(::stat(r.at("/sim/reboot.log").c_str(), &st), 0) << what;
        EXPECT_NE(::stat(r.at("/mnt/nand/upfw.log").c_str(), &st), 0) << what;
    }

    // Beside settings, or an option whose argument merely reads like a job, it switches.
    TempRoot r;
    // "-u" here is consumed as the argument of -N, so no job is present. The switch happens, and
    // sn stores the text "-u".
    auto out = run_update({"-N", "-u", "-S", "2"});
    EXPECT_EQ(out.result, 0) << out.err;
    EXPECT_EQ(out.out, "\tFilesys will switch to fs2 after reboot!\n");
    EXPECT_EQ(read_file(r.at("/sim/reboot.log")), "reboot\n");
    EXPECT_EQ(read_env_copy(r.path(), 0).get("sn"), "-u");
}

// With /dev/mtd1 removed the environment cannot load, so the switch fails before reboot is ever
// run.
TEST(UpdateCli, NoSwitchAndNoRebootWithoutAnEnvironment) {
    TempRoot r;
    ::unlink(r.at("/dev/mtd1").c_str());
    auto out = run_update({"-S", "2"});
    EXPECT_EQ(out.result, 255);
    EXPECT_EQ(out.err, "Cannot access MTD device /dev/mtd1: No such file or directory\n"
                       "## Error: environment not loaded\nswitch system faild.\n");
    EXPECT_EQ(read_file(r.at("/sim/reboot.log")), "");
}

// Listings print during parsing, in argument order: the --version block comes first and the --show
// information after it.
TEST(UpdateCli, ListingsPrintWhileParsing) {
    TempRoot r;
    auto out = run_update({"--version", "--show"});
    EXPECT_EQ(out.result, 0);
    // rfind(..., 0) == 0 tests that the output starts with this text.
    EXPECT_EQ(out.out.rfind("Varnholt update version: 0.1.0.1\nuboot:\n\tversion = 72.1.1.5\n\tsize    = 256 K\n", 0), 0u);
    EXPECT_NE(out.out.find("Varnholt update version: 1.0.1 \n"), std::string::npos);
    EXPECT_NE(out.out.find("ker1:(current)\n"), std::string::npos);
    EXPECT_NE(out.out.find("Mtd information: \ndev:    size   erasesize  name\nmtd0: 00080000 00010000 \"uboot\"\n"),
              std::string::npos);
}

// The ".mtd" file beside a simulated device sets its properties; type 9 is a flash type the tool
// rejects. Parsing still goes on, so -N and --show each report their own failure.
TEST(UpdateCli, BrokenEnvironmentStillParsesAndTouchesNoFlash) {
    TempRoot r;
    write_file(r.at("/dev/mtd1.mtd"), "type=9\n");
    auto out = run_update({"-N", "X", "--show"});
    EXPECT_EQ(out.result, 255);
    EXPECT_EQ(out.err.find("Unsupported flash type 9\n"), 0u);
    EXPECT_NE(out.err.find("update sn faild.\n"), std::string::npos);
    EXPECT_NE(out.err.find("hs_printenv faild!\n"), std::string::npos);
}

// --show and --version print what they can without an environment, and the run fails: a
// listing of nothing is no success.
TEST(UpdateCli, ListingsWithoutAnEnvironmentFail) {
    // One listing run, made against either a missing device or an unsupported flash type, with the
    // beginnings of output and error it must show.
    struct Case {
        std::vector<std::string> args;
        bool missing_device;  // otherwise a flash type the tool does not know
        std::string out_start, err_start;
        // Only --show prints the environment, so only cases with it expect the printenv failure
        // line.
        bool printenv_failed;
    };
    const std::string missing = "Cannot access MTD device /dev/mtd1: No such file or directory\n";
    const std::string version = "Varnholt update version: 0.1.0.1\n";
    const std::string info = "Varnholt update version: 1.0.1 \n\nMore details:\n";
    // --version prints the program's own version before it touches the environment, so that line
    // appears even when the device is missing.
    const Case cases[] = {
        {{"--version"}, true, version, missing, false},
        {{"--version"}, false, version, "Unsupported flash type 9\n", false},
        {{"--show"}, true, info, missing, true},
        {{"--version", "--show"}, true, version + info, missing, true},
    };
    for (const Case &c : cases) {
        TempRoot r;
        // One of two ways to have no environment: remove the device, or give it an unsupported
        // type.
        if (c.missing_device) ::unlink(r.at("/dev/mtd1").c_str());
        else write_file(r.at("/dev/mtd1.mtd"), "type=9\n");
        auto out = run_update(c.args);
        EXPECT_EQ(out.result, 255) << c.args.size() << " " << c.args[0];
        EXPECT_EQ(out.out.rfind(c.out_start, 0), 0u) << out.out;
        EXPECT_EQ(out.err.rfind(c.err_start, 0), 0u) << out.err;
        EXPECT_EQ(out.err.find("hs_printenv faild!\n") != std::string::npos, c.printenv_failed) << out.err;
        struct stat st;
        // A listing is no job, so even a failed one leaves no result log.
        EXPECT_NE(::stat(r.at("/mnt/nand/upfw.log").c_str(), &st), 0) << "no log is written";
    }
}

// A board and an image that suits it (9.x onto 9.x) or not (8.x onto 9.x).
struct Jobs {
    // The simulated device that the image is written into and that jobs act on.
    TempRoot root;
    // Builds an eight-entry image with only entries 0 to 3 filled. Its default name is the path
    // that -u and -a use when no image is given.
    std::string image(bool compatible, const std::string &name = "/dev/shm/updateFM.bin") {
        std::vector<upfw::test::TestEntry> e(8);
        e[0] = {"bld", "B", 0x4801011A};
        e[1] = {"ker", "kernel", 0x4801000A};
        // The third byte of the version is the series: 0x4809010A reads as 9.1.10 and 0x4808010A
        // as 8.1.10, which is the "version =" line printed by the check.
        e[2] = {"fs", "rootfs", compatible ? 0x4809010Au : 0x4808010Au};
        e[3] = {"cmd", "#!/bin/sh\n"};
        // The cmd entry's text "#!/bin/sh\n" is what extraction later writes to /dev/shm/update.
        write_file(root.at(name), upfw::test::make_image(e));
        return root.at(name);
    }
    // The result log that jobs write, read back whole.
    std::string log() { return read_file(root.at("/mnt/nand/upfw.log")); }
};

// With -l and -u the check runs before the listing, and a refusal prints no listing. 242 is -14
// taken as a byte (256 - 14), and the log records the code and message.
TEST(UpdateCli, CheckComesFirstAndARefusalIsLogged) {
    Jobs j;
    j.image(false);
    auto out = run_update({"-l", "-u"});
    EXPECT_EQ(out.result, 242);
    EXPECT_EQ(out.out, "version = 8.1.10\ndo not support back to < 9.0.1 form 9.0.x. \n");  // no listing
    EXPECT_EQ(out.err, "firmware mismatch!\n");
    EXPECT_EQ(j.log(), "-14\nfirmware mismatch!\n");

    // Extraction with -a is checked as well, and a refused image leaves no extracted file.
    auto extract = run_update({"-a"});
    EXPECT_EQ(extract.result, 242);
    struct stat st;
    EXPECT_NE(::stat(j.root.at("/dev/shm/update").c_str(), &st), 0);
}

// The image path comes before the option and is still used. -e extracts even an image the check
// would refuse.
TEST(UpdateCli, OemExtractionSkipsTheCheck) {
    Jobs j;
    const std::string img = j.image(false, "/tmp-image");
    // The image is passed before -e, as a positional argument, not as the option's value.
    auto out = run_update({img, "-e"});
    EXPECT_EQ(out.result, 0) << out.err;
    EXPECT_EQ(out.out, "Analysis image " + img + " \n==============name " + img + "=\nCreate file: /dev/shm/update \n");
    EXPECT_EQ(read_file(j.root.at("/dev/shm/update")), "#!/bin/sh\n");
    struct stat st;
    // A successful extraction writes no result log, unlike an update.
    EXPECT_NE(::stat(j.root.at("/mnt/nand/upfw.log").c_str(), &st), 0);  // success writes no log
}

// The check's version line comes first, then the listing, then the extraction, although -a is
// given before --list.
TEST(UpdateCli, ListingThenExtractionOfTheDefaultImage) {
    Jobs j;
    j.image(true);
    auto out = run_update({"-a", "--list"});
    EXPECT_EQ(out.result, 0) << out.err;
    const std::string shown = "/dev/shm/updateFM.bin";
    // The printed name is the default image path, since no path was given.
    EXPECT_EQ(out.out.rfind("version = 9.1.10\nList upfw " + shown + " infomation.\nImage info: \nbld: \n", 0), 0u);
    EXPECT_NE(out.out.find("Analysis image " + shown + " \n"), std::string::npos);
    EXPECT_EQ(read_file(j.root.at("/dev/shm/update")), "#!/bin/sh\n");
}

// A listing failure exits 255 with no log, while a failed extraction below is logged.
TEST(UpdateCli, JobFailures) {
    Jobs j;
    // A listing failure exits with its result and writes no log.
    auto list = run_update({"-l", j.root.at("/missing")});
    EXPECT_EQ(list.result, 255);
    EXPECT_EQ(list.err, "open output imager: No such file or directory\nList upfw " + j.root.at("/missing") +
                            " infomation failed!\n");
    struct stat st;
    EXPECT_NE(::stat(j.root.at("/mnt/nand/upfw.log").c_str(), &st), 0);

    // A failed extraction is logged with its own code and message.
    std::vector<upfw::test::TestEntry> e(8);
    // The cmd entry claims 5000 bytes but holds one, so reading it runs past the image's end.
    e[3] = {"cmd", "x"};
    e[3].size = 5000;
    const std::string bad = j.root.at("/bad.img");
    write_file(bad, upfw::test::make_image(e));
    auto ex = run_update({"-e", bad});
    EXPECT_EQ(ex.result, 255);
    // Three failure lines in order: the read, the write of the extracted file, then the analysis
    // as a whole. Only the last is logged, with code -1.
    EXPECT_EQ(ex.err, "read input imager: No data available\nwrite /dev/shm/update faild\nAnalysis " + bad + " faild!\n");
    EXPECT_EQ(j.log(), "-1\nAnalysis " + bad + " faild!\n");
}

// The update installs the kernel into ker2 (/dev/mtd5) and the filesystem into fs2 (/dev/mtd7),
// then points the environment at slot 2.
TEST(UpdateCli, UpdateInstallsTheOtherSlotAndLogsTheResult) {
    Jobs j;
    j.image(true);
    auto out = run_update({"-u"});
    EXPECT_EQ(out.result, 0) << out.err;
    EXPECT_EQ(out.err, "update success!\n");
    EXPECT_EQ(j.log(), "0\nupdate success!\n");
    EXPECT_NE(out.out.find("Begin update /dev/shm/updateFM.bin \n"), std::string::npos);
    EXPECT_NE(out.out.find("Update ker2 partition:\ndev \t    = /dev/mtd5\n"), std::string::npos);
    // "Update Success:\n" is 16 characters, so it must be the very end of standard output.
    EXPECT_EQ(out.out.substr(out.out.size() - 16), "Update Success:\n");
    const EnvCopy c = read_env_copy(j.root.path(), 0);
    EXPECT_NE(c.get("bootargs").find("ubi.mtd=fs2"), std::string::npos);
    EXPECT_NE(c.get("bootcmd").find("ker2"), std::string::npos);
    EXPECT_EQ(read_file(j.root.at("/dev/mtd5")).substr(0, 6), "kernel");
    EXPECT_EQ(read_file(j.root.at("/dev/mtd7")).substr(0, 6), "rootfs");

    // A failing update exits with its code and logs its text.
    std::vector<upfw::test::TestEntry> e(8);
    // Without a ker entry the update fails with -8, and the process exit status is its low byte,
    // 248.
    e[0] = {"bld", "B", 0x4801011A};
    e[2] = {"fs", "rootfs", 0x4809010A};
    const std::string no_ker = j.root.at("/no-ker.img");
    write_file(no_ker, upfw::test::make_image(e));
    auto bad = run_update({"-u", no_ker});
    EXPECT_EQ(bad.result, 256 - 8);
    EXPECT_EQ(bad.err, "update kernel partition faild!\n");
    EXPECT_EQ(j.log(), "-8\nupdate kernel partition faild!\n");
}

// A pseudo-terminal for a program to write on. Where none can be had (a chroot or container
// without a devpts of its own), why() tells what failed, and the tests that need one skip.
class PseudoTerminal {
public:
    // Each failing step records the call and errno in why_ and returns, leaving later descriptors
    // at -1. Tests therefore check why() before using the terminal.
    PseudoTerminal() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0) {
            why_ = std::string("posix_openpt: ") + std::strerror(errno);
            return;
        }
        // The terminal's node cannot be opened until grantpt and unlockpt succeed.
        if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            why_ = std::string("grantpt/unlockpt: ") + std::strerror(errno);
            return;
        }
        // The name of the terminal side that pairs with this master.
        const char *name = ::ptsname(master_);
        if (!name) {
            why_ = std::string("ptsname: ") + std::strerror(errno);
            return;
        }
        // The terminal's node must open too: a /dev/pts that is not the devpts the master came
        // from has none. It stays open until a program has been given it: once every open of
        // the terminal is closed, reading the master ends at once, even before that program
        // (started by a fork that does not wait for it, as under QEMU) has it.
        terminal_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (terminal_ < 0) {
            why_ = std::string(name) + ": " + std::strerror(errno);
            return;
        }
    }
    // Closes only descriptors that were opened; shown() may already have closed terminal_ and set
    // it to -1.
    ~PseudoTerminal() {
        if (master_ >= 0) ::close(master_);
        if (terminal_ >= 0) ::close(terminal_);
    }
    // Copying is deleted because the object owns two descriptors, and a copy would close them
    // twice.
    PseudoTerminal(const PseudoTerminal &) = delete;
    PseudoTerminal &operator=(const PseudoTerminal &) = delete;

    // Empty only when every step of the constructor succeeded.
    const std::string &why() const { return why_; }
    // The terminal's descriptor, for a program to be given as its own.
    int terminal() const { return terminal_; }
    // What the terminal showed until every program writing on it has closed it (the read ends
    // with EIO then). Closes this side's own descriptor of the terminal first.
    std::string shown() {
        // If this side's own terminal descriptor stayed open, the read below would never see EIO
        // and would wait forever.
        if (terminal_ >= 0) ::close(terminal_);
        terminal_ = -1;
        std::string out;
        char buf[4096];
        ssize_t n;
        // Retries reads cut short by a signal (EINTR). It stops at end of data or on any other
        // error, which is EIO once every writer has closed.
        while ((n = ::read(master_, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0) out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }

private:
    // -1 marks a descriptor that is not open.
    int master_ = -1, terminal_ = -1;
    std::string why_;
};

// Runs update with its standard error on the terminal and its standard output discarded;
// returns what the terminal showed.
std::string run_update_on_terminal(PseudoTerminal &terminal, const std::vector<std::string> &args) {
    // The empty second argument and the terminal descriptor follow the comment above: standard
    // output discarded and standard error on the terminal.
    const pid_t pid = upfw::test::start_update(args, "", terminal.terminal());
    EXPECT_GT(pid, 0);
    if (pid <= 0) return "";
    // The terminal is drained before waiting, so the child never blocks on a full terminal buffer
    // while the test waits for it to exit.
    const std::string shown = terminal.shown();
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A failed exit is reported together with what the terminal showed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
    return shown;
}

// Progress lines start with "\r" so each one redraws in place. "\r\033[K" erases the line before
// the result. The result's "\r\n" is the terminal's default output translation of "\n".
TEST(UpdateCli, ProgressIsDrawnOnATerminalAndClearedOnlyThere) {
    PseudoTerminal terminal;
    if (!terminal.why().empty()) GTEST_SKIP() << "no pseudo-terminal can be opened here: " << terminal.why();
    Jobs j;
    j.image(true);
    const std::string shown = run_update_on_terminal(terminal, {"-u"});
    for (const char *part : {"\rker2: ", "\rfs2: "})
        EXPECT_NE(shown.find(part), std::string::npos) << part << "\n" << shown;
    // The summary each progress line carries.
    EXPECT_NE(shown.find(" KiB written and verified, "), std::string::npos) << shown;
    // Each line is cleared before the result, which stands alone at the end.
    EXPECT_NE(shown.find("\r\033[K"), std::string::npos);
    // The result is printed on a cleared line, so no leftover progress text precedes it.
    const std::string result = "\r\033[Kupdate success!\r\n";
    ASSERT_GE(shown.size(), result.size()) << shown;
    EXPECT_EQ(shown.substr(shown.size() - result.size()), result);
}

// Runs UPFW_log in a child with a file size limit, so that its log writes fail part-way;
// its stderr is a pipe, which the limit does not cover.
upfw::test::Output log_with_limit(rlim_t limit, const char *message) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // Flushes stdio buffers before the fork so that buffered output is not written twice, once by
    // each process.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    // In the child, SIGXFSZ is ignored, so a write past the limit fails with EFBIG ("File too
    // large") instead of killing the process.
    if (pid == 0) {
        ::dup2(fds[1], 2);
        ::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limits both equal `limit` bytes for any file the child writes.
        struct rlimit rl = {limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &rl);
        ::_exit(UPFW_log(-9, message) & 0xFF);
    }
    ::close(fds[1]);
    // Only err and result are filled in.
    upfw::test::Output out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.err.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    // Reading stopped at end of file once the child exited; waitpid then collects its status.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child exited with the low byte of UPFW_log's result, so a -1 arrives here as 255.
    out.result = WEXITSTATUS(status);
    return out;
}

// The 1000-byte old log shows that the new log replaces it whole rather than overwriting its
// start.
TEST(ResultLog, WritesCodeAndMessageAndReportsFailures) {
    TempRoot r;
    write_file(r.at("/mnt/nand/upfw.log"), std::string(1000, 'o'));
    // umask 027 turns the 0666 creation mode into 0640. The previous umask is restored right after
    // the call.
    const mode_t umask_before = ::umask(027);
    auto ok = capture([] { return UPFW_log(0, "update success!\n"); });
    ::umask(umask_before);
    // UPFW_log returns the number of message bytes logged: "update success!\n" is 16.
    EXPECT_EQ(ok.result, 16);
    EXPECT_EQ(ok.err, "update success!\n");
    EXPECT_EQ(read_file(r.at("/mnt/nand/upfw.log")), "0\nupdate success!\n");
    struct stat st;
    ASSERT_EQ(::lstat(r.at("/mnt/nand/upfw.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);  // 0666 less the umask

    // A 300-character message is echoed in full to standard error, but only 255 characters are
    // logged, and 255 is the result.
    const std::string long_msg(300, 'm');
    auto cut = capture([&] { return UPFW_log(-14, long_msg.c_str()); });
    EXPECT_EQ(cut.result, 255);
    EXPECT_EQ(cut.err, long_msg);
    const std::string whole = "-14\n" + std::string(255, 'm');
    EXPECT_EQ(read_file(r.at("/mnt/nand/upfw.log")), whole);

    // A log that cannot be written whole leaves the one before it in place, never half a log,
    // and nothing beside it.
    auto head = log_with_limit(1, "msg\n");
    EXPECT_EQ(head.result, 255);
    EXPECT_EQ(head.err, "write /mnt/nand/upfw.log: File too large\n");
    EXPECT_EQ(read_file(r.at("/mnt/nand/upfw.log")), whole);
    auto body = log_with_limit(4, "msg\n");
    EXPECT_EQ(body.result, 255);
    EXPECT_EQ(body.err, "msg\nwrite upfw.log: File too large\n");
    EXPECT_EQ(read_file(r.at("/mnt/nand/upfw.log")), whole);
    // No temporary file is left beside the log.
    EXPECT_EQ(dir_names(r.at("/mnt/nand")), std::vector<std::string>{"upfw.log"});

    ::unlink(r.at("/mnt/nand/upfw.log").c_str());
    ::rmdir(r.at("/mnt/nand").c_str());
    // Without /mnt/nand the log cannot be opened, and the result is -1.
    auto no_dir = capture([] { return UPFW_log(-1, "update faild!\n"); });
    EXPECT_EQ(no_dir.result, -1);
    EXPECT_EQ(no_dir.err, "open /mnt/nand/upfw.log: No such file or directory\n");
}

// Whoever may write /mnt/nand can plant a link where root writes the log: the link is replaced
// by the log, and whatever it names, a file or nothing yet, stays as it was.
TEST(ResultLog, ALinkAtItsPathIsReplacedNeverFollowed) {
    // The first pass plants a link to an existing mode-0640 file; the second plants a link to a
    // name that does not exist.
    TempRoot r;
    const std::string log = r.at("/mnt/nand/upfw.log"), victim = r.at("/shadow");
    // Each pass removes the log and the target first, so the link is the only thing at the log
    // path.
    for (bool dangling : {false, true}) {
        const char *what = dangling ? "a link to no file" : "a link to a file";
        ::unlink(log.c_str());
        ::unlink(victim.c_str());
        if (!dangling) {
            write_file(victim, "root:secret\n");
            ::chmod(victim.c_str(), 0640);
        }
        ASSERT_EQ(::symlink(victim.c_str(), log.c_str()), 0);
        auto out = capture([] { return UPFW_log(-14, "firmware mismatch!\n"); });
        // 19 is the length of "firmware mismatch!\n", so the log was written in full.
        EXPECT_EQ(out.result, 19) << what;
        EXPECT_EQ(out.err, "firmware mismatch!\n") << what;
        struct stat st;
        ASSERT_EQ(::lstat(log.c_str(), &st), 0) << what;
        // lstat does not follow links, so a regular file here means the link itself was replaced.
        EXPECT_TRUE(S_ISREG(st.st_mode)) << what;
        EXPECT_EQ(read_file(log), "-14\nfirmware mismatch!\n") << what;
        if (dangling) {
            EXPECT_NE(::lstat(victim.c_str(), &st), 0) << what;
        } else {
            EXPECT_EQ(read_file(victim), "root:secret\n");
            ASSERT_EQ(::stat(victim.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0640u);
        }
        // The replacement leaves no other entry in the directory.
        EXPECT_EQ(dir_names(r.at("/mnt/nand")), std::vector<std::string>{"upfw.log"}) << what;
    }
}

}  // namespace

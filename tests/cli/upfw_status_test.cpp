// upfw status on a simulated device: the slots through an update and the reboot after it, a
// write that never finished, the keys and the rollback floor, an environment that cannot be
// read, and a status that writes nothing, not even what reading the records would store.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "keys.h"
#include "upfw/status.h"

namespace {

using Json = nlohmann::ordered_json;
using upfw::test::append_file;
using upfw::test::capture;
using upfw::test::kPartNames;
using upfw::test::make_image;
using upfw::test::Output;
using upfw::test::read_file;
using upfw::test::run_program;
using upfw::test::run_update;
using upfw::test::TempRoot;
using upfw::test::TestEntry;
using upfw::test::write_file;

constexpr uint32_t v(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

Output upfw(const std::vector<std::string> &args) { return run_program(UPFW_TEST_UPFW, args); }

upfw::sim::Options small_board() {
    upfw::sim::Options opt;
    for (const char *p : {"ker1", "ker2", "fs1", "fs2"}) opt.sizes[p] = 0x40000;
    return opt;
}

// A release of a kernel and a root filesystem of a few pages each.
const std::string kKernel = "KER" + std::string(2 * 2048 + 300, 'k');
const std::string kRootfs = "FS" + std::string(3 * 2048 + 17, 'f');

std::string put_release(const TempRoot &r) {
    std::vector<TestEntry> e(8);
    e[0] = {"bld", "", v(72, 1, 1, 26)};
    e[1] = {"ker", kKernel, v(72, 1, 0, 10)};
    e[2] = {"fs", kRootfs, v(72, 9, 1, 10), 0, 0, 0x07E9020C};
    write_file(r.at("/release.img"), make_image(e));
    return r.at("/release.img");
}

// upfw status --json: exit 0, nothing on standard output but one JSON object on one line.
Json status_of() {
    const Output o = upfw({"status", "--json"});
    EXPECT_EQ(o.result, 0) << o.err;
    EXPECT_TRUE(!o.out.empty() && o.out.back() == '\n' && o.out.find('\n') == o.out.size() - 1) << o.out;
    return Json::parse(o.out);
}

Json part(const std::string &version, uint32_t size, const std::string &date, bool complete = true) {
    Json j;
    j["version"] = version.empty() ? Json(nullptr) : Json(version);
    j["size"] = size;
    j["date"] = date.empty() ? Json(nullptr) : Json(date);
    j["complete"] = complete;
    return j;
}

// Every flash partition of the board, to tell that nothing was written.
std::vector<std::string> all_flash(const TempRoot &r) {
    std::vector<std::string> f;
    for (int i = 0; i < 11; ++i) f.push_back(read_file(r.at("/dev/mtd" + std::to_string(i))));
    return f;
}

TEST(UpfwStatus, SlotsAndRecordsThroughAnUpdateAndTheRebootAfterIt) {
    TempRoot r(small_board());
    ASSERT_EQ(r.error(), "");
    Json s = status_of();
    // Members in the documented order, partitions by index.
    std::vector<std::string> keys;
    for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"running_slot", "next_slot", "switch_pending", "running_slot_error",
                                              "default_environment", "partitions", "keyed",
                                              "keys", "refused_keys", "trust_error", "rollback_floor",
                                              "rollback_floor_error"}));
    std::vector<std::string> parts;
    for (auto it = s["partitions"].begin(); it != s["partitions"].end(); ++it) parts.push_back(it.key());
    EXPECT_EQ(parts, std::vector<std::string>(std::begin(kPartNames), std::end(kPartNames)));
    EXPECT_EQ(s["running_slot"], 1);
    EXPECT_EQ(s["next_slot"], 1);
    EXPECT_EQ(s["switch_pending"], false);
    EXPECT_EQ(s["partitions"]["uboot"], part("72.1.1.5", 0x40000, "2024/1/17"));
    EXPECT_EQ(s["partitions"]["env"], part("", 0, "2024/1/17"));
    EXPECT_EQ(s["partitions"]["fs2"], part("72.9.1.3", 0x100000, "2024/1/17"));
    EXPECT_EQ(s["keyed"], false);
    EXPECT_EQ(s["keys"], Json::array());
    EXPECT_EQ(s["refused_keys"], Json::array());
    EXPECT_EQ(s["trust_error"], nullptr);
    EXPECT_EQ(s["rollback_floor"], nullptr);
    EXPECT_EQ(s["rollback_floor_error"], nullptr);

    const Output u = run_update({"-u", put_release(r)});
    ASSERT_EQ(u.result, 0) << u.err;
    s = status_of();
    // The update wrote slot 2 and switched the boot variables; slot 1 still runs.
    EXPECT_EQ(s["running_slot"], 1);
    EXPECT_EQ(s["next_slot"], 2);
    EXPECT_EQ(s["switch_pending"], true);
    EXPECT_EQ(s["partitions"]["ker2"], part("72.1.0.10", kKernel.size(), "2024/1/17"));
    EXPECT_EQ(s["partitions"]["fs2"], part("72.9.1.10", kRootfs.size(), "2025/2/12"));
    EXPECT_EQ(s["partitions"]["fs1"], part("72.9.1.3", 0x100000, "2024/1/17"));
    const Output text = upfw({"status"});
    EXPECT_EQ(text.result, 0);
    EXPECT_NE(text.out.find("running:   slot 1\nnext boot: slot 2, a switch is pending\n"), std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("  fs2        72.9.1.10          6163  2025/2/12\n"), std::string::npos) << text.out;

    ASSERT_EQ(run_program(UPFW_TEST_SIM, {"--root", r.path(), "reboot"}).result, 0);
    s = status_of();
    EXPECT_EQ(s["running_slot"], 2);
    EXPECT_EQ(s["next_slot"], 2);
    EXPECT_EQ(s["switch_pending"], false);
}

TEST(UpfwStatus, TheRunningSlotAsTheUpdateReadsIt) {
    struct Case {
        const char *cmdline;  // nullptr: no /proc/cmdline
        const char *bootcmd;  // nullptr: as laid out (ker1)
        Json running, next;
        bool pending;
    };
    const Case cases[] = {
        // The booted kernel's root filesystem, whatever the stored variables say.
        {"console=ttyAMA0 ubi.mtd=fs2 root=ubi0:rootfs\n", nullptr, 2, 1, true},
        {"ubi.mtd=/dev/mtd7\n", nullptr, 2, 1, true},
        // No root filesystem on the command line (a network root), or none at all: the stored
        // bootargs decide.
        {"root=/dev/nfs nfsroot=10.0.0.2:/srv/rootfs\n", nullptr, 1, 1, false},
        {nullptr, nullptr, 1, 1, false},
        // A root filesystem that is no slot: not known, and so no switch is told.
        {"ubi.mtd=cfg\n", nullptr, nullptr, 1, false},
        // Kernel and root filesystem of different slots boot next: no one slot.
        {"ubi.mtd=fs1\n", "nand read 0x1ffffc0 ker2 0x600000;bootm 0x1ffffc0", 1, nullptr, false},
    };
    for (const Case &c : cases) {
        upfw::sim::Options opt = small_board();
        if (c.bootcmd) opt.set = {{"bootcmd", c.bootcmd}};
        TempRoot r(opt);
        if (c.cmdline) write_file(r.at("/proc/cmdline"), c.cmdline);
        else ::unlink(r.at("/proc/cmdline").c_str());
        const Json s = status_of();
        const std::string what = c.cmdline ? c.cmdline : "no /proc/cmdline";
        EXPECT_EQ(s["running_slot"], c.running) << what;
        EXPECT_EQ(s["next_slot"], c.next) << what;
        EXPECT_EQ(s["switch_pending"], c.pending) << what;
        // Why the running slot cannot be told, for the program that must decide what to do.
        EXPECT_EQ(s["running_slot_error"].is_string(), c.running.is_null()) << what << s.dump();
    }
}

// Neither environment copy valid: the built-in environment is read, and the status says so
// rather than show its empty records as the device's.
TEST(UpfwStatus, AnInvalidEnvironmentOnFlashIsTold) {
    for (const bool blank : {false, true}) {
        upfw::sim::Options opt = small_board();
        opt.blank_env = blank;
        TempRoot r(opt);
        EXPECT_EQ(status_of()["default_environment"], blank);
        const Output o = upfw({"status"});
        EXPECT_EQ(o.out.find("neither environment copy on flash is valid") != std::string::npos, blank) << o.out;
    }
}

TEST(UpfwStatus, AWriteThatNeverFinishedStatesNoVersion) {
    TempRoot r(small_board());
    // Every block of fs2 fails to take the write: no good block is left for the root filesystem.
    append_file(r.at("/dev/mtd7.mtd"), "fail_write=0,1\n");
    const Output u = run_update({"-u", put_release(r)});
    ASSERT_NE(u.result, 0);
    const Json s = status_of();
    // The switch was taken back: slot 1 runs and boots next; fs2 holds half a write.
    EXPECT_EQ(s["running_slot"], 1);
    EXPECT_EQ(s["next_slot"], 1);
    EXPECT_EQ(s["partitions"]["fs2"], part("", 0, "", false));
    EXPECT_EQ(s["partitions"]["fs1"], part("72.9.1.3", 0x100000, "2024/1/17"));
    const Output text = upfw({"status"});
    EXPECT_NE(text.out.find("  fs2        INCOMPLETE"), std::string::npos) << text.out;
}

class UpfwStatusKeyed : public upfw::test::WithKeys {};

TEST_F(UpfwStatusKeyed, KeysAndTheRollbackFloor) {
    const upfw::test::Keys &keys = upfw::test::keys();
    const std::string store = "/etc/upfw/keys";
    struct Case {
        const char *what;
        bool good_key;
        const char *floor;  // nullptr: no floor file
        mode_t floor_mode;
        Json floor_text, floor_error;
    };
    const Case cases[] = {
        {"a good key and a floor", true, "72.9.0.0\n", 0644, "72.9.0.0", nullptr},
        {"a floor as a word", true, "0x48090500", 0644, "72.9.5.0", nullptr},
        {"a floor that is no version", true, "latest\n", 0644, nullptr, "holds no version (a.b.c.d or a 0x word)"},
        {"a floor others can change", true, "72.9.0.0\n", 0666, nullptr, "writable by group or others (mode 0666)"},
        {"no usable key", false, nullptr, 0, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        upfw::sim::Options opt = small_board();
        opt.keys = {keys.pub};
        TempRoot r(opt);
        ASSERT_EQ(r.error(), "");
        write_file(r.at(store + "/README"), "the device's keys\n");
        write_file(r.at(store + "/broken.pem"), "not a key\n");
        if (!c.good_key) ::unlink(r.at(store + "/release.pub.pem").c_str());
        if (c.floor) {
            write_file(r.at("/etc/upfw/min-version"), c.floor);
            ::chmod(r.at("/etc/upfw/min-version").c_str(), c.floor_mode);
        }
        const std::vector<std::string> flash = all_flash(r);
        const Output o = upfw({"status", "--json"});
        ASSERT_EQ(o.result, 0) << c.what << o.err;
        // Quiet about the entries it refuses: they are in the JSON.
        EXPECT_EQ(o.err, "") << c.what;
        const Json s = Json::parse(o.out);
        EXPECT_EQ(s["keyed"], true) << c.what;
        Json want_keys = Json::array();
        if (c.good_key)
            want_keys.push_back({{"file", store + "/release.pub.pem"}, {"fingerprint", "sha256:" + keys.fingerprint(keys.pub)}});
        EXPECT_EQ(s["keys"], want_keys) << c.what;
        ASSERT_EQ(s["refused_keys"].size(), 2u) << c.what;
        EXPECT_EQ(s["refused_keys"][0], Json({{"file", store + "/README"}, {"why", "not a *.pem or *.pub file"}}));
        EXPECT_EQ(s["refused_keys"][1]["file"], store + "/broken.pem");
        EXPECT_FALSE(s["refused_keys"][1]["why"].get<std::string>().empty());
        EXPECT_EQ(s["trust_error"], c.good_key ? Json(nullptr) : Json("none of the keys in " + store + " is usable"))
            << c.what;
        EXPECT_EQ(s["rollback_floor"], c.floor_text) << c.what;
        EXPECT_EQ(s["rollback_floor_error"], c.floor_error) << c.what;
        EXPECT_TRUE(all_flash(r) == flash) << c.what;
    }
}

TEST(UpfwStatus, WritesNothingNotEvenTheBootLoaderVersionReadingWouldStore) {
    // A boot-loader record without a variant number: reading the records takes the version from
    // the variable ver (72.1.1.5) and stores it, on every reading.
    upfw::sim::Options opt = small_board();
    opt.versions["uboot"] = v(72, 1, 0, 5);
    TempRoot r(opt);
    const std::vector<std::string> flash = all_flash(r);
    const Json s = status_of();
    EXPECT_EQ(s["partitions"]["uboot"]["version"], "72.1.1.5");
    const Output text = upfw({"status"});
    EXPECT_EQ(text.result, 0);
    EXPECT_NE(text.out.find("  uboot      72.1.1.5 "), std::string::npos) << text.out;
    EXPECT_TRUE(all_flash(r) == flash) << "status wrote flash";
    // The same board read by update --show: its reading stores the version, so this board tells.
    ASSERT_EQ(run_update({"--show"}).result, 0);
    EXPECT_FALSE(all_flash(r) == flash) << "the board does not call for the version to be stored";
}

TEST(UpfwStatus, AnEnvironmentThatCannotBeReadIsExitStatusOne) {
    for (const bool json : {false, true}) {
        TempRoot r(small_board());
        ASSERT_EQ(::unlink(r.at("/dev/mtd1").c_str()), 0);
        const Output o = json ? upfw({"status", "--json"}) : upfw({"status"});
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.out, "") << json;
        EXPECT_NE(o.err.find("upfw: the boot environment cannot be read\n"), std::string::npos) << o.err;
    }
}

// A wrong command line is refused before anything is read: exit status 2, the fault and the
// usage on standard error, and no JSON for a program that parses standard output.
TEST(UpfwStatus, AWrongCommandLineIsExitStatusTwoWithNothingOnStandardOutput) {
    const struct {
        std::vector<std::string> args;
        const char *fault;
    } cases[] = {
        {{"frob"}, "upfw: unknown command frob\n"},
        {{"check", "--json"}, "upfw: check takes one image\n"},
        {{"install", "a.bin", "b.bin", "--json"}, "upfw: install takes one image\n"},
        {{"status", "--bogus"}, "upfw: unknown option --bogus\n"},
        {{"status", "a.bin", "--json"}, "upfw: status takes no image\n"},
    };
    TempRoot r(small_board());
    const std::vector<std::string> flash = all_flash(r);
    for (const auto &c : cases) {
        const Output o = upfw(c.args);
        EXPECT_EQ(o.result, 2) << c.fault;
        EXPECT_EQ(o.out, "") << c.fault;
        EXPECT_EQ(o.err.rfind(std::string(c.fault) + "Usage:\n", 0), 0u) << o.err;
    }
    EXPECT_EQ(all_flash(r), flash);
}

TEST(UpfwStatus, TheLibraryRefusesAStoreNotLoaded) {
    TempRoot r(small_board());
    upfw_status s;
    int error = 0;
    const Output o = capture([&] {
        errno = 0;
        const int result = UPFW_get_status(&s);
        error = errno;
        return result;
    });
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(error, EINVAL);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Error: environment not loaded (call env_init first)\n");
}

}  // namespace

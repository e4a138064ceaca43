// upfw check and upfw install, as the device's application drives them: a check that ends as
// update -u would and changes nothing at all, and an install that is update -u with progress
// events and a result a program reads.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "keys.h"
#include "upfw/env.h"
#include "upfw/policy.h"
#include "upfw/update.h"

namespace {

using nlohmann::json;
using upfw::test::capture;
using upfw::test::keys;
using upfw::test::make_image;
using upfw::test::Output;
using upfw::test::read_file;
using upfw::test::run_program;
using upfw::test::run_update;
using upfw::test::TempDir;
using upfw::test::TempRoot;
using upfw::test::TestEntry;
using upfw::test::write_file;

constexpr uint32_t v(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

Output upfw_cmd(const std::vector<std::string> &args) { return run_program(UPFW_TEST_UPFW, args); }

// Every file under dir with its contents, and every other entry by kind: the whole device.
void snapshot(const std::string &dir, const std::string &rel, std::map<std::string, std::string> *out) {
    DIR *d = ::opendir(dir.c_str());
    if (!d) return;
    while (const dirent *e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            (*out)[rel + "/" + name] = "<dir>";
            snapshot(path, rel + "/" + name, out);
        } else if (S_ISREG(st.st_mode)) {
            (*out)[rel + "/" + name] = read_file(path);
        } else {
            (*out)[rel + "/" + name] = "<other>";
        }
    }
    ::closedir(d);
}

std::map<std::string, std::string> device(const TempRoot &r) {
    std::map<std::string, std::string> files;
    snapshot(r.path(), "", &files);
    return files;
}

// The paths whose contents differ between two snapshots.
std::string differences(const std::map<std::string, std::string> &a, const std::map<std::string, std::string> &b) {
    std::string out;
    for (const auto &f : a)
        if (!b.count(f.first) || b.at(f.first) != f.second) out += f.first + " ";
    for (const auto &f : b)
        if (!a.count(f.first)) out += f.first + " (new) ";
    return out;
}

upfw::sim::Options board(bool keyed) {
    upfw::sim::Options opt;
    for (const char *p : {"ker1", "ker2", "fs1", "fs2"}) opt.sizes[p] = 0x40000;
    if (keyed) opt.keys = {keys().pub};
    return opt;
}

// A release with a newer boot loader, a kernel, a root filesystem and an update program.
std::vector<TestEntry> release() {
    std::vector<TestEntry> e(8);
    e[0] = {"bld", "BLD" + std::string(5000, 'b'), v(72, 1, 1, 26)};
    e[1] = {"ker", "KER" + std::string(2 * 2048 + 300, 'k'), v(72, 1, 0, 10)};
    e[2] = {"fs", "FS" + std::string(3 * 2048 + 17, 'f'), v(72, 9, 1, 10)};
    e[3] = {"cmd", "#!/bin/sh\necho helper\n", v(0, 1, 0, 1)};
    return e;
}

std::string sign(const std::string &path, const std::string &image, const std::string &key) {
    write_file(path, image);
    const Output o = run_program(UPFW_TEST_IMAGE, {"sign", path, key});
    EXPECT_EQ(o.result, 0) << o.err;
    return read_file(path);
}

}  // namespace

class UpfwJobs : public upfw::test::WithKeys {};

// Each image checked on a device, then installed there with update -u: the check changed
// nothing at all (flash, environment, result log, marker files), said why in its own words,
// and ended with the status the update then ended with.
TEST_F(UpfwJobs, CheckEndsAsUpdateWouldAndChangesNothing) {
    TempDir d;
    const std::string good = sign(d.at("/good"), make_image(release()), keys().priv);
    std::string damaged = good;
    damaged[2048 + 5000 + 100] ^= 1;  // in the kernel, its CRC-32 no longer matches
    auto with = [](int entry, TestEntry e) {
        std::vector<TestEntry> r = release();
        r[static_cast<size_t>(entry)] = e;
        return r;
    };
    const std::string other_board =
        sign(d.at("/o"), make_image(with(0, {"bld", "", v(73, 1, 1, 26)})), keys().priv);
    const std::string too_big =
        sign(d.at("/b"), make_image(with(2, {"fs", std::string(0x50000, 'f'), v(72, 9, 1, 10)})), keys().priv);
    const std::string series8 = make_image(with(2, {"fs", "FS8", v(72, 8, 1, 10)}));
    // An environment with room for the records as they are, not for them marked as being written.
    const std::vector<std::pair<std::string, std::string>> full = {{"filler", std::string(64440, 'x')}};
    const struct {
        const char *what;
        std::string image;
        bool keyed;
        const char *floor;  // rollback floor, or nullptr
        std::map<std::string, uint32_t> versions;
        const char *reason;
        int code;
        std::vector<std::pair<std::string, std::string>> set = {};  // variables on the board
        bool no_environment = false;                                // no /dev/mtd1 to read
    } cases[] = {
        {"good", good, true, nullptr, {}, "ok", 0},
        {"good at the floor", good, true, "72.9.1.10", {}, "ok", 0},
        {"damaged", damaged, true, nullptr, {}, "damaged", -2},
        {"shorter than a header", good.substr(0, 100), true, nullptr, {}, "image-malformed", -14},
        {"unsigned", make_image(release()), true, nullptr, {}, "unsigned", -2},
        {"untrusted", sign(d.at("/u"), make_image(release()), keys().other_priv), true, nullptr, {}, "untrusted-key", -2},
        {"another board", other_board, true, nullptr, {}, "incompatible-platform", -14},
        {"too big", too_big, true, nullptr, {}, "does-not-fit", -9},
        {"below the floor", good, true, "72.9.2.0", {}, "below-floor", -14},
        {"unreadable floor", good, false, "junk", {}, "floor-unreadable", -14},
        // Series 7 to 8: the rules leave a marker file behind when they let it pass; a check not.
        {"series 7 to 8", series8, false, nullptr, {{"fs1", v(72, 7, 1, 10)}}, "ok", 0},
        {"no room to mark the records", good, true, nullptr, {}, "environment-write-failed", -4, full},
        {"environment unreadable", good, true, nullptr, {}, "environment-unreadable", -14, {}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        upfw::sim::Options opt = board(c.keyed);
        opt.versions = c.versions;
        opt.set = c.set;
        TempRoot r(opt);
        ASSERT_EQ(r.error(), "");
        if (c.no_environment) ::rename(r.at("/dev/mtd1").c_str(), r.at("/dev/mtd1.away").c_str());
        if (c.floor) {
            ::mkdir(r.at("/etc").c_str(), 0755);
            ::mkdir(r.at("/etc/upfw").c_str(), 0755);
            write_file(r.at("/etc/upfw/min-version"), std::string(c.floor) + "\n");
        }
        const std::string img = r.at("/tmp-image");
        write_file(img, c.image);
        const auto before = device(r);
        const Output o = upfw_cmd({"check", img, "--json"});
        EXPECT_EQ(differences(before, device(r)), "") << "the check changed the device";
        json j;
        ASSERT_NO_THROW(j = json::parse(o.out)) << o.out;
        EXPECT_EQ(j["reason"], c.reason) << o.out << o.err;
        EXPECT_EQ(j["code"], c.code);
        EXPECT_EQ(j["ok"], c.code == 0);
        EXPECT_EQ(o.result, c.code & 0xFF);
        EXPECT_FALSE(j["message"].get<std::string>().empty());
        // The update, on the device as the check left it, ends the same way.
        const Output u = run_update({"-u", img});
        EXPECT_EQ(u.result, o.result) << u.err;
        if (std::string(c.what) == "series 7 to 8") {
            EXPECT_EQ(::access(r.at("/mnt/nand/updb.cfg").c_str(), F_OK), 0) << "the update leaves the marker";
        }
    }
}

// What the check says it would write is what the update writes.
TEST_F(UpfwJobs, CheckNamesEachPartitionTheUpdateWrites) {
    TempRoot r(board(true));
    const std::string img = r.at("/tmp-image");
    sign(img, make_image(release()), keys().priv);
    Output o = upfw_cmd({"check", img, "--json"});
    const json j = json::parse(o.out);
    EXPECT_EQ(j["slot"], 2);
    const json want = json::parse(R"([
        {"partition": "uboot", "entry": "bld", "version": "72.1.1.26", "replaces": "72.1.1.5", "size": 5003, "unfinished": false},
        {"partition": "ker2", "entry": "ker", "version": "72.1.0.10", "replaces": "72.9.1.3", "size": 4399, "unfinished": false},
        {"partition": "fs2", "entry": "fs", "version": "72.9.1.10", "replaces": "72.9.1.3", "size": 6163, "unfinished": false}])");
    EXPECT_EQ(j["writes"], want) << j.dump(2);
    // The same in text, for a person.
    o = upfw_cmd({"check", img});
    EXPECT_EQ(o.result, 0);
    EXPECT_NE(o.out.find("would be installed into slot 2"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("fs2       <- fs    72.9.1.10    (replaces 72.9.1.3)"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("Verify image"), std::string::npos) << "the library's account goes to standard error";
}

// A partition whose write never finished is written again, and the check says so, with the
// version it held before that write.
TEST_F(UpfwJobs, CheckTellsAWriteThatNeverFinished) {
    TempRoot r(board(true));
    const std::string img = r.at("/tmp-image");
    sign(img, make_image(release()), keys().priv);
    upfw::test::append_file(r.at("/dev/mtd7.mtd"), "fail_write=0,1\n");  // fs2 takes no write
    ASSERT_NE(run_update({"-u", img}).result, 0);
    const json j = json::parse(upfw_cmd({"check", img, "--json"}).out);
    ASSERT_EQ(j["writes"].size(), 2u) << j.dump(2) << "the boot loader was written and recorded";
    EXPECT_EQ(j["writes"][1]["partition"], "fs2");
    EXPECT_EQ(j["writes"][1]["unfinished"], true);
    EXPECT_EQ(j["writes"][1]["replaces"], "72.9.1.3");
    EXPECT_EQ(j["writes"][0]["unfinished"], false) << "ker2 was written and recorded";
    const Output o = upfw_cmd({"check", img});
    EXPECT_NE(o.out.find("fs2       <- fs    72.9.1.10    (its last write never finished)"), std::string::npos) << o.out;
}

// upfw install --json on one device and update -u on a twin: the same flash, records and
// result log; standard output only JSON, a start and an end for every partition written, and
// the result last.
TEST_F(UpfwJobs, InstallIsUpdateWithProgressAndAResult) {
    TempDir d;
    const std::string good = sign(d.at("/good"), make_image(release()), keys().priv);
    for (const std::string &image : {good, make_image(release())}) {
        const bool refused = image != good;
        SCOPED_TRACE(refused ? "unsigned" : "signed");
        TempRoot twin(board(true));
        TempRoot r(board(true));
        write_file(twin.at("/img"), image);
        write_file(r.at("/img"), image);
        ::setenv("UPFW_ROOT", twin.path().c_str(), 1);
        const Output u = run_update({"-u", twin.at("/img")});
        ::setenv("UPFW_ROOT", r.path().c_str(), 1);
        const Output o = upfw_cmd({"install", r.at("/img"), "--json"});
        EXPECT_EQ(o.result, u.result) << o.err;
        for (const char *f : {"/dev/mtd0", "/dev/mtd1", "/dev/mtd5", "/dev/mtd7", "/mnt/nand/upfw.log"})
            EXPECT_TRUE(read_file(r.at(f)) == read_file(twin.at(f))) << f << " differs from update -u's";

        std::vector<json> events;
        std::istringstream lines(o.out);
        for (std::string line; std::getline(lines, line);) {
            ASSERT_NO_THROW(events.push_back(json::parse(line))) << line;
        }
        ASSERT_FALSE(events.empty());
        const json &result = events.back();
        EXPECT_EQ(result["event"], "result");
        EXPECT_EQ(result["code"], refused ? -2 : 0);
        EXPECT_EQ(result["reason"], refused ? "unsigned" : "ok");
        std::map<std::string, std::vector<uint64_t>> done;
        std::map<std::string, uint64_t> total;
        for (size_t i = 0; i + 1 < events.size(); ++i) {
            EXPECT_EQ(events[i]["event"], "progress");
            done[events[i]["partition"]].push_back(events[i]["done"]);
            total[events[i]["partition"]] = events[i]["total"];
        }
        if (refused) {
            EXPECT_TRUE(done.empty());
            continue;
        }
        EXPECT_EQ(done.size(), 3u);
        for (const char *p : {"uboot", "ker2", "fs2"}) {
            ASSERT_TRUE(done.count(p)) << p;
            EXPECT_EQ(done[p].front(), 0u) << p;
            EXPECT_EQ(done[p].back(), total[p]) << p;
            EXPECT_TRUE(std::is_sorted(done[p].begin(), done[p].end())) << p;
        }
    }
}

// The program reading the events goes away at once: the install goes on to the end.
TEST_F(UpfwJobs, AnInstallOutlivesTheReaderOfItsEvents) {
    TempRoot r(board(true));
    const std::string img = r.at("/img");
    sign(img, make_image(release()), keys().priv);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    std::vector<std::string> argv;
    if (!std::string(UPFW_TEST_EMULATOR).empty()) argv.push_back(UPFW_TEST_EMULATOR);
    for (const char *a : {UPFW_TEST_UPFW, "install", img.c_str(), "--json"}) argv.push_back(a);
    std::vector<char *> cargv;
    for (auto &a : argv) cargv.push_back(&a[0]);
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(read_file(r.at("/mnt/nand/upfw.log")), "0\nupdate success!\n");
    EXPECT_EQ(upfw::test::boot_env(r.path()).get("bootargs").find("ubi.mtd=fs2") != std::string::npos, true);
}

// A program that links the library and forgets env_init is told so, not some rule's refusal.
TEST(UpfwLibrary, CallsBeforeTheEnvironmentIsLoadedSaySo) {
    TempRoot r;
    const std::string img = r.at("/img");
    write_file(img, make_image(release()));
    env_deinit();
    upfw_result res;
    const Output check = capture([&] { return UPFW_check_image(img.c_str(), &res); });
    EXPECT_STREQ(res.reason, "environment-not-loaded");
    EXPECT_EQ(res.code, -14) << "the compatibility rules cannot be judged, as update -u would find";
    EXPECT_NE(check.err.find("environment not loaded"), std::string::npos) << check.err;
    const Output run = capture([&] { return UPFW_run_update(img.c_str()); });
    EXPECT_EQ(run.result, -4);
    EXPECT_NE(run.err.find("environment not loaded"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("maybe NFS"), std::string::npos) << run.err;
    const Output rules = capture([&] { return UPFW_version_check(img.c_str()); });
    EXPECT_EQ(rules.result, -1);
    EXPECT_NE(rules.err.find("environment not loaded"), std::string::npos) << rules.err;
    EXPECT_EQ(rules.out.find("platform dismatch"), std::string::npos) << rules.out;
}

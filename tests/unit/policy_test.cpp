/*
 * Checks the update image compatibility rules and the hardware probes they depend on, against a
 * simulated board root. Each kCases row describes a board (running slot, OEM markers, PHY and PoE
 * identifiers, model, installed boot loader and root filesystem records) and an image's version
 * entries. The parameterized test builds a TempRoot from that row and writes the image with
 * make_image. It then runs UPFW_version_check between env_init and env_deinit and compares the
 * return value, the captured standard output and whether /mnt/nand/updb.cfg now exists. The
 * remaining tests cover images that cannot be read, and the PHY and PoE identifier probes, which
 * read simulated /dev/mem and /dev/hi_i2c texts.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "fixture.h"
#include "policy/policy.h"
#include "upfw/env.h"
#include "upfw/policy.h"

namespace {

using upfw::test::capture;
using upfw::test::make_image;
using upfw::test::TempRoot;
using upfw::test::TestEntry;
using upfw::test::write_file;

// Packs four fields into one version word, the first in the top byte: v(72, 9, 1, 20) is
// 0x48090114, which the check prints as "9.1.20", leaving out the first field. Nothing masks the
// fields, so one above 255 would spill into its neighbour.
constexpr uint32_t v(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

// One board and one image, and what the check makes of them. A row starts from the plain board
// (slot 1 running, no OEM marker, PHY 0x4D, no PoE, model VHN7216, boot loader 72.1.1.5) and the
// image's boot loaders 72.1.1.26 and 72.1.2.26, and states everything else itself.
struct Case {
    // Becomes the generated test name and is what PrintTo shows, so it must stay unique within
    // kCases and made only of letters, digits and underscores.
    std::string name;
    uint32_t image_fs = 0;         // version of the image's root filesystem entry
    // The constructor sets both to the same installed version; installed_fs2 changes only fs2, as
    // in the row where slot 2 runs with a 9.x record while fs1 holds 7.x.
    uint32_t fs1 = 0, fs2 = 0;     // records of the installed root filesystems
    int slot = 1;
    bool oem = false, special = false;
    int phy = 0x4D, poe = 0;
    std::string model = "VHN7216";
    uint32_t uboot = v(72, 1, 1, 5);
    uint32_t bld = v(72, 1, 1, 26), bld2 = v(72, 1, 2, 26);
    // Left empty, the TempRoot keeps its own bootargs, because the test only sets the variable
    // when this is non-empty.
    std::string bootargs;          // in place of the board's, when not empty
    // 0 when the check accepts the image, -1 when it refuses it; set only through allowed or
    // refused.
    int result = 0;
    std::string out;               // the whole standard output
    // Only allowed's second argument sets this; refused leaves it false, so every refused row also
    // checks that no marker file appears.
    bool marker = false;           // /mnt/nand/updb.cfg created

    Case(std::string n, uint32_t image, uint32_t installed)
        : name(std::move(n)), image_fs(image), fs1(installed), fs2(installed) {}
    Case &installed_fs2(uint32_t x) { fs2 = x; return *this; }
    Case &running_slot(int s) { slot = s; return *this; }
    Case &oem_marker() { oem = true; return *this; }
    Case &special_oem_marker() { special = true; return *this; }
    Case &phy_id(int id) { phy = id; return *this; }
    Case &poe_id(int id) { poe = id; return *this; }
    Case &board_model(std::string m) { model = std::move(m); return *this; }
    Case &boot_loader(uint32_t x) { uboot = x; return *this; }
    Case &image_boot_loaders(uint32_t b, uint32_t b2) { bld = b; bld2 = b2; return *this; }
    Case &stored_bootargs(std::string a) { bootargs = std::move(a); return *this; }
    Case &allowed(std::string text, bool leaves_marker = false) {
        result = 0;
        out = std::move(text);
        marker = leaves_marker;
        return *this;
    }
    Case &refused(std::string text) {
        result = -1;
        out = std::move(text);
        return *this;
    }
};

// GoogleTest calls PrintTo to show a parameter in failure messages, so a failing row is shown by
// name instead of as raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// Rows come in small groups that differ in one setting. In the first pair the board's boot loader
// has first field 71 while both image loaders have 72, and the check refuses with "platform
// dismatch". Once bld2 also has 71 the image is accepted, so a match with either image loader is
// enough. Only the series 7 to 8 row without OEM markers expects the marker file.
const Case kCases[] = {
    Case("PlatformCodeDiffers", v(72, 9, 1, 20), v(72, 9, 1, 3))
        .boot_loader(v(71, 1, 1, 5))
        .refused("version = 9.1.20\nplatform dismatch !\n"),
    Case("OnlyBld2CarriesThePlatformCode", v(72, 9, 1, 20), v(72, 9, 1, 3))
        .boot_loader(v(71, 1, 1, 5))
        .image_boot_loaders(v(72, 1, 1, 26), v(71, 1, 2, 26))
        .allowed("version = 9.1.20\n"),

    Case("Series8OntoSeries7LeavesTheMarker", v(72, 8, 1, 12), v(72, 7, 1, 12))
        .allowed("version = 8.1.12\n", true),
    Case("Series8OntoSeries7Oem", v(72, 8, 1, 12), v(72, 7, 1, 12))
        .oem_marker()
        .refused("version = 8.1.12\nOEM do not support update 7.x to 8.x \n"),
    Case("Series8OntoSeries7SpecialOem", v(72, 8, 1, 12), v(72, 7, 1, 12))
        .oem_marker()
        .special_oem_marker()
        .allowed("version = 8.1.12\n"),

    Case("Release7_0OntoSeries7SpecialOem", v(72, 7, 0, 12), v(72, 7, 1, 12))
        .oem_marker()
        .special_oem_marker()
        .refused("version = 7.0.12\nOEM special do not support update 7.0.x \n"),
    Case("Release7_1OntoSeries7SpecialOem", v(72, 7, 1, 12), v(72, 7, 1, 12))
        .oem_marker()
        .special_oem_marker()
        .allowed("version = 7.1.12\n"),

    Case("Series7OntoSeries8Oem", v(72, 7, 1, 12), v(72, 8, 1, 12))
        .oem_marker()
        .refused("version = 7.1.12\nOEM do not support update 8.x to 7.x \n"),
    Case("Series9OntoSeries8Oem", v(72, 9, 1, 12), v(72, 8, 1, 12))
        .oem_marker()
        .refused("version = 9.1.12\nOEM do not support update 8.x to 9.x \n"),
    Case("Series9OntoSeries8SpecialOem", v(72, 9, 1, 12), v(72, 8, 1, 12))
        .oem_marker()
        .special_oem_marker()
        .allowed("version = 9.1.12\n"),

    Case("Build7_x_8WithoutTheExpectedPhy", v(72, 7, 1, 8), v(72, 7, 1, 12))
        .phy_id(-1)
        .refused("version = 7.1.8\nOEM do not support update < 7.x.9 \n"),
    Case("Build7_x_8WithTheExpectedPhy", v(72, 7, 1, 8), v(72, 7, 1, 12))
        .phy_id(0x4D)
        .allowed("version = 7.1.8\n"),

    Case("Series8OntoSeries9", v(72, 8, 1, 12), v(72, 9, 1, 3))
        .refused("version = 8.1.12\ndo not support back to < 9.0.1 form 9.0.x. \n"),
    Case("InstalledSeriesFromTheFs2Record", v(72, 8, 1, 12), v(72, 7, 1, 3))
        .installed_fs2(v(72, 9, 1, 3))
        .running_slot(2)
        .refused("version = 8.1.12\ndo not support back to < 9.0.1 form 9.0.x. \n"),
    // The running slot's record, not the one a partition list in bootargs names.
    Case("InstalledSeriesFromTheRunningSlotFs2InAPartitionList", v(72, 8, 1, 12), v(72, 9, 1, 3))
        .installed_fs2(v(72, 8, 1, 1))
        .stored_bootargs("mem=1024M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs "
                         "mtdparts=hinand:256k(baseparam),256k(logo),1m(ker1),1m(ker2),2m(fs1),2m(fs2)")
        .refused("version = 8.1.12\ndo not support back to < 9.0.1 form 9.0.x. \n"),

    Case("Build7_x_9WithPoeE3", v(72, 7, 1, 9), v(72, 7, 1, 12))
        .poe_id(0xE3)
        .refused("version = 7.1.9\ndo not support update < 8.x.10 0xe3\n"),
    Case("Build7_x_9WithPoe44", v(72, 7, 1, 9), v(72, 7, 1, 12))
        .poe_id(0x44)
        .refused("version = 7.1.9\ndo not support update < 8.x.10 0x44\n"),
    Case("Build7_x_9WithPoe45", v(72, 7, 1, 9), v(72, 7, 1, 12))
        .poe_id(0x45)
        .allowed("version = 7.1.9\n"),

    Case("New7308BoardBuild9_x_5", v(72, 9, 1, 5), v(72, 9, 1, 3))
        .board_model("board VHN7308 rev B")
        .refused("version = 9.1.5\nnew 7308 do not support update < 9.x.10 \n"),
    Case("Board7308WithBootLoaderVariant2", v(72, 9, 1, 5), v(72, 9, 1, 3))
        .board_model("board VHN7308 rev B")
        .boot_loader(v(72, 1, 2, 5))
        .allowed("version = 9.1.5\n"),
    Case("New7308BoardBuild9_x_10", v(72, 9, 1, 10), v(72, 9, 1, 3))
        .board_model("board VHN7308 rev B")
        .allowed("version = 9.1.10\n"),
};

class CompatibilityRules : public ::testing::TestWithParam<Case> {};

TEST_P(CompatibilityRules, Check) {
    const Case &c = GetParam();
    upfw::sim::Options opt;
    opt.slot = c.slot;
    opt.oem = c.oem;
    opt.special_oem = c.special;
    opt.phy_id = c.phy;
    opt.poe_id = c.poe;
    opt.model = c.model;
    // Installed records keyed by partition name; the rows show that the record of the running slot
    // is the one that decides the installed series.
    opt.versions = {{"uboot", c.uboot}, {"fs1", c.fs1}, {"fs2", c.fs2}};
    if (!c.bootargs.empty()) opt.set = {{"bootargs", c.bootargs}};
    TempRoot r(opt);
    // TempRoot reports a setup failure as text; an empty string means the board is ready.
    ASSERT_EQ(r.error(), "");
    // Eight entries, of which only 0, 1, 2 and 6 are filled and the rest keep default TestEntry
    // values: the two boot loader copies sit at 0 and 6 and the root filesystem at 2.
    std::vector<TestEntry> e(8);
    e[0] = {"bld", "B", c.bld};
    // The kernel entry's version is the same in every row, so it cannot account for any difference
    // between rows.
    e[1] = {"ker", "K", v(72, 1, 0, 10)};
    e[2] = {"fs", "F", c.image_fs};
    e[6] = {"bld2", "b", c.bld2};
    const std::string img = r.at("/dev/shm/updateFM.bin");
    write_file(img, make_image(e));
    // env_init must succeed before the check runs; env_deinit follows right after the call, so
    // each row that gets this far closes the environment before the next one opens it.
    ASSERT_EQ(env_init(), 0);
    // capture runs the call and records its return value together with what it printed to standard
    // output and standard error.
    auto out = capture([&] { return UPFW_version_check(img.c_str()); });
    env_deinit();
    EXPECT_EQ(out.result, c.result);
    EXPECT_EQ(out.out, c.out);
    struct stat st;
    // A successful stat means the marker exists; comparing that boolean with marker fails both on
    // an unexpected marker and on a missing one.
    EXPECT_EQ(::stat(r.at("/mnt/nand/updb.cfg").c_str(), &st) == 0, c.marker);
}

// The lambda names each instance after its row, for example
// Table/CompatibilityRules.Check/Series8OntoSeries9.
INSTANTIATE_TEST_SUITE_P(Table, CompatibilityRules, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &row) { return row.param.name; });

// Three ways the check fails before comparing anything: a path that does not exist, a file too
// short to read an image from, and no path at all. Each returns -1 with a message on standard
// error, and env_init's result is not asserted here.
TEST(CompatibilityPolicy, UnreadableImage) {
    TempRoot r;
    env_init();
    auto missing = capture([&] { return UPFW_version_check(r.at("/nope").c_str()); });
    EXPECT_EQ(missing.result, -1);
    EXPECT_EQ(missing.err, "open output imager: No such file or directory\n");
    // The read of this 100-byte file fails with the text of ENODATA.
    write_file(r.at("/short"), std::string(100, '\0'));
    auto short_img = capture([&] { return UPFW_version_check(r.at("/short").c_str()); });
    EXPECT_EQ(short_img.result, -1);
    EXPECT_EQ(short_img.err, "read output imager: No data available\n");
    auto none = capture([] { return UPFW_version_check(nullptr); });
    EXPECT_EQ(none.result, -1);
    EXPECT_EQ(none.err, "Please input datafile\n");
    env_deinit();
}

// Each /dev/mem text sets what the simulated bus answers: phyN.regM lines give register values at
// PHY address N, and an mdio= line makes the bus stick, hang or fail.
TEST(HardwareProbes, PhyIdentifierAndItsFallbacks) {
    struct Probe {
        const char *mem;  // nullptr: no /dev/mem node
        int id;
        const char *err;
    };
    // The id comes from register 2 at address 4, so 0x004d gives 0x4D. With nothing at address 4
    // it is 0xFFFF, a stuck bus gives -1 and a hanging or failing one gives 0. Only a missing
    // /dev/mem writes to standard error, printing the descriptor -1 as ffffffff.
    const Probe probes[] = {
        {"phy4.reg2=0x004d\nphy4.reg3=0x1234\n", 0x4D, ""},
        {"phy5.reg2=0x004d\n", 0xFFFF, ""},  // nothing answers at address 4
        {"phy4.reg2=0x004d\nmdio=stuck\n", -1, ""},
        {"phy4.reg2=0x004d\nmdio=hang\n", 0, ""},
        {"phy4.reg2=0x004d\nmdio=fail\n", 0, ""},
        {nullptr, -1, "Fail to open /dev/mem fd=ffffffff\n"},
    };
    for (const auto &p : probes) {
        upfw::sim::Options opt;
        // no_mem keeps TempRoot from making its own /dev/mem, so each row either writes the node
        // itself or leaves it absent.
        opt.no_mem = true;
        TempRoot r(opt);
        if (p.mem) write_file(r.at("/dev/mem"), p.mem);
        auto out = capture([] { return upfw::policy::read_phy_id(); });
        EXPECT_EQ(out.result, p.id) << (p.mem ? p.mem : "none");
        EXPECT_EQ(out.out, "");
        EXPECT_EQ(out.err, p.err);
    }
}

// The board set up with 0xE3 reports it. A rewritten /dev/hi_i2c whose entries are for other bus
// and device pairs reports 0. With no I2C node the result is also 0, with "open file fail",
// without a newline, on standard output.
TEST(HardwareProbes, PoeIdentifier) {
    upfw::sim::Options opt;
    opt.poe_id = 0xE3;
    {
        // The braces end this root before the one below is built, so the two never exist at once.
        TempRoot r(opt);
        EXPECT_EQ(get_poe_id(), 0xE3);
        write_file(r.at("/dev/hi_i2c"), "bus1.dev0x40.reg0x43=0x11\nbus2.dev0x41.reg0x43=0x12\n");
        EXPECT_EQ(get_poe_id(), 0);  // another bus or device does not answer for it
    }
    // no_i2c leaves out /dev/hi_i2c altogether.
    opt.no_i2c = true;
    TempRoot r(opt);
    auto out = capture([] { return get_poe_id(); });
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.out, "open file fail");
}

}  // namespace

// The plan of an update, built from a header, the records and the slots alone: no flash, no
// environment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ptb/ptb.h"
#include "update/plan.h"

namespace {

using upfw::update::Held;
using upfw::update::Holds;
using upfw::update::Plan;

// Packs four byte-sized parts into a version word, most significant first.
constexpr uint32_t v(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

// A device running slot 1 with boot loader 72.1.1.5, base parameters 72.0.1.1 and logo 72.0.1.2
// recorded, and an image of kernel and root filesystem.
struct Device {
    upfw_header h = {};
    upfw::ptb::Table t;
    upfw::ptb::UpdateSlots slots;
    // What each marked partition holds, indexed by partition; unmarked partitions keep the
    // default.
    Held held[UPFW_PART_COUNT];

    Device() {
        put(1, v(72, 1, 0, 10));
        put(2, v(72, 9, 1, 10));
        // Records 5 and 7 are the inactive ker2 and fs2 slots; their versions are what the kernel
        // and filesystem writes replace.
        t.env.records[0].ver = v(72, 1, 1, 5);
        t.env.records[2].ver = v(72, 0, 1, 1);
        t.env.records[3].ver = v(72, 0, 1, 2);
        t.env.records[5].ver = v(72, 1, 0, 9);
        t.env.records[7].ver = v(72, 9, 1, 9);
        slots.running_fs = slots.running_ker = '1';
    }
    void put(int entry, uint32_t version) {
        upfw_entry &e = h.entries[entry];
        // Gives each entry a distinct offset and a size of 100 + entry, so entry 2 has size 102
        // and entry 5 size 105, as the checks below expect.
        e.offset = 2048 * (entry + 1);
        e.size = 100 + entry;
        e.version = version;
    }
    void marked(int part, uint32_t before, Holds holds, int which = -1) {
        // Marks the partition's record incomplete, keeping the version it held before, and zeroes
        // the recorded version so only the mark carries it.
        t.marks[part] = {true, before, {true, 1, 2, 3}};
        t.env.records[part].ver = 0;
        held[part] = {holds, which};
    }
};

// The writes as "entry>partition" in order, "*" after one whose record is marked incomplete.
std::string writes_of(const Plan &p) {
    std::string s;
    // For example "0>0* 1>5 2>7" is entry 0 to partition 0 marked incomplete, then kernel to 5 and
    // filesystem to 7.
    for (const auto &w : p.writes) s += (s.empty() ? "" : " ") + std::to_string(w.entry) + ">" + std::to_string(w.partition) + (w.unfinished ? "*" : "");
    return s;
}

std::string settled_of(const Plan &p) {
    std::string s;
    for (const auto &r : p.settled) s += (s.empty() ? "" : " ") + std::to_string(r.first);
    return s;
}

struct PlanCase {
    const char *what;
    void (*setup)(Device &);
    int code;
    const char *writes;
    const char *settled;
};

const PlanCase kCases[] = {
    {"the slots that do not run", [](Device &) {}, 0, "1>5 2>7", ""},
    {"slots out of step keep their own kernel",
     [](Device &s) { s.slots.running_fs = '2'; }, 0, "1>5 2>6", ""},
    {"a newer boot loader of the board's platform and variant",
     [](Device &s) { s.put(0, v(72, 1, 1, 6)); }, 0, "0>0 1>5 2>7", ""},
    {"no older, equal, other-platform or other-variant boot loader",
     [](Device &s) {
         s.put(0, v(72, 1, 1, 4));
         s.put(6, v(73, 1, 1, 9));
     },
     0, "1>5 2>7", ""},
    {"the later of two due boot loaders is written last",
     [](Device &s) {
         s.put(0, v(72, 1, 1, 6));
         s.put(6, v(72, 1, 1, 7));
     },
     0, "0>0 1>5 2>7 6>0", ""},
    {"parameters and logo for any other version of their variant",
     [](Device &s) {
         s.put(4, v(72, 0, 1, 0));
         s.put(5, v(72, 0, 1, 2));
     },
     0, "1>5 2>7 4>2", ""},
    {"a marked logo that holds this image's logo is recorded, not written",
     [](Device &s) {
         s.put(5, v(72, 0, 1, 3));
         // The mark says partition 3 already holds entry 5's logo, so the record is settled
         // without a write.
         s.marked(3, v(72, 0, 1, 2), Holds::kComponent, 5);
     },
     0, "1>5 2>7", "3"},
    {"a marked logo that still holds its former contents follows the version rules",
     [](Device &s) {
         s.put(5, v(72, 0, 1, 2));
         s.marked(3, v(72, 0, 1, 2), Holds::kFormer);
     },
     0, "1>5 2>7", "3"},
    {"a marked logo of unknown contents is written whatever its version",
     [](Device &s) {
         s.put(5, v(72, 0, 1, 2));
         // Contents unknown, so the logo is written though its version equals the one held before,
         // and the write keeps the record marked.
         s.marked(3, v(72, 0, 1, 2), Holds::kNeither);
     },
     0, "1>5 2>7 5>3*", ""},
    {"no root filesystem", [](Device &s) { s.h.entries[2] = {}; }, -9, "", ""},
    {"no kernel", [](Device &s) { s.h.entries[1].size = 0; }, -8, "", ""},
};

TEST(UpdatePlan, FromHeaderRecordsAndSlots) {
    for (const PlanCase &c : kCases) {
        Device s;
        c.setup(s);
        Plan p;
        testing::internal::CaptureStderr();
        EXPECT_EQ(upfw::update::make_plan(s.h, s.t, s.slots, s.held, &p), c.code) << c.what;
        // The plan's messages are captured only to keep them off the test output.
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(writes_of(p), c.writes) << c.what;
        EXPECT_EQ(settled_of(p), c.settled) << c.what;
        if (c.code == 0) {
            EXPECT_EQ(p.slot, s.slots.target_fs()) << c.what;
        }
    }
}

// What each write replaces is the record's version, or for a marked record the one it held
// before; and a settled record states what the partition holds.
TEST(UpdatePlan, ReplacedVersionsAndSettledRecords) {
    Device s;
    s.put(0, v(72, 1, 1, 6));
    s.put(5, v(72, 0, 1, 3));
    s.marked(0, v(72, 1, 1, 5), Holds::kFormer);
    s.marked(3, v(72, 0, 1, 2), Holds::kComponent, 5);
    Plan p;
    ASSERT_EQ(upfw::update::make_plan(s.h, s.t, s.slots, s.held, &p), 0);
    ASSERT_EQ(writes_of(p), "0>0* 1>5 2>7");
    EXPECT_EQ(p.writes[0].replaces, v(72, 1, 1, 5));
    EXPECT_EQ(p.writes[0].version, v(72, 1, 1, 6));
    EXPECT_EQ(p.writes[1].replaces, v(72, 1, 0, 9));
    EXPECT_EQ(p.writes[2].replaces, v(72, 9, 1, 9));
    EXPECT_EQ(p.writes[2].size, 102u);
    ASSERT_EQ(p.settled.size(), 1u);
    // The settled record states entry 5's version and its size of 105.
    EXPECT_EQ(p.settled[0].second, upfw::ptb::record_text(3, v(72, 0, 1, 3), 105, 0));
}

}  // namespace

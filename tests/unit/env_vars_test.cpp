/*
 * Checks variable handling on a loaded environment: lookup, set, delete, capacity limits, and the
 * fw_printenv and fw_setenv command entry points. Each test loads a board whose two copies hold
 * the given entries, then calls the hs_, fw_ and vh_ functions. It checks both the in-memory bytes
 * from upfw::env::data() and the entries of copy 0 on flash. A successful set is followed by a
 * save, so flash can be compared with memory after each call.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "env/store.h"
#include "fixture.h"
#include "upfw/env.h"

namespace {

using upfw::test::capture;
using upfw::test::read_env_copy;
using upfw::test::TempRoot;
using upfw::test::write_env_copy;

// A board whose environment holds exactly the given entries, in both copies.
struct VarsTest : ::testing::Test {
    // Held by pointer so that load can replace the board with a fresh one; a second load in a test
    // starts over.
    std::unique_ptr<TempRoot> root;
    void load(const std::vector<std::string> &entries) {
        upfw::test::board_with(root, entries);
        ASSERT_EQ(env_init(), 0);
    }
    // Reads copy 0's entries; saves keep both copies equal, as the first test checks.
    std::vector<std::string> on_flash() { return read_env_copy(root->path(), 0).entries; }
    void TearDown() override { env_deinit(); }
};

TEST_F(VarsTest, SetMovesTheVariableToTheEndAndLookupMatchesWholeNames) {
    load({"a=1", "b=2", "bootcmd=bootm"});
    // Resetting a moves it from the front of the entry list to the end.
    ASSERT_EQ(hs_setenv("a", "3"), 0);
    EXPECT_EQ(on_flash(), (std::vector<std::string>{"b=2", "bootcmd=bootm", "a=3"}));
    EXPECT_EQ(read_env_copy(root->path(), 1).entries, on_flash());
    EXPECT_EQ(capture([] { return hs_printenv(); }).out, "b=2\nbootcmd=bootm\na=3\n");
    // Neither a prefix of a name nor a longer name matches.
    EXPECT_EQ(hs_getenv("boot"), nullptr);
    EXPECT_STREQ(hs_getenv("bootcmd"), "bootm");
    EXPECT_EQ(hs_getenv("bootcmd2"), nullptr);
    ASSERT_EQ(hs_setenv("e", ""), 0);
    // A variable set to the empty string exists and yields an empty string rather than null.
    ASSERT_NE(hs_getenv("e"), nullptr);
    EXPECT_STREQ(hs_getenv("e"), "");
    // A name holding '=' matches the entries beginning with it.
    EXPECT_STREQ(hs_getenv("a=x"), "3");
    EXPECT_STREQ(hs_getenv("b="), "2");
}

TEST_F(VarsTest, EmptyEnvironmentSetAndDelete) {
    load({});
    ASSERT_EQ(hs_setenv("x", "y"), 0);
    const unsigned char *d = upfw::env::data();
    // The entry is followed by its own NUL and a second NUL that ends the list.
    EXPECT_EQ(std::memcmp(d, "x=y\0\0", 5), 0);
    char *argv[] = {const_cast<char *>("fw_setenv"), const_cast<char *>("x")};
    // fw_setenv with a name and no value deletes the variable.
    ASSERT_EQ(fw_setenv(2, argv), 0);
    d = upfw::env::data();
    // After the delete the list is empty, two NULs at the start.
    EXPECT_EQ(d[0], 0);
    EXPECT_EQ(d[1], 0);
    EXPECT_TRUE(on_flash().empty());
}

TEST_F(VarsTest, CapacityBoundaryNeverReachesTheFlagByte) {
    load({});
    // Size of the text area; byte 65531 of the data holds the flag, as checked below.
    const uint32_t text_area = 65531;
    // In an empty environment name + value may reach 65,528 characters.
    std::string value(text_area - 3 - 1, 'v');
    ASSERT_EQ(hs_setenv("n", value.c_str()), 0);
    EXPECT_EQ(upfw::env::data()[65531], read_env_copy(root->path(), 0).flag);
    // One character more no longer fits; the message says the variable is deleted, but the checks
    // after it show the old definition kept.
    auto big = capture([&] { return hs_setenv("n", (value + "w").c_str()); });
    EXPECT_EQ(big.result, -1);
    EXPECT_EQ(big.err, "Error: environment overflow, \"n\" deleted\n");
    // The refused set keeps the old definition, in memory and on flash.
    EXPECT_EQ(std::strlen(hs_getenv("n")), value.size());
    // The full area leaves no room for another variable either.
    EXPECT_EQ(capture([] { return hs_setenv("other", "1"); }).result, -1);
    EXPECT_EQ(read_env_copy(root->path(), 0).get("n"), value);
}

TEST_F(VarsTest, OverflowKeepsTheOldDefinitionForLaterSaves) {
    // The pad entry leaves too little room for a 2000-character bootargs.
    load({"bootargs=console=ttyAMA0", "pad=" + std::string(65000, 'p')});
    auto out = capture([] { return hs_setenv("bootargs", std::string(2000, 'x').c_str()); });
    EXPECT_EQ(out.result, -1);
    EXPECT_EQ(out.err, "Error: environment overflow, \"bootargs\" deleted\n");
    EXPECT_STREQ(hs_getenv("bootargs"), "console=ttyAMA0");
    // A later successful save writes the kept old bootargs, neither cut short nor deleted.
    ASSERT_EQ(hs_setenv("sn", "1"), 0);
    EXPECT_EQ(read_env_copy(root->path(), 0).get("bootargs"), "console=ttyAMA0");
}

TEST_F(VarsTest, AppendPositionArithmetic) {
    // With the append position p, a set fits while p + name + value + 3 <= 65,531.
    const std::string filler = "f=" + std::string(1000, 'f');
    load({filler});
    // p is the filler's 1002 characters plus its NUL: 1003.
    const size_t p = filler.size() + 1;
    // Worked: 65531 - 1003 - 3 - 1 = 64524 characters, so 1003 + 1 + 64524 + 3 = 65531 exactly;
    // the 3 covers '=', the entry's NUL and the list's closing NUL.
    std::string fits(65531 - p - 3 - 1, 'v');
    EXPECT_EQ(hs_setenv("n", fits.c_str()), 0);
    // Reloads so that the second try starts from the same filler, not from after the first set.
    load({filler});
    auto out = capture([&] { return hs_setenv("n", (fits + "v").c_str()); });
    EXPECT_EQ(out.result, -1);
}

TEST_F(VarsTest, UnterminatedTextFailsEveryScanThatReachesIt) {
    load({"a=1"});
    unsigned char *d = upfw::env::data();
    // a=1 and its NUL take bytes 0 to 3, so everything from byte 4 is overwritten and no NUL
    // remains before the end of the 65532-byte area.
    std::memset(d + 4, 'z', 65532 - 4);  // the second entry runs to the end of the data area
    EXPECT_STREQ(hs_getenv("a"), "1");   // found before the broken entry
    // Looking up a missing name has to scan into the broken entry: it reports the error and
    // returns null.
    auto get = capture([] { return hs_getenv("b") == nullptr ? 0 : 1; });
    EXPECT_EQ(get.result, 0);
    EXPECT_EQ(get.err, "## Error: environment not terminated\n");
    auto print = capture([] { return hs_printenv(); });
    EXPECT_EQ(print.result, -1);
    // printenv prints the entries before the break, then fails.
    EXPECT_EQ(print.out, "a=1\n");
    errno = 0;
    auto set = capture([] { return hs_setenv("b", "2"); });
    EXPECT_EQ(set.result, -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(VarsTest, FwPrintenv) {
    load({"a=1", "b=2"});
    // args is a copy owned by the lambda, and argv points into it, so the pointers stay valid for
    // the whole call.
    auto run = [](std::vector<std::string> args) {
        return capture([&] {
            std::vector<char *> argv;
            for (auto &s : args) argv.push_back(&s[0]);
            return fw_printenv(static_cast<int>(argv.size()), argv.data());
        });
    };
    auto all = run({"p"});
    EXPECT_EQ(all.out, "a=1\nb=2\n");
    // -n prints only the value, without the name.
    EXPECT_EQ(run({"p", "-n", "b"}).out, "2\n");
    auto two = run({"p", "-n", "a", "b"});
    EXPECT_EQ(two.result, -1);
    // With -n and two names nothing is printed at all.
    EXPECT_EQ(two.out, "");
    EXPECT_EQ(two.err, "## Error: `-n' option requires exactly one argument\n");
    // An unknown name among known ones is reported on stderr while the others are still printed;
    // the result is -1.
    auto mixed = run({"p", "a", "zz", "b"});
    EXPECT_EQ(mixed.result, -1);
    EXPECT_EQ(mixed.out, "a=1\nb=2\n");
    EXPECT_EQ(mixed.err, "## Error: \"zz\" not defined\n");
}

TEST_F(VarsTest, FwSetenvJoinsWordsProtectsSerialAndAlwaysSaves) {
    load({"a=1"});
    auto set = [](std::vector<std::string> args) {
        std::vector<char *> argv;
        for (auto &s : args) argv.push_back(&s[0]);
        return capture([&] { return fw_setenv(static_cast<int>(argv.size()), argv.data()); });
    };
    errno = 0;
    // Only the program name is given, so there is no variable to act on.
    EXPECT_EQ(set({"s"}).result, -1);
    EXPECT_EQ(errno, EINVAL);
    // Words after the name are joined by single spaces into the value.
    EXPECT_EQ(set({"s", "x", "1", "2"}).result, 0);
    EXPECT_STREQ(fw_getenv("x"), "1 2");
    // serial# may be set while it is absent; after that fw_setenv refuses to change it, with
    // EROFS, and refuses to delete it.
    EXPECT_EQ(set({"s", "serial#", "abc"}).result, 0);
    auto again = set({"s", "serial#", "def"});
    EXPECT_EQ(again.result, -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(again.err, "Can't overwrite \"serial#\"\n");
    EXPECT_EQ(set({"s", "serial#"}).result, -1);
    EXPECT_EQ(hs_setenv("serial#", "free"), 0);  // only fw_setenv protects it

    // Deleting a variable that is not there is still one save.
    upfw::test::write_file(root->at("/sim/flash.log"), "");
    // env_saves counts save operations in the log: exactly one here.
    EXPECT_EQ(set({"s", "missing"}).result, 0);
    EXPECT_EQ(upfw::test::env_saves(upfw::test::read_file(root->at("/sim/flash.log"))), 1u);
}

TEST_F(VarsTest, NullArgumentsAreRefusedWithEinvalAndTouchNothing) {
    load({"a=1"});
    const std::string before = upfw::test::read_file(root->at("/dev/mtd1"));
    // Arrays rather than literals, so argv can hold non-const pointers.
    char prog[] = "p", name[] = "a", value[] = "2";
    struct Case {
        std::vector<char *> argv;
        bool set;
    };
    // A null pointer anywhere in argv, even after the last word, makes fw_setenv or fw_printenv
    // fail with EINVAL.
    const Case cases[] = {
        {{prog, nullptr, value}, true},
        {{prog, name, nullptr}, true},
        {{prog, name, value, nullptr}, true},
        {{prog, nullptr}, false},
        {{prog, name, nullptr}, false},
    };
    for (const auto &c : cases) {
        std::vector<char *> argv = c.argv;
        errno = 0;
        const int argc = static_cast<int>(argv.size());
        EXPECT_EQ(c.set ? fw_setenv(argc, argv.data()) : fw_printenv(argc, argv.data()), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    errno = 0;
    // A null argv with a nonzero count is refused the same way.
    EXPECT_EQ(fw_printenv(2, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(upfw::test::read_file(root->at("/dev/mtd1")), before);
}

}  // namespace

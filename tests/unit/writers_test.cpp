/*
 * Exercises the NAND and SPI component writers, and the windowed component reader, against a
 * simulated board. Each case builds a fresh board, writes an image file whose header describes one
 * component at offset 4096, and calls a writer with a matching request. The results are checked
 * from four places: the writer's captured stdout, stderr and return value; the bytes of the
 * partition files; the simulator's flash operation log; and the partition's record in environment
 * copy 0. Fault injection comes from options given to the board or from lines appended to a
 * partition's .mtd descriptor.
 */
#include <fcntl.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"
#include "platform/fd.h"
#include "update/writer.h"
#include "upfw/env.h"
#include "upfw/update.h"

namespace {

using upfw::test::append_file;
using upfw::test::capture;
using upfw::test::read_env_copy;
using upfw::test::read_file;
using upfw::test::TempRoot;
using upfw::test::write_file;

// Deterministic filler: byte i is (i*131+seed)>>3 truncated to a char (i=1, seed=1 gives 132>>3 =
// 16), so components built with different seeds hold different bytes.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) >> 3);
    return s;
}

// Reference CRC-32 of the string's bytes, used to build the expected image_crc line and CRC error
// messages.
uint32_t crc_of(const std::string &s) {
    return upfw::test::ref_crc32(reinterpret_cast<const unsigned char *>(s.data()), s.size());
}

// Formats as 0x and eight lowercase hex digits, the form the writers print (0x2000 gives
// "0x00002000"); ten characters and the NUL fit the 16-byte buffer.
std::string hex8(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

// A board, an "image" file holding one component at offset 4096, and a request for it.
struct WriterTest : ::testing::Test {
    // The board's temporary root; board() destroys the previous one before building the next, so
    // one test can start over with new options.
    std::unique_ptr<TempRoot> root;
    std::string image;
    update_part req;

    // Builds the board, opens its environment, and empties the flash log so log() shows only
    // operations made after this call; the ASSERTs return from this helper early on failure.
    void board(upfw::sim::Options opt = {}) {
        root.reset();
        root = std::make_unique<TempRoot>(opt);
        ASSERT_EQ(root->error(), "");
        ASSERT_EQ(env_init(), 0);
        image = root->at("/image");
        write_file(root->at("/sim/flash.log"), "");
    }
    // The image's header describes the component (its CRC-32 included), as the writers require.
    void component(const std::string &data, const char *dev, const char *name, uint32_t size_override = 0,
                   int64_t crc = -1) {
        // The image is a 2048-byte header, 2048 filler 'h' bytes, then the data, so the data
        // starts at the 4096 the header entry and the request both give. With size_override the
        // header and request claim more bytes than the file holds.
        upfw::test::TestEntry entry{"x", data};
        entry.offset = 4096;
        entry.crc = crc;
        if (size_override) entry.size = size_override;
        // Only the first 2048 bytes of the generated image are kept as the header.
        const std::string header = upfw::test::make_image({entry}).substr(0, 2048);
        write_file(image, header + std::string(2048, 'h') + data);
        // Zeroing first leaves every request field not set below at zero; snprintf truncates dev
        // and name to their buffers and always ends them with a NUL.
        std::memset(&req, 0, sizeof req);
        std::snprintf(req.dev, sizeof req.dev, "%s", dev);
        std::snprintf(req.name, sizeof req.name, "%s", name);
        req.offset = 4096;
        req.size = size_override ? size_override : static_cast<uint32_t>(data.size());
        // These values reappear in records as ver:0x48010203 and date:0x07e9020a.
        req.version = 0x48010203;
        req.date = 0x07E9020A;
        // pad=1 lets the NAND writer fill a short last page with 0xff; with pad=0 an unaligned
        // component is refused.
        req.pad = 1;
    }
    std::string flash(const char *dev) { return read_file(root->at(dev)); }
    std::string log() { return read_file(root->at("/sim/flash.log")); }
    // The named variable's value as read from environment copy 0 on the board.
    std::string record(const char *name) { return read_env_copy(root->path(), 0).get(name); }
    // Pairs with the env_init in board().
    void TearDown() override { env_deinit(); }
};

TEST_F(WriterTest, NandWholePagesAndPaddedLastPage) {
    board();
    // Four whole pages: length 0x2000 (8192), nothing to pad, and the byte after them stays erased
    // (0xff).
    const std::string data = pattern(4 * 2048, 1);
    component(data, "/dev/mtd5", "ker2");
    auto out = capture([&] { return nand_flash_write_file(image.c_str(), &req); });
    ASSERT_EQ(out.result, 0) << out.err;
    EXPECT_EQ(out.out, "image_length = 0x00002000\nimage_crc = " + hex8(crc_of(data)) + "\n");
    EXPECT_EQ(flash("/dev/mtd5").substr(0, data.size()), data);
    EXPECT_EQ(flash("/dev/mtd5").substr(data.size(), 10), std::string(10, '\xff'));
    EXPECT_EQ(record("ker2"), "name:ker2\tver:0x48010203\tsize:8192\tdate:0x07e9020a ");
    // The writer leaves a non-null scratch pointer behind; the second write must reuse it, not
    // allocate another.
    void *scratch = ptr_to_globals;
    EXPECT_NE(scratch, nullptr);

    // 2*2048+100 = 4196 = 0x1064 bytes: three pages written, the third holding 100 data bytes then
    // 1948 bytes of 0xff.
    const std::string odd = pattern(2 * 2048 + 100, 2);
    component(odd, "/dev/mtd5", "ker2");
    out = capture([&] { return nand_flash_write_file(image.c_str(), &req); });
    ASSERT_EQ(out.result, 0) << out.err;
    EXPECT_EQ(ptr_to_globals, scratch);  // the scratch area is kept for the process
    EXPECT_EQ(out.out, "image_length = 0x00001064\nimage_crc = " + hex8(crc_of(odd)) + "\n");
    EXPECT_EQ(flash("/dev/mtd5").substr(0, 3 * 2048), odd + std::string(2048 - 100, '\xff'));
    EXPECT_EQ(record("ker2"), "name:ker2\tver:0x48010203\tsize:4196\tdate:0x07e9020a ");
}

TEST_F(WriterTest, NandRefusalsBeforeAnythingIsErased) {
    upfw::sim::Options opt;
    // baseparam gets two 0x20000 blocks, and logo's block 1 is bad, leaving it one usable block.
    opt.sizes["baseparam"] = 0x40000;
    opt.bad["logo"] = {1};
    board(opt);
    write_file(root->at("/dev/mtd2"), pattern(0x40000, 9));  // baseparam's current contents
    const std::string before = flash("/dev/mtd2");
    struct Case {
        std::string data;
        const char *dev;
        uint32_t pad;
        std::string err;
    };
    const std::string partial = "Data was only partially written due to error\n";
    // 262244 bytes padded to whole pages need 129 pages (264192 bytes), more than the 262144 of
    // the partition. mtd0 is the NOR boot partition; mtd42 does not exist.
    const Case cases[] = {
        {pattern(2 * 2048 + 100, 3), "/dev/mtd2", 0, "Input file is not page aligned\n" + partial},
        // Whole pages fit but the padded last one does not: refused, the partition kept.
        {pattern(0x40000 + 100, 3), "/dev/mtd2", 1,
         "Image 262244 bytes, NAND page 2048 bytes, OOB area 64 bytes, device size 262144 bytes\n"
         "Input file does not fit into device: No space left on device\n" + partial},
        // logo has one of its two blocks bad: two blocks' worth cannot fit.
        {pattern(0x40000, 3), "/dev/mtd3", 1,
         "Image 262144 bytes, NAND page 2048 bytes, OOB area 64 bytes, device size 262144 bytes\n"
         "Input file does not fit into device: No space left on device\n" + partial},
        {pattern(10, 3), "/dev/mtd0", 1, "Unknown flash (not normal NAND)\n"},
        {pattern(10, 3), "/dev/mtd42", 1, "open flash: No such file or directory\n"},
    };
    for (const auto &c : cases) {
        component(c.data, c.dev, "baseparam");
        req.pad = c.pad;
        auto out = capture([&] { return nand_flash_write_file(image.c_str(), &req); });
        EXPECT_EQ(out.result, -1) << c.err;
        EXPECT_EQ(out.err, c.err);
        // An empty log for every case shows each refusal came before any erase or write.
        EXPECT_EQ(log(), "") << c.err;
    }
    EXPECT_EQ(flash("/dev/mtd2"), before);
    component(pattern(10, 3), "/dev/mtd2", "baseparam");
    ::unlink(image.c_str());
    // The image file was removed after being built, so the open of the input file fails.
    auto missing = capture([&] { return nand_flash_write_file(image.c_str(), &req); });
    EXPECT_EQ(missing.err, "open input file: No such file or directory\n" + partial);
}

TEST_F(WriterTest, NandSkipsBadBlocks) {
    upfw::sim::Options opt;
    // Blocks 0, 1 and 3 of fs2 are bad. Block 2 (0x40000) takes the first 0x20000 bytes, block 3
    // is skipped, and block 4 (0x80000) takes the last page; the messages print offsets in hex.
    opt.bad["fs2"] = {0, 1, 3};
    board(opt);
    const std::string data = pattern(0x20000 + 2048, 4);  // one block and one page
    component(data, "/dev/mtd7", "fs2");
    auto out = capture([&] { return nand_flash_write_file(image.c_str(), &req); });
    ASSERT_EQ(out.result, 0) << out.err;
    EXPECT_EQ(out.err, "Bad block at 0, 1 block(s) from 0 will be skipped\n"
                       "Bad block at 20000, 1 block(s) from 20000 will be skipped\n"
                       "Bad block at 60000, 1 block(s) from 60000 will be skipped\n");
    const std::string f = flash("/dev/mtd7");
    EXPECT_EQ(f.substr(0x40000, 0x20000), data.substr(0, 0x20000));
    EXPECT_EQ(f.substr(0x80000, 2048), data.substr(0x20000));
}

TEST_F(WriterTest, NandPageReadingBackWrongMovesTheBlock) {
    board();
    // The flipped byte lies in block 0's third page. The readback mismatch marks block 0 bad in
    // the descriptor, and all five pages (0x2800 bytes) are rewritten from block 1 at 0x20000.
    append_file(root->at("/dev/mtd7.mtd"), "read_flip=" + std::to_string(2 * 2048 + 5) + "\n");  // 3rd page
    const std::string data = pattern(5 * 2048, 5);
    component(data, "/dev/mtd7", "fs2");
    auto out = capture([&] { return nand_flash_write_file(image.c_str(), &req); });
    ASSERT_EQ(out.result, 0) << out.err;
    EXPECT_EQ(out.out, "image_length = 0x00002800\nimage_crc = " + hex8(crc_of(data)) + "\n");
    EXPECT_NE(read_file(root->at("/dev/mtd7.mtd")).find("bad=0"), std::string::npos);
    EXPECT_EQ(flash("/dev/mtd7").substr(0x20000, data.size()), data);
    EXPECT_EQ(record("fs2"), "name:fs2\tver:0x48010203\tsize:10240\tdate:0x07e9020a ");
}

TEST_F(WriterTest, NandBlockGoingBadWithNoRoomLeftIsAPartialWrite) {
    upfw::sim::Options opt;
    // fs2 shrinks to two blocks; with weak=1 in the descriptor, 0x30000 bytes (one and a half
    // blocks) find no room when a block goes bad.
    opt.sizes["fs2"] = 0x40000;
    board(opt);
    append_file(root->at("/dev/mtd7.mtd"), "weak=1\n");
    component(pattern(0x30000, 6), "/dev/mtd7", "fs2");
    auto out = capture([&] { return nand_flash_write_file(image.c_str(), &req); });
    EXPECT_EQ(out.result, -1);
    EXPECT_EQ(out.err, "Data was only partially written due to error\n");
    // The partition was erased: its record no longer claims the old version.
    EXPECT_EQ(record("fs2"), "name:fs2\tver:0x00000000\tsize:0\tdate:0x00000000 incomplete:0x48090103 ");
}

TEST_F(WriterTest, NandEraseFailureAndRecordNames) {
    board();
    append_file(root->at("/dev/mtd7.mtd"), "fail_erase=2\n");
    component(pattern(2048, 7), "/dev/mtd7", "fs2");
    auto out = capture([&] { return nand_flash_write_file(image.c_str(), &req); });
    EXPECT_EQ(out.result, -1);
    EXPECT_NE(out.err.find("Fail on erase mtd device!\nData was only partially written due to error\n"),
              std::string::npos);

    // For the names "all" and "" the data still reaches mtd5; only the record step is refused, and
    // the result is -1.
    for (const char *name : {"all", ""}) {
        component(pattern(2048, 8), "/dev/mtd5", name);
        auto o = capture([&] { return nand_flash_write_file(image.c_str(), &req); });
        EXPECT_EQ(o.result, -1);
        EXPECT_EQ(o.err, "Not valid image, exit without update ptb!\n");
        EXPECT_EQ(flash("/dev/mtd5").substr(0, 2048), pattern(2048, 8));
    }

    // A partition without a record yet gets one under its own name.
    upfw::sim::Options opt;
    // Removing the cfg variable leaves the partition without a record, so the write must create
    // one.
    opt.unset = {"cfg"};
    board(opt);
    component(pattern(2048, 9), "/dev/mtd8", "cfg");
    ASSERT_EQ(capture([&] { return nand_flash_write_file(image.c_str(), &req); }).result, 0);
    EXPECT_EQ(record("cfg"), "name:cfg\tver:0x48010203\tsize:2048\tdate:0x07e9020a ");
}

TEST_F(WriterTest, SpiWritesVerifiesAndStores) {
    board();
    // 10241 = 0x2801 bytes: one 64 KiB erase, then writes of 0x2800 bytes and 1 byte.
    // rfind(...,0)==0 checks the log begins with exactly this sequence.
    const std::string data = pattern(10241, 10);
    component(data, "/dev/mtd0", "uboot");
    auto out = capture([&] { return spi_flash_write_file(image.c_str(), &req); });
    ASSERT_EQ(out.result, 0) << out.err;
    EXPECT_EQ(out.out, "");
    // The record is marked incomplete in one save (both copies of /dev/mtd1) before the erase.
    EXPECT_EQ(log().rfind("1 erase /dev/mtd1 0x10000 0x10000\n2 write /dev/mtd1 0x10000 0x10000\n"
                          "3 erase /dev/mtd1 0x0 0x10000\n4 write /dev/mtd1 0x0 0x10000\n"
                          "5 erase /dev/mtd0 0x0 0x10000\n6 write /dev/mtd0 0x0 0x2800\n7 write /dev/mtd0 0x2800 0x1\n",
                          0),
              0u);
    // The rest of the erased block reads 0xff.
    EXPECT_EQ(flash("/dev/mtd0").substr(0, 0x10000), data + std::string(0x10000 - data.size(), '\xff'));
    EXPECT_EQ(record("uboot"), "name:uboot\tver:0x48010203\tsize:10241\tdate:0x07e9020a ");

    write_file(root->at("/sim/flash.log"), "");
    // 0x80000 is exactly the uboot partition size and is accepted; one byte more is refused with
    // an empty log.
    component(pattern(0x80000, 11), "/dev/mtd0", "uboot");  // exactly the partition
    EXPECT_EQ(capture([&] { return spi_flash_write_file(image.c_str(), &req); }).result, 0);
    component(pattern(0x80001, 11), "/dev/mtd0", "uboot");
    write_file(root->at("/sim/flash.log"), "");
    auto big = capture([&] { return spi_flash_write_file(image.c_str(), &req); });
    EXPECT_EQ(big.result, -1);
    EXPECT_EQ(big.out, "The image length > mtd size ! \n");
    EXPECT_EQ(log(), "");
}

TEST_F(WriterTest, SpiFailures) {
    board();
    append_file(root->at("/dev/mtd0.mtd"), "fail_erase=4\n");
    // 300000 bytes round up to five 64 KiB blocks, so the failed erase reports the range 0x0 to
    // 0x50000.
    component(pattern(300000, 12), "/dev/mtd0", "uboot");
    auto erase = capture([&] { return spi_flash_write_file(image.c_str(), &req); });
    EXPECT_EQ(erase.result, -1);
    EXPECT_EQ(erase.out, "Fail erasing blocks from 0x00000000-0x00050000 on /dev/mtd0 \n");

    board();
    // The header and request claim 20000 bytes, but the file ends after 100 (0x64).
    component(pattern(100, 13), "/dev/mtd0", "uboot", 20000);  // the image ends inside it
    const std::string uboot = record("uboot");
    auto short_read = capture([&] { return spi_flash_write_file(image.c_str(), &req); });
    EXPECT_EQ(short_read.result, -1);
    EXPECT_EQ(short_read.out, "Read image count error, result = [0x64] ! \n");
    EXPECT_EQ(short_read.err, "Data was only partially written due to error\n");
    // The boot loader is read whole before its partition is touched: nothing was erased.
    EXPECT_EQ(record("uboot"), uboot);
    EXPECT_EQ(log(), "");

    // Appended to the descriptor, this flip makes the readback differ from the written data.
    append_file(root->at("/dev/mtd0.mtd"), "read_flip=7\n");
    component(pattern(100, 14), "/dev/mtd0", "uboot");
    auto differs = capture([&] { return spi_flash_write_file(image.c_str(), &req); });
    EXPECT_EQ(differs.result, -1);
    EXPECT_EQ(differs.out, "File does not seem to match flash data. \n");

    component(pattern(100, 15), "/dev/mtd0", "bld");
    // Rewriting the descriptor drops the flip, so this write only fails at the name check for
    // "bld".
    write_file(root->at("/dev/mtd0.mtd"), "type=nor\nerasesize=0x10000\nwritesize=1\n");
    auto name = capture([&] { return spi_flash_write_file(image.c_str(), &req); });
    EXPECT_EQ(name.result, -1);
    EXPECT_EQ(name.err, "Not valid image, exit without update ptb!\n");

    component(pattern(100, 15), "/dev/mtd99", "uboot");
    EXPECT_EQ(capture([&] { return spi_flash_write_file(image.c_str(), &req); }).err,
              "This doesn't seem to be a valid MTD flash device! \n");
}

TEST_F(WriterTest, WhatIsWrittenMustBeWhatTheHeaderDescribes) {
    struct Case {
        const char *dev, *name;
        int (*write)(const char *, const update_part *);
        // single_copy cases fail before the erase, leaving log, flash and record untouched; the
        // others fail at readback and leave the record marked incomplete.
        bool single_copy;  // checked in memory before the erase, else as it is read back
    };
    const Case cases[] = {
        {"/dev/mtd5", "ker2", nand_flash_write_file, false},
        {"/dev/mtd0", "uboot", spi_flash_write_file, true},
        {"/dev/mtd3", "logo", nand_flash_write_file, true},
    };
    for (const auto &c : cases) {
        board();
        const std::string data = pattern(3000, 16);
        const std::string before = flash(c.dev), rec = record(c.name);
        // The file holds other bytes than the ones its header vouches for.
        component(data, c.dev, c.name, 0, 7);
        auto out = capture([&] { return c.write(image.c_str(), &req); });
        EXPECT_EQ(out.result, -1) << c.name;
        if (c.single_copy) {
            EXPECT_NE(out.err.find(std::string("Error: the component for ") + c.dev + " read from the image has CRC-32 " +
                                   hex8(crc_of(data)) + ", the image header gives 0x00000007: the image changed; "
                                                        "nothing erased\n"),
                      std::string::npos)
                << out.err;
            EXPECT_EQ(log(), "") << c.name;
            EXPECT_EQ(flash(c.dev), before) << c.name;
            EXPECT_EQ(record(c.name), rec) << c.name;
        } else {
            EXPECT_NE(out.err.find(std::string("Error: the data written to ") + c.dev + " have CRC-32 " +
                                   hex8(crc_of(data)) + ", the image header gives 0x00000007\n"),
                      std::string::npos)
                << out.err;
            EXPECT_TRUE(upfw::test::parse_record(record(c.name)).incomplete) << c.name;
        }

        // A request that no entry of the header describes is refused before anything is erased.
        write_file(root->at("/sim/flash.log"), "");
        component(data, c.dev, c.name);
        // No header entry starts at 4097; the message gives the size 3000 as 0x00000bb8 and the
        // offset as 0x00001001.
        req.offset = 4097;
        auto none = capture([&] { return c.write(image.c_str(), &req); });
        EXPECT_EQ(none.result, -1);
        EXPECT_EQ(none.err.rfind("Error: no entry of the image header holds 0x00000bb8 bytes at 0x00001001\n", 0), 0u)
            << none.err;
        EXPECT_EQ(log(), "") << c.name;
    }
}

}  // namespace

// A component not held in memory is read ahead a window at a time; every read of it still gives
// what one positioned read of those bytes gives, at the end of the image included (where a
// short or empty read is what the writer reports, at the page where it comes).
TEST(ComponentRead, ReadingAheadGivesWhatEachReadWould) {
    upfw::test::TempDir d;
    // The file spans two windows and 5000 bytes more, so reads cross window boundaries.
    const size_t window = upfw::update::Component::kWindow;
    std::string bytes(window * 2 + 5000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    write_file(d.at("/img"), bytes);
    upfw::platform::UniqueFd fd(::open(d.at("/img").c_str(), O_RDONLY));
    const uint32_t offset = 2048;
    // The component runs past the end of the image: its last pages read short, then nothing.
    const uint32_t size = static_cast<uint32_t>(bytes.size() - offset + 3 * 2048);
    const upfw::update::Component comp(fd.get(), offset, size);
    struct Read {
        uint64_t pos;
        size_t len;
    };
    std::vector<Read> reads;
    for (uint64_t pos = 0; pos < size; pos += 2048) reads.push_back({pos, 2048});
    // Out of order, across a window's end, and longer than a window.
    reads.push_back({100, 3000});
    reads.push_back({window - 10, 20});
    reads.push_back({0, window + 1});
    reads.push_back({5, 10});
    for (const Read &r : reads) {
        // Both buffers start as 0xEE, and only the first n bytes are compared.
        std::vector<unsigned char> got(r.len, 0xEE), want(r.len, 0xEE);
        const ssize_t n = comp.read(got.data(), r.len, r.pos);
        // One positioned read of the same span serves as the reference, its result length
        // included.
        const ssize_t m = upfw::platform::read_full(fd.get(), want.data(), r.len, static_cast<int64_t>(offset + r.pos));
        ASSERT_EQ(n, m) << "at " << r.pos;
        // max(n, 0) keeps a -1 result from forming a negative range.
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + std::max<ssize_t>(n, 0), want.begin())) << "at " << r.pos;
    }
}

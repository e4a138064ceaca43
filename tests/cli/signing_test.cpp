// Signed update images: made and checked by the image tool with keys from openssl genpkey,
// and refused by a device that trusts keys unless one of them signed exactly these bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "fixture.h"
#include "keys.h"
#include "image/crypto.h"
#include "upfw/env.h"
#include "upfw/update.h"

namespace {

using upfw::test::change_keeping_crc;
using upfw::test::get_le32;
using upfw::test::hex_of;
using upfw::test::keys;
using upfw::test::make_image;
using upfw::test::Output;
using upfw::test::put_le32;
using upfw::test::read_file;
using upfw::test::ref_crc32;
using upfw::test::run_program;
using upfw::test::run_update;
using upfw::test::sh;
using upfw::test::TempDir;
using upfw::test::TempRoot;
using upfw::test::TestEntry;
using upfw::test::write_file;

constexpr uint32_t v(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

Output image_tool(const std::vector<std::string> &args) { return run_program(UPFW_TEST_IMAGE, args); }

upfw::sim::Options board(bool trusting = true) {
    upfw::sim::Options opt;
    for (const char *p : {"ker1", "ker2", "fs1", "fs2"}) opt.sizes[p] = 0x40000;
    if (trusting) opt.keys = {keys().pub};
    return opt;
}

// A release with a kernel, a root filesystem and an update program.
std::vector<TestEntry> release(char tag = 'a') {
    std::vector<TestEntry> e(8);
    e[0] = {"bld", "", v(72, 1, 1, 26)};
    e[1] = {"ker", "KER" + std::string(2 * 2048 + 300, tag), v(72, 1, 0, 10)};
    e[2] = {"fs", "FS" + std::string(3 * 2048 + 17, tag), v(72, 9, 1, 10)};
    e[3] = {"cmd", "#!/bin/sh\necho helper\n", v(0, 1, 0, 1)};
    return e;
}

// Writes the image to path and signs it there with the image tool.
std::string signed_image(const std::string &path, const std::string &key, const std::vector<TestEntry> &e = release()) {
    write_file(path, make_image(e));
    const Output o = image_tool({"sign", path, key});
    EXPECT_EQ(o.result, 0) << o.err;
    return read_file(path);
}

struct Flash {
    std::string ker2, fs2, env, bootargs;
};

Flash flash_of(const TempRoot &r) {
    return {read_file(r.at("/dev/mtd5")), read_file(r.at("/dev/mtd7")), read_file(r.at("/dev/mtd1")),
            upfw::test::boot_env(r.path()).get("bootargs")};
}

bool same(const Flash &a, const Flash &b) { return a.ker2 == b.ker2 && a.fs2 == b.fs2 && a.env == b.env; }

}  // namespace

class Signing : public upfw::test::WithKeys {};

// The layout as docs/image-format.md and upfw-image(5) document it, read here without the
// library: footer, statement, signature; openssl checks the signature over the statement.
TEST_F(Signing, ASignedImageIsTheImageFollowedByABlockThatAnIndependentReaderVerifies) {
    TempDir d;
    const std::string plain = make_image(release());
    const std::string img = signed_image(d.at("/img"), keys().priv);
    ASSERT_GT(img.size(), plain.size());
    EXPECT_EQ(img.substr(0, plain.size()), plain) << "the image proper is unchanged";

    const size_t n = img.size();
    ASSERT_EQ(img.substr(n - 8), "UPFW-END");
    EXPECT_EQ(get_le32(img, n - 12), 1u);
    const uint32_t length = get_le32(img, n - 16);
    const std::string block = img.substr(n - 16 - length, length);
    EXPECT_EQ(n - 16 - length, plain.size()) << "the block starts where the last component ends";
    EXPECT_EQ(block.substr(0, 8), "UPFW-SIG");
    EXPECT_EQ(get_le32(block, 8), 1u);
    EXPECT_EQ(get_le32(block, 12), 1u);
    EXPECT_EQ(hex_of(block.substr(16, 32)), keys().fingerprint(keys().pub));
    ASSERT_EQ(get_le32(block, 80), 3u);  // bld carries no data: ker, fs, cmd have digests
    EXPECT_EQ(length, 84u + 36u * 3 + 64);
    EXPECT_EQ(get_le32(block, 84), 1u);
    EXPECT_EQ(get_le32(block, 84 + 36 * 2), 3u);
    write_file(d.at("/header"), plain.substr(0, 2048));
    write_file(d.at("/fs"), plain.substr(get_le32(plain, 160), get_le32(plain, 164)));
    sh("openssl dgst -sha256 -r '" + d.at("/header") + "' > '" + d.at("/h.sum") + "'");
    sh("openssl dgst -sha256 -r '" + d.at("/fs") + "' > '" + d.at("/fs.sum") + "'");
    EXPECT_EQ(hex_of(block.substr(48, 32)), read_file(d.at("/h.sum")).substr(0, 64));
    EXPECT_EQ(hex_of(block.substr(84 + 36 + 4, 32)), read_file(d.at("/fs.sum")).substr(0, 64));
    const size_t statement = 84 + 36 * 3;
    write_file(d.at("/statement"), block.substr(0, statement));
    write_file(d.at("/sig"), block.substr(statement));
    EXPECT_EQ(sh("openssl pkeyutl -verify -pubin -inkey '" + keys().pub + "' -rawin -in '" + d.at("/statement") +
                 "' -sigfile '" + d.at("/sig") + "' > /dev/null"),
              0);

    // Readers that do not know the block see the image they saw before.
    write_file(d.at("/plain"), plain);
    const Output listed = image_tool({"list", d.at("/img")}), listed_plain = image_tool({"list", d.at("/plain")});
    EXPECT_EQ(listed.result, 0) << listed.err;
    EXPECT_EQ(listed.out.substr(0, listed_plain.out.size()), listed_plain.out);
    EXPECT_NE(listed.out.find("key     = sha256:" + keys().fingerprint(keys().pub)), std::string::npos) << listed.out;
    TempRoot r(board(false));
    const Output update_list = run_update({"-l", d.at("/img")}), update_list_plain = run_update({"-l", d.at("/plain")});
    EXPECT_EQ(update_list.out.substr(update_list.out.find('\n')), update_list_plain.out.substr(update_list_plain.out.find('\n')));
}

TEST_F(Signing, VerifyNamesTheKeyThatSignedAndRefusesAnyOther) {
    TempDir d;
    signed_image(d.at("/img"), keys().priv);
    Output o = image_tool({"verify", d.at("/img"), "--key", keys().other_pub, "--key", keys().pub});
    EXPECT_EQ(o.result, 0) << o.err;
    EXPECT_NE(o.out.find("signed by key sha256:" + keys().fingerprint(keys().pub) + " (" + keys().pub + ")"),
              std::string::npos) << o.out;
    o = image_tool({"verify", d.at("/img"), "--key", keys().other_pub});
    EXPECT_EQ(o.result, 1);
    EXPECT_NE(o.err.find("signed by an unknown key, fingerprint sha256:" + keys().fingerprint(keys().pub)), std::string::npos);
    write_file(d.at("/plain"), make_image(release()));
    o = image_tool({"verify", d.at("/plain"), "--key", keys().pub});
    EXPECT_EQ(o.result, 1);
    EXPECT_NE(o.err.find("carries no signature"), std::string::npos) << o.err;
    // A key file that holds no Ed25519 key is named.
    write_file(d.at("/junk.pem"), "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
    o = image_tool({"verify", d.at("/img"), "--key", d.at("/junk.pem")});
    EXPECT_EQ(o.result, 1);
    EXPECT_NE(o.err.find(d.at("/junk.pem") + ": not an Ed25519"), std::string::npos) << o.err;
}

TEST_F(Signing, CreateSignsAsItBuildsAndSignReplacesTheBlock) {
    TempDir d;
    write_file(d.at("/ker"), std::string(5000, 'k'));
    write_file(d.at("/fs"), std::string(9000, 'f'));
    Output o = image_tool({"create", d.at("/img"), "ker=" + d.at("/ker"), "fs=" + d.at("/fs"), "--key", keys().priv});
    ASSERT_EQ(o.result, 0) << o.err;
    EXPECT_EQ(image_tool({"verify", d.at("/img"), "--key", keys().pub}).result, 0);
    const size_t size = read_file(d.at("/img")).size();
    o = image_tool({"sign", d.at("/img"), keys().other_priv});
    ASSERT_EQ(o.result, 0) << o.err;
    EXPECT_EQ(read_file(d.at("/img")).size(), size) << "the old block is replaced, not kept";
    EXPECT_EQ(image_tool({"verify", d.at("/img"), "--key", keys().other_pub}).result, 0);
    EXPECT_EQ(image_tool({"verify", d.at("/img"), "--key", keys().pub}).result, 1);
    // A damaged block, or bytes after it, are replaced too: the block goes right after the last
    // component.
    std::string damaged = read_file(d.at("/img"));
    damaged[damaged.size() - 16] ^= 0x40;
    write_file(d.at("/img"), damaged);
    EXPECT_EQ(image_tool({"list", d.at("/img")}).result, 1);
    upfw::test::append_file(d.at("/img"), "junk");
    o = image_tool({"sign", d.at("/img"), keys().priv});
    ASSERT_EQ(o.result, 0) << o.err;
    EXPECT_EQ(read_file(d.at("/img")).size(), size);
    EXPECT_EQ(image_tool({"verify", d.at("/img"), "--key", keys().pub}).result, 0);
    // A public key cannot sign; a failed create leaves no output.
    o = image_tool({"create", d.at("/new"), "ker=" + d.at("/ker"), "fs=" + d.at("/fs"), "--key", keys().pub});
    EXPECT_EQ(o.result, 1);
    EXPECT_NE(access(d.at("/new").c_str(), F_OK), 0);
}

TEST_F(Signing, AnExternalSignerSignsAndAWrongOneChangesNothing) {
    TempDir d;
    write_file(d.at("/img"), make_image(release()));
    const std::string openssl = "openssl pkeyutl -sign -inkey '" + keys().priv + "' -rawin -in /dev/stdin";
    Output o = image_tool({"sign", d.at("/img"), keys().pub, "--signer", openssl});
    ASSERT_EQ(o.result, 0) << o.err;
    EXPECT_EQ(image_tool({"verify", d.at("/img"), "--key", keys().pub}).result, 0);
    const std::string before = read_file(d.at("/img"));
    const struct {
        std::string signer, says;
    } wrong[] = {
        {"openssl pkeyutl -sign -inkey '" + keys().other_priv + "' -rawin -in /dev/stdin", "does not verify with the key"},
        {"head -c 10 /dev/zero", "wrote 10 bytes, not a 64-byte signature"},
        {"yes", "wrote more than 1 MiB, not a 64-byte signature"},
        {"cat > /dev/null; exit 3", "failed (exit status 3)"},
    };
    for (const auto &w : wrong) {
        o = image_tool({"sign", d.at("/img"), keys().pub, "--signer", w.signer});
        EXPECT_EQ(o.result, 1) << w.signer;
        EXPECT_NE(o.err.find(w.says), std::string::npos) << o.err;
        EXPECT_TRUE(read_file(d.at("/img")) == before) << w.signer;
    }
}

// Each image the device must refuse: update and extraction alike, nothing written, nothing
// extracted, the reason on one line.
TEST_F(Signing, ATrustingDeviceRefusesEveryImageItsKeysDidNotSignAsSigned) {
    TempDir d;
    const std::string good = signed_image(d.at("/good"), keys().priv);
    const size_t n = good.size();
    std::string fixed_up = good;
    {
        // The root filesystem changed with its CRC-32 fixed up in the header.
        const uint32_t off = get_le32(good, 160), size = get_le32(good, 164);
        fixed_up[off + 5] ^= 1;
        put_le32(fixed_up, 80 * 2 + 76,
                 ref_crc32(reinterpret_cast<const unsigned char *>(fixed_up.data()) + off, size));
    }
    std::string same_crc = good;
    change_keeping_crc(same_crc, 2);
    std::string long_footer = good, extra_digest = good, bad_signature = good;
    put_le32(long_footer, n - 16, 0x7FFFFFF0);
    put_le32(extra_digest, n - 16 - get_le32(good, n - 16) + 80, 5);
    bad_signature[n - 20] ^= 1;
    const struct {
        const char *what;
        std::string image, says;
    } cases[] = {
        {"unsigned", make_image(release()), "Error: the image carries no signature"},
        {"another key", signed_image(d.at("/other"), keys().other_priv),
         "Error: the image is signed by an unknown key, fingerprint sha256:" + keys().fingerprint(keys().other_pub)},
        {"truncated inside the block", good.substr(0, n - 40), "Error: the image carries no signature"},
        {"footer past the start", long_footer, "Error: the image's signature block is damaged: the footer claims"},
        {"digest count", extra_digest, "damaged: the block has 5 component digests, the header 3 components with data"},
        {"bad signature", bad_signature, "Error: the image's signature is bad"},
        {"component and CRC changed", fixed_up, "Error: the image header's digest differs from the signed one"},
        {"component changed, CRC kept", same_crc, "Error: component 2 (fs) differs from the signed image"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempRoot r(board());
        write_file(r.at("/dev/shm/updateFM.bin"), c.image);
        const Flash before = flash_of(r);
        Output o = run_update({"-u"});
        EXPECT_EQ(o.result, 256 - 2);
        EXPECT_NE(o.err.find(c.says + ""), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("Verify update firmware faild!"), std::string::npos);
        EXPECT_EQ(read_file(r.at("/mnt/nand/upfw.log")), "-2\nverify update firmware faild!\n");
        EXPECT_TRUE(same(before, flash_of(r))) << "nothing written";
        for (const char *job : {"-a", "-e"}) {
            o = run_update({job});
            EXPECT_EQ(o.result, 255) << job;
            EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
            EXPECT_NE(access(r.at("/dev/shm/update").c_str(), F_OK), 0) << "nothing extracted";
        }
    }
    // And the image they signed goes in, update program and all.
    TempRoot r(board());
    write_file(r.at("/dev/shm/updateFM.bin"), good);
    Output o = run_update({"-a", "-u"});
    EXPECT_EQ(o.result, 0) << o.err;
    EXPECT_EQ(read_file(r.at("/dev/shm/update")), release()[3].data);
    EXPECT_EQ(flash_of(r).fs2.substr(0, release()[2].data.size()), release()[2].data);
}

TEST_F(Signing, KeyFilesThatHoldNoKeyAreNamedAndADeviceWithoutAUsableKeyTrustsNothing) {
    TempDir d;
    const std::string good = signed_image(d.at("/good"), keys().priv);
    {
        // A junk key beside a good one: named, left out, the good one still trusted.
        TempRoot r(board());
        write_file(r.at("/etc/upfw/keys/junk.pem"), "not a key\n");
        write_file(r.at("/dev/shm/updateFM.bin"), good);
        const Output o = run_update({"-u"});
        EXPECT_EQ(o.result, 0) << o.err;
        EXPECT_NE(o.err.find("Warning: /etc/upfw/keys/junk.pem: not an Ed25519 public key"), std::string::npos);
    }
    {
        // The only key is a private one: nothing is trusted, not even images it signed.
        TempRoot r(board(false));
        ::mkdir(r.at("/etc").c_str(), 0755);
        ::mkdir(r.at("/etc/upfw").c_str(), 0755);
        ::mkdir(r.at("/etc/upfw/keys").c_str(), 0755);
        write_file(r.at("/etc/upfw/keys/release.pem"), read_file(keys().priv));
        write_file(r.at("/dev/shm/updateFM.bin"), good);
        const Output o = run_update({"-u"});
        EXPECT_EQ(o.result, 256 - 2);
        EXPECT_NE(o.err.find("Error: none of the keys in /etc/upfw/keys is usable"), std::string::npos) << o.err;
    }
    {
        // A FIFO planted among the keys is named, not waited on; a link to a key store that is
        // not there (not mounted) trusts nothing rather than everything.
        TempRoot r(board());
        ASSERT_EQ(::mkfifo(r.at("/etc/upfw/keys/fifo.pem").c_str(), 0644), 0);
        write_file(r.at("/dev/shm/updateFM.bin"), good);
        Output o = run_update({"-u"});
        EXPECT_EQ(o.result, 0) << o.err;
        EXPECT_NE(o.err.find("Warning: /etc/upfw/keys/fifo.pem: not a regular file; not trusted"), std::string::npos);
        upfw::test::remove_tree(r.at("/etc/upfw/keys"));
        ASSERT_EQ(::symlink("../../data/keys", r.at("/etc/upfw/keys").c_str()), 0);
        write_file(r.at("/dev/shm/updateFM.bin"), make_image(release()));
        o = run_update({"-u"});
        EXPECT_EQ(o.result, 256 - 2);
        EXPECT_NE(o.err.find("Error: cannot read the trusted keys in /etc/upfw/keys: No such file"), std::string::npos)
            << o.err;
    }
    {
        // A key directory that cannot be read fails closed.
        TempRoot r(board(false));
        ::mkdir(r.at("/etc").c_str(), 0755);
        ::mkdir(r.at("/etc/upfw").c_str(), 0755);
        write_file(r.at("/etc/upfw/keys"), "");
        write_file(r.at("/dev/shm/updateFM.bin"), good);
        const Output o = run_update({"-u"});
        EXPECT_EQ(o.result, 256 - 2);
        EXPECT_NE(o.err.find("Error: cannot read the trusted keys in /etc/upfw/keys"), std::string::npos) << o.err;
    }
    // The simulated device takes only a public key to trust.
    TempDir root;
    const Output o = run_program(UPFW_TEST_SIM, {"create", root.at("/board"), "--key", keys().priv});
    EXPECT_NE(o.result, 0);
    EXPECT_NE(o.err.find("--key " + keys().priv + ": not an Ed25519 public key"), std::string::npos) << o.err;
}

// A device is keyed when its key store exists; it then trusts only the *.pem and *.pub files in
// it that only root can change, and nothing at all when there is none.
TEST_F(Signing, AKeyStoreTrustsOnlyKeysOnlyRootCanChangeAndFailsClosed) {
    TempDir d;
    const std::string by_release = signed_image(d.at("/release"), keys().priv);
    const std::string by_other = signed_image(d.at("/other"), keys().other_priv);
    const std::string keys_dir = "/etc/upfw/keys";
    const std::string no_key = "Error: no key in " + keys_dir + " (a key store that is empty, or on a file system that is not mounted)\n";
    struct Case {
        const char *what;
        std::function<void(const TempRoot &)> lay_out;  // the key store, on a board without one
        std::string image;                                  // the image offered
        int result;
        std::vector<std::string> err;  // lines standard error holds
    };
    auto store = [](const TempRoot &r, mode_t mode) {
        ::mkdir(r.at("/etc").c_str(), 0755);
        ::mkdir(r.at("/etc/upfw").c_str(), 0755);
        ::mkdir(r.at("/etc/upfw/keys").c_str(), mode);
        ::chmod(r.at("/etc/upfw/keys").c_str(), mode);
    };
    auto key = [](const TempRoot &r, const std::string &name, const std::string &file, mode_t mode) {
        write_file(r.at("/etc/upfw/keys/" + name), read_file(file));
        ::chmod(r.at("/etc/upfw/keys/" + name).c_str(), mode);
    };
    const std::string unsigned_image = make_image(release());
    std::vector<Case> cases = {
        {"an empty key store", [&](const TempRoot &r) { store(r, 0755); }, unsigned_image, 254, {no_key}},
        {"a link to an empty key store",
         [&](const TempRoot &r) {
             ::mkdir(r.at("/etc").c_str(), 0755);
             ::mkdir(r.at("/etc/upfw").c_str(), 0755);
             ::mkdir(r.at("/data").c_str(), 0755);
             ::symlink(r.at("/data").c_str(), r.at("/etc/upfw/keys").c_str());
         },
         unsigned_image, 254, {no_key}},
        {"a key named as openssl names it",
         [&](const TempRoot &r) {
             store(r, 0755);
             key(r, "release.pub", keys().pub, 0644);
         },
         by_release, 0, {}},
        {"the same store and an unsigned image",
         [&](const TempRoot &r) {
             store(r, 0755);
             key(r, "release.pub", keys().pub, 0644);
         },
         unsigned_image, 254, {"Error: the image carries no signature\n"}},
        {"only a key in upper case",
         [&](const TempRoot &r) {
             store(r, 0755);
             key(r, "RELEASE.PEM", keys().pub, 0644);
         },
         unsigned_image, 254, {"Warning: " + keys_dir + "/RELEASE.PEM is not a *.pem or *.pub file; not read\n", no_key}},
        {"only a hidden key",
         [&](const TempRoot &r) {
             store(r, 0755);
             key(r, ".release.pem", keys().pub, 0644);
         },
         unsigned_image, 254, {"Warning: " + keys_dir + "/.release.pem is not a *.pem or *.pub file; not read\n", no_key}},
        {"a key store others can write",
         [&](const TempRoot &r) {
             store(r, 0777);
             key(r, "attacker.pem", keys().other_pub, 0644);
         },
         by_other, 254, {"Error: " + keys_dir + ": writable by group or others (mode 0777); no key in it is trusted\n"}},
        {"a key store whose directory others can write",
         [&](const TempRoot &r) {
             store(r, 0755);
             key(r, "release.pem", keys().pub, 0644);
             ::chmod(r.at("/etc/upfw").c_str(), 0777);
         },
         by_release, 254,
         {"Error: on the way to the trusted keys in " + keys_dir +
          ", /etc/upfw is writable by group or others (mode 0777); no key is trusted\n"}},
        {"no key store, in a directory others can write (who may have taken it away)",
         [&](const TempRoot &r) {
             ::mkdir(r.at("/etc").c_str(), 0755);
             ::mkdir(r.at("/etc/upfw").c_str(), 0777);
             ::chmod(r.at("/etc/upfw").c_str(), 0777);
         },
         unsigned_image, 254,
         {"Error: on the way to the trusted keys in " + keys_dir +
          ", /etc/upfw is writable by group or others (mode 0777); no key is trusted\n"}},
        {"a key others can write, beside a good one",
         [&](const TempRoot &r) {
             store(r, 0755);
             key(r, "attacker.pem", keys().other_pub, 0666);
             key(r, "release.pem", keys().pub, 0644);
         },
         by_other, 254,
         {"Warning: " + keys_dir + "/attacker.pem: writable by group or others (mode 0666); not trusted\n",
          "Error: the image is signed by an unknown key"}},
        {"a link to a key others can write",
         [&](const TempRoot &r) {
             store(r, 0755);
             write_file(r.at("/attacker.pem"), read_file(keys().other_pub));
             ::chmod(r.at("/attacker.pem").c_str(), 0666);
             ::symlink(r.at("/attacker.pem").c_str(), r.at("/etc/upfw/keys/attacker.pem").c_str());
         },
         by_other, 254,
         {"Warning: " + keys_dir + "/attacker.pem: writable by group or others (mode 0666); not trusted\n",
          "Error: none of the keys in " + keys_dir + " is usable\n"}},
    };
    if (::geteuid() == 0) {
        cases.push_back({"a key owned by another user",
                         [&](const TempRoot &r) {
                             store(r, 0755);
                             key(r, "attacker.pem", keys().other_pub, 0644);
                             EXPECT_EQ(::chown(r.at("/etc/upfw/keys/attacker.pem").c_str(), 1000, 1000), 0);
                         },
                         by_other, 254,
                         {"Warning: " + keys_dir + "/attacker.pem: owned by user 1000, not by root; not trusted\n"}});
    }
    for (const auto &c : cases) {
        TempRoot r(board(false));
        c.lay_out(r);
        write_file(r.at("/dev/shm/updateFM.bin"), c.image);
        write_file(r.at("/sim/flash.log"), "");
        const Output o = run_update({"-u"});
        EXPECT_EQ(o.result, c.result) << c.what << "\n" << o.err;
        for (const std::string &line : c.err) EXPECT_NE(o.err.find(line), std::string::npos) << c.what << "\n" << o.err;
        if (c.result != 0) {
            EXPECT_EQ(read_file(r.at("/sim/flash.log")), "") << c.what;
        }
    }
}

// On a device with keys an image is authenticated before the compatibility rules, which would
// otherwise leave their marker file behind for an image that is then refused.
TEST_F(Signing, AnImageThatFailsAuthenticationChangesNothing) {
    for (const char *job : {"-u", "-a"}) {
        upfw::sim::Options opt = board();
        opt.versions = {{"fs1", v(72, 7, 1, 12)}, {"fs2", v(72, 7, 1, 12)}};
        TempRoot r(opt);
        auto e = release();
        e[2].version = v(72, 8, 1, 12);  // series 8 over series 7: the rules would leave the marker
        write_file(r.at("/dev/shm/updateFM.bin"), make_image(e));
        const Output o = run_update({job});
        EXPECT_NE(o.result, 0) << job;
        EXPECT_NE(o.err.find("Error: the image carries no signature"), std::string::npos) << job << "\n" << o.err;
        struct stat st;
        EXPECT_NE(::stat(r.at("/mnt/nand/updb.cfg").c_str(), &st), 0) << job << ": the marker file was made";
        // Signed, but with a component changed after signing: refused too, and still no marker.
        std::string changed = signed_image(r.at("/dev/shm/updateFM.bin"), keys().priv, e);
        changed[get_le32(changed, 80 * 2) + 5] ^= 0x10;
        write_file(r.at("/dev/shm/updateFM.bin"), changed);
        EXPECT_NE(run_update({job}).result, 0) << job;
        EXPECT_NE(::stat(r.at("/mnt/nand/updb.cfg").c_str(), &st), 0) << job << ": the marker file was made";
        // Signed, the same image passes the rules, which make the marker.
        signed_image(r.at("/dev/shm/updateFM.bin"), keys().priv, e);
        EXPECT_EQ(run_update({job}).result, 0) << job;
        EXPECT_EQ(::stat(r.at("/mnt/nand/updb.cfg").c_str(), &st), 0) << job;
    }
}

// Someone who rewrites the image while the update runs, keeping every CRC-32, is caught by the
// signed digest of the bytes written: the slot is neither recorded nor booted.
TEST_F(Signing, AChangeAfterTheCheckThatKeepsTheCrcIsNeverRecordedOrBooted) {
    TempRoot r(board());
    const std::string image = r.at("/dev/shm/updateFM.bin");
    std::string img = signed_image(image, keys().priv);
    change_keeping_crc(img, 1);
    write_file(r.at("/sim/changed.bin"), img);
    const std::string stub = read_file(r.at("/usr/sbin/flash_eraseall"));
    write_file(r.at("/usr/sbin/flash_eraseall"), "#!/bin/sh\n[ -e '" + r.at("/sim/changed") + "' ] || { cp '" +
                                                     r.at("/sim/changed.bin") + "' '" + image + "'; : > '" +
                                                     r.at("/sim/changed") + "'; }\n" + stub.substr(stub.find('\n') + 1));
    const Output o = run_update({"-u"});
    EXPECT_EQ(o.result, 256 - 8);
    EXPECT_NE(o.err.find("Error: the data written to /dev/mtd5 differ from the signed image"), std::string::npos)
        << o.err;
    EXPECT_TRUE(upfw::test::parse_record(upfw::test::boot_env(r.path()).get("ker2")).incomplete);
    EXPECT_NE(upfw::test::boot_env(r.path()).get("bootargs").find("=fs1"), std::string::npos);
}

// A block given up half-way through the root filesystem: the pages already written there go
// again into the next good block, and the digest of what was written is taken back with the
// CRC-32 to where the block began, so that the slot written whole is recorded and booted.
TEST_F(Signing, ABlockGivenUpMidWriteStillMatchesTheSignedDigest) {
    TempRoot r(board());
    // The third page of fs2's first block reads back wrong; the two before it read back right.
    upfw::test::append_file(r.at("/dev/mtd7.mtd"), "read_flip=" + std::to_string(2 * 2048 + 5) + "\n");
    const auto e = release();
    signed_image(r.at("/dev/shm/updateFM.bin"), keys().priv, e);
    const Output o = run_update({"-u"});
    ASSERT_EQ(o.result, 0) << o.err;
    EXPECT_NE(read_file(r.at("/dev/mtd7.mtd")).find("bad=0"), std::string::npos) << "the block was not given up";
    EXPECT_EQ(read_file(r.at("/dev/mtd7")).substr(0x20000, e[2].data.size()), e[2].data);
    const auto fs2 = upfw::test::parse_record(upfw::test::boot_env(r.path()).get("fs2"));
    EXPECT_FALSE(fs2.incomplete);
    EXPECT_EQ(fs2.ver, e[2].version);
    EXPECT_EQ(fs2.size, e[2].data.size());
    EXPECT_NE(upfw::test::boot_env(r.path()).get("bootargs").find("ubi.mtd=fs2"), std::string::npos);
}

// A logo rewritten in the image file while the update runs, its CRC-32 kept, is held to its
// signed digest in memory before the logo partition is erased: it never reaches it.
TEST_F(Signing, ASingleCopyChangedAfterTheCheckNeverReachesTheFlash) {
    TempRoot r(board());
    const std::string image = r.at("/dev/shm/updateFM.bin");
    auto e = release();
    e[5] = {"jpg", "JPG" + std::string(20000, 'j'), v(72, 0, 0, 2)};
    std::string forged = signed_image(image, keys().priv, e);
    change_keeping_crc(forged, 5);
    const std::string logo = read_file(r.at("/dev/mtd3"));
    write_file(r.at("/sim/flash.log"), "");
    const Output o = upfw::test::update_changed_while_held(r, [&] {
        const int fd = ::open(image.c_str(), O_WRONLY);
        EXPECT_EQ(::pwrite(fd, forged.data(), forged.size(), 0), static_cast<ssize_t>(forged.size()));
        ::close(fd);
    });
    EXPECT_EQ(o.result, 255);
    EXPECT_NE(o.err.find("Error: the component for /dev/mtd3 read from the image differs from the signed image"),
              std::string::npos)
        << o.err;
    EXPECT_TRUE(read_file(r.at("/dev/mtd3")) == logo) << "the logo partition changed";
    EXPECT_EQ(read_file(r.at("/sim/flash.log")).find("/dev/mtd3 "), std::string::npos);
}

// Programs that call the writers themselves get the same check, before anything is erased.
TEST_F(Signing, TheExportedWritersTakeOnlyASignedImageOnATrustingDevice) {
    TempRoot r(board());
    ASSERT_EQ(env_init(), 0);
    const std::string image = r.at("/dev/shm/updateFM.bin");
    write_file(image, make_image(release()));
    update_part req = {};
    std::snprintf(req.dev, sizeof req.dev, "/dev/mtd5");
    std::snprintf(req.name, sizeof req.name, "ker2");
    req.offset = get_le32(read_file(image), 80);
    req.size = get_le32(read_file(image), 84);
    req.pad = 1;
    const Flash before = flash_of(r);
    Output o = upfw::test::capture([&] { return nand_flash_write_file(image.c_str(), &req); });
    EXPECT_EQ(o.result, -1);
    EXPECT_NE(o.err.find("Error: the image carries no signature"), std::string::npos) << o.err;
    EXPECT_TRUE(same(before, flash_of(r))) << "nothing erased, no record marked";
    signed_image(image, keys().priv);
    o = upfw::test::capture([&] { return nand_flash_write_file(image.c_str(), &req); });
    EXPECT_EQ(o.result, 0) << o.err;
    EXPECT_TRUE(flash_of(r).ker2.compare(0, release()[1].data.size(), release()[1].data) == 0);
    env_deinit();
}

// On a device without keys a signed image installs as the same image unsigned does: the same
// output, the same flash.
TEST_F(Signing, ADeviceWithoutKeysTreatsASignedImageAsBefore) {
    TempDir d;
    const std::string signed_bytes = signed_image(d.at("/img"), keys().priv);
    Output outputs[2];
    Flash flashes[2];
    for (int i = 0; i < 2; ++i) {
        TempRoot r(board(false));
        write_file(r.at("/dev/shm/updateFM.bin"), i == 0 ? make_image(release()) : signed_bytes);
        outputs[i] = run_update({"-u"});
        for (size_t at; (at = outputs[i].out.find(r.path())) != std::string::npos;) outputs[i].out.erase(at, r.path().size());
        flashes[i] = flash_of(r);
    }
    EXPECT_EQ(outputs[0].result, 0) << outputs[0].err;
    EXPECT_EQ(outputs[1].result, 0) << outputs[1].err;
    EXPECT_EQ(outputs[0].out, outputs[1].out);
    EXPECT_TRUE(same(flashes[0], flashes[1]));
}

// A build that cannot check signatures refuses every image on a device that trusts keys.
TEST(SigningUnavailable, ADeviceWithKeysRefusesEveryImage) {
    if (upfw::crypto::available()) GTEST_SKIP() << "built with signatures";
    TempRoot r(board(false));
    ::mkdir(r.at("/etc").c_str(), 0755);
    ::mkdir(r.at("/etc/upfw").c_str(), 0755);
    ::mkdir(r.at("/etc/upfw/keys").c_str(), 0755);
    write_file(r.at("/etc/upfw/keys/release.pem"), "-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n");
    write_file(r.at("/dev/shm/updateFM.bin"), make_image(release()));
    const Output o = run_update({"-u"});
    EXPECT_EQ(o.result, 256 - 2);
    EXPECT_NE(o.err.find("Error: this build has no image signatures (built without libsodium), and /etc/upfw/keys holds "
                         "trusted keys"),
              std::string::npos)
        << o.err;
}

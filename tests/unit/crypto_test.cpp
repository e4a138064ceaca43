// The cryptography's own interface: SHA-256 with its copied states, Ed25519 keys read from the
// files the openssl command writes (and from every near miss of them), and signatures that agree
// with openssl's.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "image/crypto.h"
#include "image/keyfile.h"
#include "keys.h"

using upfw::crypto::Key;
using upfw::crypto::Sha256;
using upfw::test::hex_of;
using upfw::test::keys;
using upfw::test::read_file;
using upfw::test::sh;
using upfw::test::TempDir;
using upfw::test::write_file;

namespace {

std::string digest_hex(Sha256 &sha) {
    unsigned char out[32];
    if (!sha.final(out)) return "failed";
    return hex_of(std::string(reinterpret_cast<const char *>(out), sizeof out));
}

const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(const std::string &bytes) {
    const char *digits = kDigits;
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        unsigned w = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) w |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) w |= static_cast<unsigned char>(bytes[i + 2]);
        out += digits[(w >> 18) & 63];
        out += digits[(w >> 12) & 63];
        out += i + 1 < bytes.size() ? digits[(w >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? digits[w & 63] : '=';
    }
    return out;
}

// A PEM block as openssl writes one: lines of 64 characters.
std::string pem(const std::string &label, const std::string &der) {
    std::string body = base64(der), out = "-----BEGIN " + label + "-----\n";
    for (size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\n";
    return out + "-----END " + label + "-----\n";
}

std::string replaced(std::string s, const std::string &from, const std::string &to) {
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
    return s;
}

std::string der_of(const TempDir &d, const std::string &command) {
    sh(command + " -outform DER -out '" + d.at("/der") + "'");
    return read_file(d.at("/der"));
}

}  // namespace

TEST(Sha256, DigestsAndCopiedStatesGoOnEachFromWhereTheyWere) {
    const std::string abc_sha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    Sha256 whole;
    whole.update("abc", 3);
    EXPECT_EQ(digest_hex(whole), abc_sha);
    EXPECT_EQ(digest_hex(whole), "failed") << "a finished digest is not finished again";

    Sha256 a;
    a.update("a", 1);
    Sha256 copy(a);
    Sha256 assigned;
    assigned.update("unrelated", 9);
    assigned = a;
    a.update("bc", 2);
    copy.update("b", 1);
    copy.update("c", 1);
    assigned.update("bc", 2);
    EXPECT_EQ(digest_hex(a), abc_sha);
    EXPECT_EQ(digest_hex(copy), abc_sha);
    EXPECT_EQ(digest_hex(assigned), abc_sha);
    Sha256 empty;
    EXPECT_EQ(digest_hex(empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Base64, DecodesStrictlyWithinItsBuffer) {
    const struct {
        std::string text;
        size_t cap;
        bool ok;
        const char *bytes;
    } cases[] = {
        {"", 8, true, ""},
        {"Zg==", 8, true, "f"},
        {"Zm8=", 8, true, "fo"},
        {"Zm9v", 8, true, "foo"},
        {"Zm9vYmFy", 8, true, "foobar"},
        {" Zm\r\n9v\tYm\n Fy \n", 8, true, "foobar"},
        {"+/+/", 8, true, "\xfb\xff\xbf"},
        {"Zm9vYmFy", 6, true, "foobar"},
        {"Zm9vYmFy", 5, false, ""},   // one byte too many for the buffer
        {"Zm9vYg", 8, false, ""},     // the last group cut short
        {"Zg=", 8, false, ""},        // padding cut short
        {"Z===", 8, false, ""},       // padding in a group's second place
        {"Zg==Zg==", 8, false, ""},   // characters after the padding
        {"Zg===", 8, false, ""},      // padding past the group
        {"Zh==", 8, false, ""},       // bits after the last byte that are not zero
        {"Zm9=", 8, false, ""},       // likewise with one '='
        {"Zm9-", 8, false, ""},       // a character of the URL alphabet
        {"Zm9v\x80", 8, false, ""},   // a byte outside ASCII
        {std::string("Zm\0v", 4), 8, false, ""},  // a NUL inside
    };
    for (const auto &c : cases) {
        unsigned char out[16];
        size_t len = 99;
        const bool ok = upfw::crypto::keyfile::decode_base64(c.text.data(), c.text.size(), out, c.cap, &len);
        EXPECT_EQ(ok, c.ok) << c.text;
        if (ok) {
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(out), len), c.bytes) << c.text;
        }
    }
}

class KeyFiles : public upfw::test::WithKeys {};

// Every form of a key that openssl writes or reads alike is the same key: the same fingerprint
// (openssl's), and a private one signs as openssl signs, byte for byte.
TEST_F(KeyFiles, TheFormsOfAKeyThatOpensslWritesAreOneKey) {
    TempDir d;
    const std::string pub = read_file(keys().pub), priv = read_file(keys().priv);
    const std::string fingerprint = keys().fingerprint(keys().pub);
    const struct {
        const char *what;
        std::string text;
        Key::Kind kind;
        bool is_private;
    } cases[] = {
        {"a public key", pub, Key::kPublic, false},
        {"a public key where either serves", pub, Key::kEither, false},
        {"a private key", priv, Key::kPrivate, true},
        {"a private key where either serves", priv, Key::kEither, true},
        {"lines ended by CR LF", replaced(pub, "\n", "\r\n"), Key::kPublic, false},
        {"text before and after the block", "Ed25519 release key\n\n" + priv + "made 2024\n", Key::kPrivate, true},
        {"the body broken elsewhere", replaced(pub, "MCow", "MC\n  ow\t"), Key::kPublic, false},
        {"spaces after the boundary lines", replaced(replaced(pub, "KEY-----\n", "KEY----- \n"), "KEY-----\n", "KEY-----\t\n"),
         Key::kPublic, false},
        {"no line break after the END line", pub.substr(0, pub.size() - 1), Key::kPublic, false},
        {"a blank line after the BEGIN line", replaced(pub, "KEY-----\n", "KEY-----\n\n"), Key::kPublic, false},
    };
    write_file(d.at("/message"), "the statement of a signed image");
    sh("openssl pkeyutl -sign -inkey '" + keys().priv + "' -rawin -in '" + d.at("/message") + "' -out '" + d.at("/sig") + "'");
    const std::string openssl_signature = read_file(d.at("/sig"));
    ASSERT_EQ(openssl_signature.size(), 64u);
    const std::string message = read_file(d.at("/message"));
    const auto *m = reinterpret_cast<const unsigned char *>(message.data());
    for (const auto &c : cases) {
        write_file(d.at("/key.pem"), c.text);
        std::string why;
        const Key k = Key::load(d.at("/key.pem"), c.kind, &why);
        ASSERT_TRUE(k.valid()) << c.what << ": " << why;
        EXPECT_EQ(k.is_private(), c.is_private) << c.what;
        EXPECT_EQ(hex_of(std::string(reinterpret_cast<const char *>(k.fingerprint()), 32)), fingerprint) << c.what;
        unsigned char signature[64];
        std::memcpy(signature, openssl_signature.data(), sizeof signature);
        EXPECT_TRUE(k.verify(m, message.size(), signature)) << c.what;
        signature[10] ^= 1;
        EXPECT_FALSE(k.verify(m, message.size(), signature)) << c.what;
        EXPECT_FALSE(k.verify(m, message.size() - 1, signature)) << c.what;
        if (c.is_private) {
            ASSERT_TRUE(k.sign(m, message.size(), signature, &why)) << c.what << ": " << why;
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(signature), 64), openssl_signature) << c.what;
        } else {
            EXPECT_FALSE(k.sign(m, message.size(), signature, &why)) << c.what;
            EXPECT_EQ(why, "a public key cannot sign");
        }
    }
    // A copy keeps the key when the first goes.
    write_file(d.at("/key.pem"), priv);
    std::string why;
    Key copy;
    {
        const Key first = Key::load(d.at("/key.pem"), Key::kPrivate, &why);
        copy = first;
    }
    unsigned char signature[64];
    ASSERT_TRUE(copy.sign(m, message.size(), signature, &why)) << why;
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(signature), 64), openssl_signature);
}

// Anything but the two fixed Ed25519 forms, in the one kind asked for, is no key, with the
// reason the messages give.
TEST_F(KeyFiles, EverythingElseIsNoKeyOfThatKind) {
    TempDir d;
    const std::string pub = read_file(keys().pub), priv = read_file(keys().priv);
    const std::string pub_der = der_of(d, "openssl pkey -pubin -in '" + keys().pub + "'");
    const std::string priv_der = der_of(d, "openssl pkey -in '" + keys().priv + "'");
    ASSERT_EQ(pub_der.size(), upfw::crypto::keyfile::kPublicDerSize);
    ASSERT_EQ(priv_der.size(), upfw::crypto::keyfile::kPrivateDerSize);
    sh("openssl genpkey -algorithm ed448 -out '" + d.at("/ed448.pem") + "'");
    sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '" + d.at("/ec.pem") + "'");
    sh("openssl req -x509 -new -key '" + keys().priv + "' -subj /CN=release -days 1 -out '" + d.at("/cert.pem") + "'");
    sh("openssl pkey -in '" + d.at("/ec.pem") + "' -pubout -out '" + d.at("/ec.pub") + "'");
    // OneAsymmetricKey version 2: the same seed, with the public key beside it.
    std::string v2 = std::string("\x30\x51\x02\x01\x01", 5) + priv_der.substr(5) + std::string("\x81\x21\x00", 3) +
                     pub_der.substr(12);
    // The digit before the padding one up: a bit set among the two the padding drops.
    std::string bad_bits = pub;
    char &last = bad_bits[bad_bits.find('=') - 1];
    last = kDigits[std::strchr(kDigits, last) - kDigits + 1];
    const std::string no_key_pub = "not an Ed25519 public key in PEM form", no_key_priv = "not an Ed25519 private key in PEM form",
                      no_key = "not an Ed25519 key in PEM form";
    const struct {
        const char *what;
        std::string text;
        Key::Kind kind;
        std::string why;
    } cases[] = {
        {"a private key where a public one is wanted", priv, Key::kPublic, no_key_pub},
        {"a public key where a private one is wanted", pub, Key::kPrivate, no_key_priv},
        {"an Ed448 private key", read_file(d.at("/ed448.pem")), Key::kEither, no_key},
        {"an EC private key", read_file(d.at("/ec.pem")), Key::kPrivate, no_key_priv},
        {"an EC public key", read_file(d.at("/ec.pub")), Key::kPublic, no_key_pub},
        {"a certificate of the Ed25519 key", read_file(d.at("/cert.pem")), Key::kEither, no_key},
        {"PKCS#8 version 2", pem("PRIVATE KEY", v2), Key::kPrivate, no_key_priv},
        {"a byte after the public key", pem("PUBLIC KEY", pub_der + '\0'), Key::kPublic, no_key_pub},
        {"a byte after the seed", pem("PRIVATE KEY", priv_der + '\0'), Key::kPrivate, no_key_priv},
        {"the public key a byte short", pem("PUBLIC KEY", pub_der.substr(0, 43)), Key::kPublic, no_key_pub},
        {"another OID", pem("PUBLIC KEY", replaced(pub_der, "\x2b\x65\x70", "\x2b\x65\x6e")), Key::kPublic, no_key_pub},
        {"a private DER labelled public", pem("PUBLIC KEY", priv_der), Key::kPublic, no_key_pub},
        {"a public DER labelled private", pem("PRIVATE KEY", pub_der), Key::kEither, no_key},
        {"an END line of the other kind", replaced(pub, "END PUBLIC", "END PRIVATE"), Key::kEither, no_key},
        {"no END line", pub.substr(0, pub.find("-----END")), Key::kPublic, no_key_pub},
        {"the BEGIN line alone", "-----BEGIN PUBLIC KEY-----", Key::kPublic, no_key_pub},
        {"an empty block", "-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n", Key::kPublic, no_key_pub},
        {"a header line", replaced(priv, "KEY-----\nMC", "KEY-----\nComment: x\n\nMC"), Key::kPrivate, no_key_priv},
        {"a character outside base64", replaced(pub, "MCow", "MC*w"), Key::kPublic, no_key_pub},
        {"a blank line before the END line", replaced(pub, "\n-----END", "\n\n-----END"), Key::kPublic, no_key_pub},
        {"a blank line inside the body", replaced(priv, "KEY-----\nMC", "KEY-----\nMC\n \r\n"), Key::kPrivate, no_key_priv},
        {"bits after the last byte", bad_bits, Key::kPublic, no_key_pub},
        {"the BEGIN line indented", " " + pub, Key::kPublic, no_key_pub},
        {"a lower-case label", replaced(pub, "PUBLIC KEY", "public key"), Key::kPublic, no_key_pub},
        {"an RSA-style label", replaced(priv, "PRIVATE KEY", "RSA PRIVATE KEY"), Key::kPrivate, no_key_priv},
        {"no text at all", "", Key::kEither, no_key},
        // The reader's own checks before any of the above, with their own reasons.
        {"two keys", pub + pub, Key::kPublic, "holds more than one PEM object; one key a file"},
        {"an encrypted key", "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n",
         Key::kPrivate, "an encrypted key; decrypt it (openssl pkey -in KEY -out PLAIN) or sign with --signer"},
        {"more than 64 KiB", std::string(64 * 1024 - 10, '#') + "\n" + pub, Key::kPublic, "too large for a key file"},
    };
    for (const auto &c : cases) {
        write_file(d.at("/key.pem"), c.text);
        std::string why;
        const Key k = Key::load(d.at("/key.pem"), c.kind, &why);
        EXPECT_FALSE(k.valid()) << c.what;
        EXPECT_EQ(why, c.why) << c.what;
    }
}

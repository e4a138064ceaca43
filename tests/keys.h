// Ed25519 key pairs for the tests of signed images, made with the openssl command as a build
// engineer makes them.
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "fixture.h"
#include "image/crypto.h"

namespace upfw::test {

inline int sh(const std::string &command) { return std::system(command.c_str()); }

inline std::string hex_of(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Two key pairs, release and other, shared by every test of a program.
struct Keys {
    TempDir dir;
    std::string priv, pub, other_priv, other_pub;
    Keys() {
        priv = dir.at("/release.pem");
        pub = dir.at("/release.pub");
        other_priv = dir.at("/other.pem");
        other_pub = dir.at("/other.pub");
        for (const auto &k : {std::make_pair(priv, pub), std::make_pair(other_priv, other_pub)})
            sh("openssl genpkey -algorithm ed25519 -out '" + k.first + "' && openssl pkey -in '" + k.first +
               "' -pubout -out '" + k.second + "'");
    }
    // SHA-256 of the public key's DER form, as openssl computes it.
    std::string fingerprint(const std::string &public_key) const {
        const std::string out = dir.at("/fp");
        sh("openssl pkey -pubin -in '" + public_key + "' -outform DER | openssl dgst -sha256 -r > '" + out + "'");
        return read_file(out).substr(0, 64);
    }
};

inline const Keys &keys() {
    static const Keys k;
    return k;
}

// Tests of signed images: skipped in a build without signatures, and they need openssl.
class WithKeys : public ::testing::Test {
protected:
    void SetUp() override {
        if (!upfw::crypto::available()) GTEST_SKIP() << "built without signatures";
        ASSERT_EQ(keys().fingerprint(keys().pub).size(), 64u) << "openssl is needed to make the test keys";
    }
};

}  // namespace upfw::test

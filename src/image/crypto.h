// The cryptography the signature block needs, from libsodium: SHA-256 and Ed25519 keys. A build
// without libsodium has the same interface, and every operation fails with kUnavailable as its
// reason.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace upfw::crypto {

// Whether this build can hash, sign and verify.
bool available();
extern const char *const kUnavailable;

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &other);  // the state so far, to go on from it later
    Sha256 &operator=(const Sha256 &other);
    void update(const void *bytes, size_t n);
    // The digest of everything given; false when hashing failed at any point.
    bool final(unsigned char (&out)[32]);

private:
    void *ctx_ = nullptr;
    bool ok_ = false;
};

namespace keyfile {
struct Parsed;
}

// An Ed25519 key read from a PEM file. The device reads public keys only; private keys and
// signing are the build host's, defined in the host library (crypto_*_sign.cpp), so that no
// device program carries them.
class Key {
public:
    enum Kind { kPublic, kPrivate, kEither };
    // Reads the public key at path. An invalid key, with why set (a phrase that follows the
    // file's name: "not an Ed25519 public key in PEM form"), for a file that is not a regular
    // file, cannot be read, is encrypted, holds more than one PEM object or no Ed25519 public
    // key. No passphrase is ever asked for. shown: the file's name as messages show it (default
    // path). kept: the file (a link's target) must also be kept as a trusted key is
    // (platform::kept_safely), judged on the descriptor read.
    static Key load_public(const std::string &path, std::string *why, const std::string *shown = nullptr,
                           bool kept = false);
    // Host library: reads the key at path as load_public does, but of the kind asked for: a
    // public key (kPublic), a private key (kPrivate), or either (kEither; a private key then
    // serves through its public half).
    static Key load(const std::string &path, Kind kind, std::string *why, const std::string *shown = nullptr);

    bool valid() const { return material_ != nullptr; }
    bool is_private() const { return private_; }
    // SHA-256 of the public key's DER SubjectPublicKeyInfo.
    const unsigned char *fingerprint() const { return fingerprint_; }
    const std::string &file() const { return file_; }

    // Host library.
    bool sign(const unsigned char *message, size_t n, unsigned char (&signature)[64], std::string *why) const;
    bool verify(const unsigned char *message, size_t n, const unsigned char (&signature)[64]) const;

private:
    // The key's bytes, shared by the copies of a Key; a secret is wiped when the last goes.
    struct Material;
    // What both loaders share: the file opened, checked and its PEM block parsed as kind
    // allows. false with why set; a private key's seed in parsed is the caller's to wipe.
    static bool read(const std::string &path, Kind kind, bool kept, keyfile::Parsed *parsed, std::string *why);
    // A key of a public key, with libsodium's 64-byte secret key when secret is given (a copy
    // is kept, wiped with the key).
    static Key make(const unsigned char (&public_key)[32], const unsigned char (*secret)[64], const std::string &file);
    const unsigned char *secret() const;

    std::shared_ptr<const Material> material_;
    bool private_ = false;
    unsigned char fingerprint_[32] = {};
    std::string file_;
};

}  // namespace upfw::crypto

// The one PEM form of an Ed25519 key that key files hold, read without a general ASN.1 parser:
// the block's base64 body must decode to exactly the fixed DER that `openssl genpkey -algorithm
// ed25519` and `openssl pkey -pubout` write, and nothing else is a key.
#pragma once

#include <cstddef>

namespace upfw::crypto::keyfile {

// SubjectPublicKeyInfo of an Ed25519 public key: this prefix, then the 32-byte key.
constexpr unsigned char kPublicPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
constexpr size_t kPublicDerSize = sizeof kPublicPrefix + 32;
// PKCS#8 version 1 private key without attributes: this prefix, then the 32-byte seed.
constexpr unsigned char kPrivatePrefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                            0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr size_t kPrivateDerSize = sizeof kPrivatePrefix + 32;

enum Accept { kPublicOnly, kPrivateOnly, kPublicOrPrivate };

struct Parsed {
    bool is_private = false;
    // The public key, or the private key's seed.
    unsigned char key[32] = {};
};

// Reads the PEM block of text (n bytes, any content): text before the BEGIN line and after the
// END line is ignored, as one more line of a file; the block must be a PUBLIC KEY or PRIVATE KEY
// as accept allows, its END line must name the same, its body only base64 and white space.
// False, out holding no key bytes, for anything else. A seed is wiped from every buffer of the
// reader but out, which the caller wipes.
bool parse(const char *text, size_t n, Accept accept, Parsed *out);

// The SubjectPublicKeyInfo of a public key, as a key's fingerprint is taken over it.
void public_der(const unsigned char (&key)[32], unsigned char (&der)[kPublicDerSize]);

// Base64 (RFC 4648, '=' padding required) of n bytes of text, white space skipped, into at most
// cap bytes of out, their number in *len. False for any other character, for characters after
// the padding, for a last group cut short, for bits left over that are not zero, or for more
// than cap bytes.
bool decode_base64(const char *text, size_t n, unsigned char *out, size_t cap, size_t *len);

}  // namespace upfw::crypto::keyfile

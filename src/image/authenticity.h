// Authenticated images: the check of an image's signature block against the device's trusted
// keys (image/trust.h). Signing is the build host's (image/signing.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/crypto.h"
#include "image/signature.h"
#include "upfw/image.h"

namespace upfw::image {

// The device's check of an open image, with nothing said: whether the device trusts every
// image, or the image's signature, by a trusted key, covers the header h and every component
// (each read and hashed).
bool trusted_quietly(int fd, const upfw_header &h);

// The SHA-256 digests an image's signature vouches for, which what is written or extracted
// must match.
struct SignedDigests {
    bool checked = false;  // the image was authenticated: the digests below hold
    bool has[UPFW_ENTRY_COUNT] = {};
    unsigned char sha256[UPFW_ENTRY_COUNT][sig::kDigestSize] = {};
};

// Checks the block of the open image (of file_size bytes, with header h as read from it)
// against keys: it is there and well formed, one of keys has its fingerprint, its signature
// verifies with that key, and its header digest is h's. Components are not read: their
// digests go to digests, to be compared with the bytes as they are read. false with why set
// to one line saying what was wrong. signer: the key that signed, when it verified.
bool check_signature(int fd, uint64_t file_size, const upfw_header &h, const std::vector<crypto::Key> &keys,
                     SignedDigests *digests, std::string *why, const crypto::Key **signer = nullptr);

// The device's check of an open image before anything is written or extracted from it: with
// no key installed it passes with digests->checked false; otherwise check_signature against
// the trusted keys. false after one line on standard error.
bool authenticate(int fd, const upfw_header &h, SignedDigests *digests);

// Reads every component with data of the open image and compares its SHA-256 with the signed
// one. false with why set to component_differs' text (or a read failure).
bool components_match(int fd, const upfw_header &h, const SignedDigests &digests, std::string *why);

// The text for a component whose bytes differ from what was signed.
std::string component_differs(int index, const upfw_header &h);

// The digests a signature block carries: of a component's bytes (read as the verification
// reads them) and of the header. false when they cannot be read or hashed.
bool sha256_of_component(int fd, const upfw_entry &e, unsigned char (&out)[sig::kDigestSize]);
bool sha256_of_header(const upfw_header &h, unsigned char (&out)[sig::kDigestSize]);

}  // namespace upfw::image

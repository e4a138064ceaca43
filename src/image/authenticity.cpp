// The check of an image's signature block against the trusted keys, before anything of the
// image is written or extracted.
#include "image/authenticity.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "image/image.h"
#include "image/trust.h"
#include "util/outcome.h"

namespace upfw::image {

// Hashes exactly the bytes the entry's range [e.offset, e.offset + e.size) covers by passing a
// SHA-256 context into crc_of_range. It is false when that range cannot be read or the hash cannot
// be finished.
bool sha256_of_component(int fd, const upfw_entry &e, unsigned char (&out)[sig::kDigestSize]) {
    // Read as the verification reads it; its CRC-32 comes along unused.
    crypto::Sha256 sha;
    uint32_t crc = 0;
    return crc_of_range(fd, e.offset, e.size, &crc, &sha) && sha.final(out);
}

// The digest covers the whole upfw_header as it sits in memory, sizeof h bytes, so every field and
// any padding byte counts. check_signature compares this digest with the block's header_sha256.
bool sha256_of_header(const upfw_header &h, unsigned char (&out)[sig::kDigestSize]) {
    crypto::Sha256 sha;
    sha.update(&h, sizeof h);
    return sha.final(out);
}

// Runs the same chain as authenticate and then components_match, with nothing printed. The &&
// chain stops at the first failure, so any trust state other than kAnyImage and kSigned yields
// false without touching fd.
bool trusted_quietly(int fd, const upfw_header &h) {
    const Trust trust = load_trust(true);
    if (trust.state == Trust::kAnyImage) return true;
    struct stat st;
    SignedDigests digests;
    std::string why;
    // check_signature and components_match note a reason as they fail. Saving the reason here and
    // restoring it below leaves the noted reason as it was before this check.
    const util::Reason before = util::noted_reason();
    const bool trusted = trust.state == Trust::kSigned && ::fstat(fd, &st) == 0 &&
                         check_signature(fd, static_cast<uint64_t>(st.st_size), h, trust.keys, &digests, &why) &&
                         components_match(fd, h, digests, &why);
    util::restore_reason(before);
    return trusted;
}

bool check_signature(int fd, uint64_t file_size, const upfw_header &h, const std::vector<crypto::Key> &keys,
                     SignedDigests *digests, std::string *why, const crypto::Key **signer) {
    const sig::Location at = sig::locate(fd, file_size, h);
    if (at.found == sig::Found::not_signed) {
        *why = "the image carries no signature";
        util::note_reason(util::reason::kUnsigned, *why);
        return false;
    }
    if (at.found == sig::Found::damaged) {
        *why = "the image's signature block is damaged: " + at.why;
        util::note_reason(util::reason::kBadSignature, *why);
        return false;
    }
    const sig::Block &b = at.block;
    const crypto::Key *key = nullptr;
    // Every trusted key is compared with the block's fingerprint, and no break is taken, so with
    // duplicate fingerprints the last matching key in keys is the one used.
    for (const crypto::Key &k : keys)
        if (std::memcmp(k.fingerprint(), b.fingerprint, sig::kDigestSize) == 0) key = &k;
    if (!key) {
        *why = "the image is signed by an unknown key, fingerprint sha256:" + sig::hex(b.fingerprint, sig::kDigestSize);
        util::note_reason(util::reason::kUntrustedKey, *why);
        return false;
    }
    // The signature covers the statement rebuilt from the block, not the image bytes. The header
    // and component digests carried in the block are what tie that signature to this image.
    const std::vector<unsigned char> statement = sig::statement(b);
    if (!key->verify(statement.data(), statement.size(), b.signature)) {
        *why = "the image's signature is bad: it does not verify with the key " + key->file();
        util::note_reason(util::reason::kBadSignature, *why);
        return false;
    }
    // Unlike the other failures, a header that cannot be hashed notes no reason, so whatever
    // reason was noted before stays.
    unsigned char header[sig::kDigestSize];
    if (!sha256_of_header(h, header)) {
        *why = "the image header cannot be hashed";
        return false;
    }
    if (std::memcmp(header, b.header_sha256, sizeof header) != 0) {
        *why = "the image header's digest differs from the signed one";
        util::note_reason(util::reason::kBadSignature, *why);
        return false;
    }
    *digests = SignedDigests();
    for (const sig::ComponentDigest &c : b.components) {
        digests->has[c.index] = true;
        std::memcpy(digests->sha256[c.index], c.sha256, sig::kDigestSize);
    }
    digests->checked = true;
    if (signer) *signer = key;
    return true;
}

// Clearing digests first means a kAnyImage pass and every failure leave checked false.
bool authenticate(int fd, const upfw_header &h, SignedDigests *digests) {
    *digests = SignedDigests();
    const Trust trust = load_trust();
    if (trust.state == Trust::kAnyImage) return true;
    // why starts as the trust state's own explanation, and that is what gets printed when the
    // state is neither kAnyImage nor kSigned.
    std::string why = trust.why;
    struct stat st;
    bool ok = false;
    if (trust.state == Trust::kSigned) {
        if (::fstat(fd, &st) != 0)
            why = std::string("cannot stat the image: ") + std::strerror(errno);
        else
            ok = check_signature(fd, static_cast<uint64_t>(st.st_size), h, trust.keys, digests, &why);
    }
    if (!ok) {
        if (trust.state != Trust::kSigned) util::note_reason(util::reason::kNoTrustedKey, why);
        else util::note_reason(util::reason::kImageUnreadable, why);  // unless check_signature told why
        // Flushing stdout first keeps earlier buffered output ahead of this error line when both
        // streams go to the same place.
        std::fflush(stdout);
        std::fprintf(stderr, "Error: %s\n", why.c_str());
    }
    return ok;
}

bool components_match(int fd, const upfw_header &h, const SignedDigests &digests, std::string *why) {
    // Only the entries sig::signed_entries returns are read, each in full. The first that cannot
    // be read or does not match ends the loop, and a read failure notes no reason.
    for (uint32_t i : sig::signed_entries(h)) {
        unsigned char digest[sig::kDigestSize];
        if (!sha256_of_component(fd, h.entries[i], digest)) {
            *why = "component " + std::to_string(i) + " (" + entry_name(h.entries[i]) + ") cannot be read";
            return false;
        }
        if (std::memcmp(digest, digests.sha256[i], sizeof digest) != 0) {
            *why = component_differs(static_cast<int>(i), h);
            util::note_reason(util::reason::kBadSignature, *why);
            return false;
        }
    }
    return true;
}

// snprintf truncates a message longer than 128 bytes to fit buf. An entry with an empty name is
// shown as "no name".
std::string component_differs(int index, const upfw_header &h) {
    char buf[128];
    const std::string name = entry_name(h.entries[index]);
    std::snprintf(buf, sizeof buf, "component %d (%s) differs from the signed image: its digest does not match", index,
                  name.empty() ? "no name" : name.c_str());
    return buf;
}

}  // namespace upfw::image

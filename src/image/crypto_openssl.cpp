// SHA-256 and Ed25519 through OpenSSL's libcrypto (EVP interfaces only).
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "image/crypto.h"
#include "platform/fd.h"
#include "platform/kept.h"

namespace upfw::crypto {

const char *const kUnavailable = "this build has no image signatures (built without OpenSSL)";

// This backend can hash and verify, so available returns true. kUnavailable is defined for the
// shared interface, but no function here sets it.
bool available() { return true; }

namespace {

EVP_MD_CTX *ctx_of(void *p) { return static_cast<EVP_MD_CTX *>(p); }

// The last error libcrypto queued, and the queue emptied.
std::string openssl_error() {
    // ERR_peek_last_error reads the newest queued error without removing it. The queue is then
    // cleared so no stale error reaches a later message, and buf keeps "unknown error" when the
    // queue was empty.
    unsigned long e = ERR_peek_last_error();
    char buf[256] = "unknown error";
    if (e) ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

// Never a prompt on the terminal: an encrypted key is refused with its own reason.
int no_passphrase(char *, int, int, void *) { return -1; }

// A key file is small; anything past 64 KiB is no key of ours.
constexpr size_t kMaxKeyFile = 64 * 1024;

}  // namespace

// ok_ records whether the context exists and was initialised. Every later step checks it, so any
// single failure makes final return false.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_of(ctx_), EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_of(ctx_)); }

// The copy gets its own context cloned from other's state, so both can continue independently.
// Copying a failed hash gives a failed one.
Sha256::Sha256(const Sha256 &other) : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ && other.ok_ && EVP_MD_CTX_copy_ex(ctx_of(ctx_), ctx_of(other.ctx_)) == 1;
}

// Assignment reuses this object's context and copies other's state into it, and a self-assignment
// changes nothing.
Sha256 &Sha256::operator=(const Sha256 &other) {
    if (this != &other) ok_ = ctx_ && other.ok_ && EVP_MD_CTX_copy_ex(ctx_of(ctx_), ctx_of(other.ctx_)) == 1;
    return *this;
}

void Sha256::update(const void *bytes, size_t n) {
    // An update with n == 0 is skipped and never touches the context.
    if (ok_ && n) ok_ = EVP_DigestUpdate(ctx_of(ctx_), bytes, n) == 1;
}

// The hash can be finished only once: ok_ is cleared after final whether it succeeded or not, so
// any later update or final fails.
bool Sha256::final(unsigned char (&out)[32]) {
    unsigned int n = 0;
    const bool done = ok_ && EVP_DigestFinal_ex(ctx_of(ctx_), out, &n) == 1 && n == sizeof out;
    ok_ = false;
    return done;
}

// Runs in this order: open without blocking, a regular-file check, the optional kept check, a
// bounded read, a PEM object count, a text check for encryption, a parse as kind allows, an
// Ed25519 check, then the fingerprint.
Key Key::load(const std::string &path, Kind kind, std::string *why, const std::string *shown, bool kept) {
    Key k;
    // Not blocking: a FIFO planted as a key must not stop the run; only a regular file is read.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st;
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
        *why = std::string("cannot open: ") + std::strerror(errno);
        return k;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = "not a regular file";
        return k;
    }
    if (kept && !platform::kept_safely(st, why)) return k;
    // Reading one byte more than the limit tells, in a single read, a file of exactly kMaxKeyFile
    // bytes (accepted) from a larger one (refused).
    std::string text(kMaxKeyFile + 1, '\0');
    const ssize_t n = platform::read_full(fd.get(), &text[0], text.size());
    if (n < 0) {
        *why = std::string("cannot read: ") + std::strerror(errno);
        return k;
    }
    if (static_cast<size_t>(n) > kMaxKeyFile) {
        *why = "too large for a key file";
        return k;
    }
    text.resize(static_cast<size_t>(n));
    size_t objects = 0;
    // A file with no BEGIN marker counts zero here and fails later, as not an Ed25519 key in PEM
    // form.
    for (size_t at = text.find("-----BEGIN "); at != std::string::npos; at = text.find("-----BEGIN ", at + 1)) ++objects;
    if (objects > 1) {
        *why = "holds more than one PEM object; one key a file";
        return k;
    }
    // Encrypted keys are recognised by their text, either the PKCS#8 ENCRYPTED label or the legacy
    // Proc-Type line, so they get their own reason instead of a parse failure.
    if (text.find("-----BEGIN ENCRYPTED") != std::string::npos || text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos) {
        *why = "an encrypted key; decrypt it (openssl pkey -in KEY -out PLAIN) or sign with --signer";
        return k;
    }
    EVP_PKEY *pkey = nullptr;
    bool is_private = false;
    // A public key is tried first unless only a private key is wanted. A private key is tried only
    // if that found nothing and kind allows it, and each attempt reads from a fresh BIO over the
    // same text.
    if (kind != kPrivate) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(n)), BIO_free);
        if (bio) pkey = PEM_read_bio_PUBKEY(bio.get(), nullptr, no_passphrase, nullptr);
    }
    if (!pkey && kind != kPublic) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(n)), BIO_free);
        if (bio) pkey = PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr);
        is_private = pkey != nullptr;
    }
    // Failed parse attempts leave errors queued. Clearing them keeps them out of later
    // openssl_error messages.
    ERR_clear_error();
    const char *wanted = kind == kPublic ? "an Ed25519 public key" : kind == kPrivate ? "an Ed25519 private key"
                                                                                       : "an Ed25519 key";
    if (!pkey || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(pkey);
        *why = std::string("not ") + wanted + " in PEM form";
        return k;
    }
    // From here on the shared_ptr owns pkey, so each early return below frees it. On success it
    // moves into k, and copies of the Key share it.
    std::shared_ptr<void> owned(pkey, [](void *p) { EVP_PKEY_free(static_cast<EVP_PKEY *>(p)); });
    unsigned char *der = nullptr;
    // The fingerprint is SHA-256 over the DER SubjectPublicKeyInfo from i2d_PUBKEY. A private key
    // and its public half give the same encoding, so the signer and the device compute the same
    // fingerprint.
    const int len = i2d_PUBKEY(pkey, &der);
    if (len <= 0) {
        *why = "cannot encode its public key: " + openssl_error();
        return k;
    }
    unsigned int md_len = 0;
    const bool hashed = EVP_Digest(der, static_cast<size_t>(len), k.fingerprint_, &md_len, EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    if (!hashed) {
        *why = "cannot hash its public key: " + openssl_error();
        return k;
    }
    // These fields are set only after every check has passed, so a failed load returns a Key with
    // nothing set.
    k.pkey_ = owned;
    k.private_ = is_private;
    k.file_ = shown ? *shown : path;
    return k;
}

// Ed25519 signs in one pass: EVP_DigestSign with no separate digest runs over the whole message,
// and len must come back as 64.
bool Key::sign(const unsigned char *message, size_t n, unsigned char (&signature)[64], std::string *why) const {
    if (!private_) {
        *why = "a public key cannot sign";
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t len = sizeof signature;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, static_cast<EVP_PKEY *>(pkey_.get())) != 1 ||
        EVP_DigestSign(ctx.get(), signature, &len, message, n) != 1 || len != sizeof signature) {
        *why = "signing failed: " + openssl_error();
        return false;
    }
    return true;
}

// A Key with nothing loaded never verifies. Any failure, including a context that cannot be
// allocated, counts as a bad signature, and the error queue is cleared either way.
bool Key::verify(const unsigned char *message, size_t n, const unsigned char (&signature)[64]) const {
    if (!pkey_) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    const bool good =
        ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, static_cast<EVP_PKEY *>(pkey_.get())) == 1 &&
        EVP_DigestVerify(ctx.get(), signature, sizeof signature, message, n) == 1;
    ERR_clear_error();
    return good;
}

}  // namespace upfw::crypto

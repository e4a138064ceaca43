// SHA-256, Ed25519 public keys and the check of a signature through libsodium; the key files
// are read by keyfile.cpp. Private keys and signing are the host library's (crypto_sodium_sign.cpp).
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>

#include "image/crypto.h"
#include "image/keyfile.h"
#include "platform/fd.h"
#include "platform/kept.h"

namespace upfw::crypto {

const char *const kUnavailable = "this build has no image signatures (built without libsodium)";

bool available() { return true; }

struct Key::Material {
    unsigned char public_key[crypto_sign_ed25519_PUBLICKEYBYTES] = {};
    // libsodium's secret key (the seed, then the public key); all zero for a public key.
    unsigned char secret_key[crypto_sign_ed25519_SECRETKEYBYTES] = {};
    ~Material() { sodium_memzero(secret_key, sizeof secret_key); }
};

namespace {

// libsodium picks its implementations once; sodium_init is safe to call from any thread, and
// the static makes it one call. Nothing is hashed, signed or checked when it failed.
bool ready() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

crypto_hash_sha256_state *state_of(void *p) { return static_cast<crypto_hash_sha256_state *>(p); }

// A key file is small; anything past 64 KiB is no key of ours.
constexpr size_t kMaxKeyFile = 64 * 1024;

}  // namespace

Sha256::Sha256() : ctx_(new (std::nothrow) crypto_hash_sha256_state) {
    ok_ = ctx_ && ready() && crypto_hash_sha256_init(state_of(ctx_)) == 0;
}

Sha256::~Sha256() { delete state_of(ctx_); }

Sha256::Sha256(const Sha256 &other) : ctx_(new (std::nothrow) crypto_hash_sha256_state) {
    ok_ = ctx_ && other.ok_;
    if (ok_) *state_of(ctx_) = *state_of(other.ctx_);
}

Sha256 &Sha256::operator=(const Sha256 &other) {
    if (this == &other) return *this;
    ok_ = ctx_ && other.ok_;
    if (ok_) *state_of(ctx_) = *state_of(other.ctx_);
    return *this;
}

void Sha256::update(const void *bytes, size_t n) {
    if (ok_ && n) ok_ = crypto_hash_sha256_update(state_of(ctx_), static_cast<const unsigned char *>(bytes), n) == 0;
}

bool Sha256::final(unsigned char (&out)[32]) {
    static_assert(sizeof out == crypto_hash_sha256_BYTES, "a SHA-256 digest");
    const bool done = ok_ && crypto_hash_sha256_final(state_of(ctx_), out) == 0;
    ok_ = false;
    return done;
}

bool Key::read(const std::string &path, Kind kind, bool kept, keyfile::Parsed *parsed, std::string *why) {
    // Not blocking: a FIFO planted as a key must not stop the run; only a regular file is read.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st;
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
        *why = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = "not a regular file";
        return false;
    }
    if (kept && !platform::kept_safely(st, why)) return false;
    // The file's text holds a private key's seed in base64: it is wiped as the seed is.
    std::string buffer(kMaxKeyFile + 1, '\0');
    struct Wipe {
        std::string &s;
        ~Wipe() { sodium_memzero(&s[0], s.size()); }
    } wipe{buffer};
    const ssize_t n = platform::read_full(fd.get(), &buffer[0], buffer.size());
    if (n < 0) {
        *why = std::string("cannot read: ") + std::strerror(errno);
        return false;
    }
    if (static_cast<size_t>(n) > kMaxKeyFile) {
        *why = "too large for a key file";
        return false;
    }
    const std::string_view text(buffer.data(), static_cast<size_t>(n));
    size_t objects = 0;
    for (size_t at = text.find("-----BEGIN "); at != std::string_view::npos;
         at = text.find("-----BEGIN ", at + 1))
        ++objects;
    if (objects > 1) {
        *why = "holds more than one PEM object; one key a file";
        return false;
    }
    if (text.find("-----BEGIN ENCRYPTED") != std::string_view::npos ||
        text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos) {
        *why = "an encrypted key; decrypt it (openssl pkey -in KEY -out PLAIN) or sign with --signer";
        return false;
    }
    const keyfile::Accept accept = kind == kPublic    ? keyfile::kPublicOnly
                                   : kind == kPrivate ? keyfile::kPrivateOnly
                                                      : keyfile::kPublicOrPrivate;
    if (!keyfile::parse(text.data(), text.size(), accept, parsed)) {
        const char *wanted = kind == kPublic    ? "an Ed25519 public key"
                             : kind == kPrivate ? "an Ed25519 private key"
                                                : "an Ed25519 key";
        *why = std::string("not ") + wanted + " in PEM form";
        return false;
    }
    if (!ready()) {
        sodium_memzero(parsed->key, sizeof parsed->key);
        *why = "libsodium could not be started";
        return false;
    }
    return true;
}

Key Key::make(const unsigned char (&public_key)[32], const unsigned char (*secret)[64], const std::string &file) {
    static_assert(sizeof public_key == crypto_sign_ed25519_PUBLICKEYBYTES &&
                      sizeof *secret == crypto_sign_ed25519_SECRETKEYBYTES,
                  "libsodium's Ed25519 keys");
    Key k;
    auto material = std::make_shared<Material>();
    std::memcpy(material->public_key, public_key, sizeof material->public_key);
    if (secret) std::memcpy(material->secret_key, *secret, sizeof material->secret_key);
    unsigned char der[keyfile::kPublicDerSize];
    keyfile::public_der(material->public_key, der);
    crypto_hash_sha256(k.fingerprint_, der, sizeof der);
    k.material_ = material;
    k.private_ = secret != nullptr;
    k.file_ = file;
    return k;
}

const unsigned char *Key::secret() const { return material_ ? material_->secret_key : nullptr; }

Key Key::load_public(const std::string &path, std::string *why, const std::string *shown, bool kept) {
    keyfile::Parsed parsed;
    if (!read(path, kPublic, kept, &parsed, why)) return Key();
    return make(parsed.key, nullptr, shown ? *shown : path);
}

// Ed25519's own function, not libsodium's generic one, whose object also holds the generic key
// making and signing: a static device program then carries none of those (libsodium's Ed25519
// verification still shares an object with its Ed25519 signing, uncalled).
bool Key::verify(const unsigned char *message, size_t n, const unsigned char (&signature)[64]) const {
    return material_ && crypto_sign_ed25519_verify_detached(signature, message, n, material_->public_key) == 0;
}

}  // namespace upfw::crypto

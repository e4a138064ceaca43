// Private keys and Ed25519 signing through libsodium, for the build host's signing: the host
// library's, so that no device program carries a private key's use.
#include <sodium.h>

#include <string>

#include "image/crypto.h"
#include "image/keyfile.h"

namespace upfw::crypto {

Key Key::load(const std::string &path, Kind kind, std::string *why, const std::string *shown) {
    keyfile::Parsed parsed;
    if (!read(path, kind, false, &parsed, why)) return Key();
    const std::string &file = shown ? *shown : path;
    if (!parsed.is_private) return make(parsed.key, nullptr, file);
    unsigned char public_key[crypto_sign_ed25519_PUBLICKEYBYTES];
    unsigned char secret[crypto_sign_ed25519_SECRETKEYBYTES];
    crypto_sign_ed25519_seed_keypair(public_key, secret, parsed.key);
    sodium_memzero(parsed.key, sizeof parsed.key);
    Key k = make(public_key, &secret, file);
    sodium_memzero(secret, sizeof secret);
    return k;
}

bool Key::sign(const unsigned char *message, size_t n, unsigned char (&signature)[64], std::string *why) const {
    if (!private_) {
        *why = "a public key cannot sign";
        return false;
    }
    static_assert(sizeof signature == crypto_sign_ed25519_BYTES, "an Ed25519 signature");
    if (crypto_sign_ed25519_detached(signature, nullptr, message, n, secret()) != 0) {
        *why = "signing failed";
        return false;
    }
    return true;
}

}  // namespace upfw::crypto

// A build without libsodium, the build host's part: no private key is read and nothing is signed.
#include "image/crypto.h"

namespace upfw::crypto {

Key Key::load(const std::string &, Kind, std::string *why, const std::string *) {
    *why = kUnavailable;
    return Key();
}

bool Key::sign(const unsigned char *, size_t, unsigned char (&)[64], std::string *why) const {
    *why = kUnavailable;
    return false;
}

}  // namespace upfw::crypto

// Any bytes as a key file's text: the PEM block, its base64 body and the DER forms must be read
// inside the text, and the three kinds a caller asks for must agree with one another.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "image/keyfile.h"

using namespace upfw::crypto::keyfile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    Parsed either, pub, priv;
    const bool any = parse(text, size, kPublicOrPrivate, &either);
    const bool is_pub = parse(text, size, kPublicOnly, &pub);
    const bool is_priv = parse(text, size, kPrivateOnly, &priv);
    // A file is one kind of key or none, and asking for either finds that one.
    if (is_pub && is_priv) std::abort();
    if (any != (is_pub || is_priv)) std::abort();
    const Parsed &found = is_pub ? pub : priv;
    if (any && (either.is_private != is_priv || std::memcmp(either.key, found.key, sizeof found.key) != 0)) std::abort();
    // A refused text leaves no key bytes behind.
    static const unsigned char zero[32] = {};
    if (!is_pub && std::memcmp(pub.key, zero, sizeof zero) != 0) std::abort();
    if (!is_priv && std::memcmp(priv.key, zero, sizeof zero) != 0) std::abort();
    // The decoder on its own, into a buffer just large enough for three bytes of every four
    // characters, and into one too small by a byte.
    unsigned char out[64];
    size_t len = 0;
    const size_t cap = size / 4 * 3 < sizeof out ? size / 4 * 3 : sizeof out;
    if (decode_base64(text, size, out, cap, &len)) {
        if (len > cap) std::abort();
        size_t again = 0;
        if (len > 0 && decode_base64(text, size, out, len - 1, &again)) std::abort();
    }
    return 0;
}

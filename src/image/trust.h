// The device's key store: the public keys it trusts for its update images.
#pragma once

#include <string>
#include <vector>

#include "image/crypto.h"

namespace upfw::image {

// Where a device keeps the public keys it trusts (under the root), as *.pem or *.pub files.
constexpr const char *kTrustedKeys = "/etc/upfw/keys";

// What the device trusts.
struct Trust {
    enum State {
        kAnyImage,  // no key installed: images are not checked, as on a device without keys
        kSigned,    // keys installed: only images signed by one of them
        kNothing,   // keys meant to be installed but none usable, or none readable: no image
    };
    State state = kAnyImage;
    std::vector<crypto::Key> keys;
    std::string why;  // kNothing: why every image is refused
    // An entry of the key store left out, as the device names it (/etc/upfw/keys/NAME), and
    // why (a phrase without the name: "not a *.pem or *.pub file").
    struct Refused {
        std::string file, why;
    };
    std::vector<Refused> refused;  // as met: the other entries, then the key files by name
};

// Reads the trusted keys. A device is keyed when /etc/upfw/keys exists (a directory, or a link
// to one); its keys are the regular files in it named *.pem or *.pub, owned by root or the user
// running the tool and writable by nobody else, in a directory kept the same way. Every other
// entry, and each file that holds no usable Ed25519 public key, is told on standard error
// (unless quiet), left out and kept in refused. A keyed device without a usable key, a key
// store that cannot be read or is kept unsafely, and a build that cannot verify trust nothing
// (fail closed); only a missing /etc/upfw/keys trusts every image.
Trust load_trust(bool quiet = false);

}  // namespace upfw::image

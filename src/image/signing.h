// Signing update images on the build host: the host library's, never the device's.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "image/crypto.h"
#include "image/signature.h"

namespace upfw::image {

// Makes a signature: the statement in, the 64 raw signature bytes out. false with why set.
using SignFunction = std::function<bool(const std::vector<unsigned char> &statement,
                                        unsigned char (&signature)[sig::kSignatureSize], std::string *why)>;

// Signs the image open in fd (read and write): computes the digests of its header and of every
// component, has sign sign the statement for the public key key, checks the signature with
// that key, and writes the block right after the last component, cutting the file after the
// new footer: whatever followed the last component (an old block, whole or damaged) is gone.
// false with why set; the file may then be left cut or partly written, so callers sign a copy
// and rename it into place.
bool append_signature(int fd, const crypto::Key &key, const SignFunction &sign, std::string *why);

// A SignFunction that runs the user's command line through /bin/sh with the statement on its
// standard input and takes exactly 64 bytes from its standard output.
SignFunction external_signer(const std::string &command);

}  // namespace upfw::image

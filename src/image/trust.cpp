// The device's key store: the public keys it trusts, read from /etc/upfw/keys under the root.
#include "image/trust.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/kept.h"
#include "platform/root.h"

namespace upfw::image {

namespace {

bool ends_with(const std::string &s, const char *tail) {
    const size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

}  // namespace

Trust load_trust(bool quiet) {
    Trust t;
    auto warn = [quiet](const std::string &line) {
        if (quiet) return;
        std::fflush(stdout);
        std::fprintf(stderr, "Warning: %s\n", line.c_str());
    };
    // An entry left out: kept with its reason, and told in the words of line.
    auto refuse = [&t, &warn](const std::string &file, const std::string &why, const std::string &line) {
        t.refused.push_back({file, why});
        warn(line);
    };
    const std::string dir = platform::rooted(kTrustedKeys);
    // Whether there is a key store can be told only where nobody else could have taken one away
    // or put another in its place: every directory on the way must be kept as the keys are.
    const platform::Walk way = platform::walk_kept(dir);
    if (!way.safe) {
        t.state = Trust::kNothing;
        t.why = std::string("on the way to the trusted keys in ") + kTrustedKeys + ", " + way.why + "; no key is trusted";
        return t;
    }
    // No key store: every image as on a device without keys, unless a link on the way leads
    // nowhere (a key store on a file system that did not mount): that trusts nothing.
    if (!way.exists && !way.dangling) return t;
    struct CloseDir {
        void operator()(DIR *p) const { ::closedir(p); }
    };
    std::unique_ptr<DIR, CloseDir> d(::opendir(dir.c_str()));
    if (!d) {
        t.state = Trust::kNothing;
        t.why = std::string("cannot read the trusted keys in ") + kTrustedKeys + ": " + std::strerror(errno);
        return t;
    }
    // The key store is there: the device is keyed, and trusts nothing but the usable keys in it.
    t.state = Trust::kNothing;
    struct stat st;
    std::string why;
    if (::fstat(::dirfd(d.get()), &st) != 0) why = std::strerror(errno);
    if (!why.empty() || !platform::kept_safely(st, &why)) {
        t.why = std::string(kTrustedKeys) + ": " + why + "; no key in it is trusted";
        return t;
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent *e = ::readdir(d.get())) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") {
        } else if (name[0] != '.' && (ends_with(name, ".pem") || ends_with(name, ".pub"))) {
            names.push_back(name);
        } else {
            const std::string shown = std::string(kTrustedKeys) + "/" + name;
            refuse(shown, "not a *.pem or *.pub file", shown + " is not a *.pem or *.pub file; not read");
        }
        errno = 0;
    }
    if (errno != 0) {
        t.why = std::string("cannot read the trusted keys in ") + kTrustedKeys + ": " + std::strerror(errno);
        return t;
    }
    if (names.empty()) {
        t.why = std::string("no key in ") + kTrustedKeys + " (a key store that is empty, or on a file system that is not mounted)";
        return t;
    }
    std::sort(names.begin(), names.end());
    if (!crypto::available()) {
        t.why = std::string(crypto::kUnavailable) + ", and " + kTrustedKeys + " holds trusted keys";
        return t;
    }
    for (const std::string &name : names) {
        const std::string shown = std::string(kTrustedKeys) + "/" + name;
        // A link is judged by the way to its target too.
        const platform::Walk to = platform::walk_kept(dir + "/" + name);
        if (!to.safe) {
            refuse(shown, to.why, shown + ": " + to.why + "; not trusted");
            continue;
        }
        crypto::Key k = crypto::Key::load_public(dir + "/" + name, &why, &shown, true);
        if (!k.valid()) {
            refuse(shown, why, shown + ": " + why + "; not trusted");
            continue;
        }
        t.keys.push_back(k);
    }
    if (t.keys.empty()) {
        t.why = std::string("none of the keys in ") + kTrustedKeys + " is usable";
        return t;
    }
    t.state = Trust::kSigned;
    return t;
}

}  // namespace upfw::image

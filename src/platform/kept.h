// Files that decide what a device trusts: kept, as a careful SSH server keeps its keys, where
// only root (or the user running the tool) can change them.
#pragma once

#include <sys/stat.h>

#include <string>

namespace upfw::platform {

// Whether a file or directory, by its status (as fstat or stat gives it: a link's target), is
// kept safely: owned by root or by the user running the tool, and writable by neither group nor
// others. false with *why saying what is wrong ("writable by group or others (mode 0777)",
// "owned by user 1000, not by root"), for a message.
bool kept_safely(const struct stat &st, std::string *why);

// What a walk along a path finds.
struct Walk {
    bool safe = true;       // every directory passed through is kept safely; else why says which
    std::string why;        // "/etc/upfw is writable by group or others (mode 0777)"
    bool exists = false;    // the path names something, links followed
    bool dangling = false;  // it does not, because a link on the way leads nowhere (a file
                            // system that did not mount), which must not pass for a file that
                            // was never there
};

// Walks the absolute path from "/", a component at a time, following links, and checks every
// directory it passes through, those it reads links in included: owned by root or the user
// running the tool, and writable by nobody else, unless owned by root and sticky (as /tmp,
// where only an entry's owner may replace it). So nobody else can have swapped what the path
// leads to, or taken away what it named. The last component itself is the caller's to check.
// Messages show paths as the device sees them (without the root).
Walk walk_kept(const std::string &path);

}  // namespace upfw::platform

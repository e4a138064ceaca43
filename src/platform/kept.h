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

// Whether a directory on the way to the fixed path (under the root, the root itself excluded)
// is a link whose target does not exist: a file system that did not mount, say, which must not
// pass for a file that was never there.
bool dangling_link_on_the_way(const char *path);

}  // namespace upfw::platform

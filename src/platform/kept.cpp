#include "platform/kept.h"

#include <unistd.h>

#include <cstdio>

#include "platform/root.h"

namespace upfw::platform {

bool kept_safely(const struct stat &st, std::string *why) {
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        *why = "owned by user " + std::to_string(st.st_uid) + ", not by root";
        return false;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        *why = std::string("writable by group or others (mode ") + mode + ")";
        return false;
    }
    return true;
}

bool dangling_link_on_the_way(const char *fixed) {
    std::string path = rooted(fixed);
    const std::string top = root();
    while (path.size() > top.size() + 1) {
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) return true;
        path.erase(path.rfind('/'));
    }
    return false;
}

}  // namespace upfw::platform

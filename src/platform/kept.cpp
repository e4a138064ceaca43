/*
 * Checks that files, and the directories leading to them, can be changed only by root or the
 * running user. kept_safely judges one stat result. walk_kept resolves a path from "/" one
 * component at a time, expanding symbolic links into its queue, and checks each directory it
 * enters. It stops at the first problem.
 */
#include "platform/kept.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include "platform/root.h"

namespace upfw::platform {

bool kept_safely(const struct stat &st, std::string *why) {
    // UID 0 always passes, and so does the running user's UID, so a tool run by that user accepts
    // its own files.
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        *why = "owned by user " + std::to_string(st.st_uid) + ", not by root" +
               (::geteuid() != 0 ? " or user " + std::to_string(::geteuid()) : std::string());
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

namespace {

constexpr int kMaxLinks = 40;

// The path as the device sees it: without the root it lies under.
std::string shown(const std::string &path) {
    const std::string top = root();
    // The root is stripped only at a component boundary: with root "/r", "/r/etc" shows as "/etc",
    // but "/rx" stays as it is.
    if (!top.empty() && path.compare(0, top.size(), top) == 0 && (path.size() == top.size() || path[top.size()] == '/'))
        return path.size() == top.size() ? "/" : path.substr(top.size());
    return path;
}

// The components of a path, in order.
std::vector<std::string> components(const std::string &path) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < path.size()) {
        const size_t end = path.find('/', at);
        const std::string part = path.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // Empty parts from repeated or trailing slashes are dropped, and so is "."; ".." is kept
        // for walk_kept to handle.
        if (!part.empty() && part != ".") out.push_back(part);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

// Whether a directory passed through is kept safely; why says what is wrong with it.
bool directory_kept(const std::string &dir, const struct stat &st, std::string *why) {
    if ((st.st_mode & S_ISVTX) && st.st_uid == 0) return true;
    std::string what;
    if (kept_safely(st, &what)) return true;
    *why = shown(dir.empty() ? "/" : dir) + " is " + what;
    return false;
}

}  // namespace

Walk walk_kept(const std::string &path) {
    Walk w;
    std::deque<std::string> todo;
    for (const std::string &part : components(path)) todo.push_back(part);
    std::string at;  // the directory reached, "" for "/"
    // Tells a missing component that came from a link's target (dangling) from one the caller
    // named.
    size_t from_link = 0;  // how many of the first components to do come from a link's target
    int links = 0;
    struct stat st;
    if (::stat("/", &st) != 0 || !directory_kept("", st, &w.why)) {
        w.safe = false;
        if (w.why.empty()) w.why = "/ cannot be read";
        return w;
    }
    while (!todo.empty()) {
        const std::string name = todo.front();
        todo.pop_front();
        const bool linked = from_link > 0;
        if (from_link > 0) --from_link;
        if (name == "..") {
            // At "" (the root), rfind gives npos and substr keeps "", so ".." never climbs above
            // "/". The directory climbed to is not checked again.
            at = at.substr(0, at.rfind('/'));
            continue;
        }
        const std::string next = at + "/" + name;
        if (::lstat(next.c_str(), &st) != 0) {
            // A missing component ends the walk with exists false. It counts as dangling only if
            // it came from a link's target.
            if (errno == ENOENT) {
                w.dangling = linked;
                return w;
            }
            w.safe = false;
            w.why = shown(next) + " cannot be read: " + std::strerror(errno);
            return w;
        }
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = ::readlink(next.c_str(), target, sizeof target - 1);
            if (n < 0 || ++links > kMaxLinks) {
                w.safe = false;
                w.why = shown(next) + (n < 0 ? " cannot be read" : ": too many links");
                return w;
            }
            const std::string to(target, static_cast<size_t>(n));
            // An absolute target restarts from "/", and a relative one resolves from the directory
            // holding the link. The target's components go ahead of those still to do.
            if (!to.empty() && to[0] == '/') at.clear();
            const std::vector<std::string> parts = components(to);
            todo.insert(todo.begin(), parts.begin(), parts.end());
            from_link += parts.size();
            continue;
        }
        // The last component, once it is no longer a link, counts as existing without any check of
        // its own.
        if (todo.empty()) {
            w.exists = true;
            return w;
        }
        if (!S_ISDIR(st.st_mode)) {
            w.safe = false;
            w.why = shown(next) + " is no directory";
            return w;
        }
        if (!directory_kept(next, st, &w.why)) {
            w.safe = false;
            return w;
        }
        at = next;
    }
    w.exists = true;  // the path was "/" itself
    return w;
}

}  // namespace upfw::platform

// A new file beside a path, written whole and then renamed over that path.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/fd.h"

namespace upfw::platform {

// Creates a new, empty file in the directory of path (".NAME.PID.N.NS" beside it), never an
// existing file or a link planted at that name (O_EXCL, O_NOFOLLOW), with permission bits mode
// less the file-creation mask. Sets *tmp to its name. On failure: an invalid descriptor, errno
// set; *tmp then names no file of ours.
UniqueFd create_beside(const std::string &path, std::string *tmp, mode_t mode = 0666);

// Flushes the file open as fd to storage (fsync), so that once it is renamed into place its
// name never stands for data a power cut lost. 0 when done, and also when the file system
// cannot sync a file (EINVAL, EROFS: nothing more can be done); -1 with errno when the data
// could not be written.
int sync_file(int fd);

// Makes a rename into path's directory last across a power cut (fsync of that directory),
// where the file system allows it. Reports nothing: the rename itself has already happened.
void sync_directory_of(const std::string &path);

}  // namespace upfw::platform

// The device's front end for programs and people: its commands, each thin over the library.
#pragma once

#include <cstdio>
#include <string>

namespace upfw::front {

// Where a command's JSON (and check's and install's summary) goes: standard output as the
// program was started with it. While such a command runs, file descriptor 1 is pointed at
// standard error, so that whatever the library prints there (its listing, its writers' lines)
// never mixes into it.
std::FILE *json_out();

// upfw status: what the device runs and holds. 0, or 1 after a message when the environment
// cannot be read.
int status_command(bool json);

// upfw check IMAGE: every check of an update before its first erase, nothing written. The exit
// status update -u would end with at that point (0: it would go on to write).
int check_command(const std::string &image, bool json);

// upfw install IMAGE: exactly what update -u IMAGE does, with progress events under --json.
int install_command(const std::string &image, bool json);

}  // namespace upfw::front

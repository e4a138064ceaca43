// The monotonic clock, in seconds, for pacing what is drawn or told of progress.
#pragma once

#include <time.h>

namespace upfw::util {

inline double seconds_now() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace upfw::util

// Version and date words as people read them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace upfw::util {

// The fields of a version word a.b.c.d, most significant first: the platform code (the board it
// is for), the series, the variant (the third number: which build of a component a board takes;
// the compatibility rules call the root filesystem's the image minor) and the build.
inline unsigned version_platform(uint32_t v) { return v >> 24; }
inline unsigned version_series(uint32_t v) { return (v >> 16) & 0xFF; }
inline unsigned version_variant(uint32_t v) { return (v >> 8) & 0xFF; }
inline unsigned version_build(uint32_t v) { return v & 0xFF; }

// 0x48090013 -> "72.9.0.19": four bytes, most significant first.
inline std::string version_text(uint32_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", version_platform(v), version_series(v), version_variant(v),
                  version_build(v));
    return buf;
}

// 0x07E80111 -> "2024/1/17": year in bits 16-31, month 8-15, day 0-7.
inline std::string date_text(uint32_t d) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%d/%d/%d", static_cast<int>(d >> 16), static_cast<int>((d >> 8) & 0xFF),
                  static_cast<int>(d & 0xFF));
    return buf;
}

}  // namespace upfw::util

// The result log: two lines, the code and the message, replaced on every call.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/beside.h"
#include "platform/fd.h"
#include "platform/root.h"
#include "upfw/update.h"
#include "util/outcome.h"

namespace {
constexpr const char *kLogPath = "/mnt/nand/upfw.log";
constexpr size_t kMaxMessage = 255;
}  // namespace

// The log is written whole to a new file beside its path, flushed, and renamed over that path:
// a link planted there is replaced, never followed, and a failure or a power cut leaves the
// previous log as it was, never half of a new one.
extern "C" UPFW_API int UPFW_log(int code, const char *message) {
    namespace platform = upfw::platform;
    if (!message) message = "";
    if (upfw::util::rehearsing()) return -1;  // a job only checked leaves no result
    const std::string path = platform::rooted(kLogPath);
    std::string tmp;
    platform::UniqueFd fd = platform::create_beside(path, &tmp);
    if (!fd.valid()) {
        std::perror("open /mnt/nand/upfw.log");
        return -1;
    }
    auto fail = [&](const char *what) {
        std::perror(what);
        fd.close();
        ::unlink(tmp.c_str());
        return -1;
    };
    char head[16];
    int n = std::snprintf(head, sizeof head, "%d\n", code);
    if (platform::write_full(fd.get(), head, static_cast<size_t>(n)) <= 0) return fail("write /mnt/nand/upfw.log");
    std::fputs(message, stderr);
    size_t len = strnlen(message, kMaxMessage);
    ssize_t w = platform::write_full(fd.get(), message, len);
    if (w < 0 || static_cast<size_t>(w) != len) return fail("write upfw.log");
    if (platform::sync_file(fd.get()) != 0 || fd.close() != 0) return fail("write upfw.log");
    if (std::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename /mnt/nand/upfw.log");
    platform::sync_directory_of(path);
    return static_cast<int>(w);
}

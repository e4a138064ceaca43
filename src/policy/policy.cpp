// Compatibility policy: the ordered rules that decide whether an image suits this device,
// and the hardware probes, marker files and model command that feed them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include "env/env.h"
#include "image/image.h"
#include "platform/beside.h"
#include "platform/command.h"
#include "platform/fd.h"
#include "platform/kept.h"
#include "platform/mdio.h"
#include "platform/probes.h"
#include "platform/root.h"
#include "policy/policy.h"
#include "ptb/ptb.h"
#include "util/outcome.h"
#include "util/words.h"
#include "upfw/image.h"
#include "upfw/policy.h"
#include "upfw/ptb.h"

namespace upfw::policy {

namespace {

using platform::RegisterWindow;

constexpr const char *kOemMarker = "/mnt/nand2/oem.db";
constexpr const char *kSpecialOemMarker = "/opt/app/bin/special_oem.cfg";
constexpr const char *kUpdbMarker = "/mnt/nand/updb.cfg";
// The rollback floor: the oldest root filesystem version an image may carry, kept in the root
// filesystem so that a release raises it for the updates after it.
constexpr const char *kFloor = "/etc/upfw/min-version";
constexpr size_t kFloorMax = 64;
constexpr const char *kMem = "/dev/mem";
constexpr const char *kI2c = "/dev/hi_i2c";
constexpr const char *kModelCommand = "vhchip_update";
constexpr const char *kNewModel = "VHN7308";
constexpr size_t kModelLineMax = 63;

// MDIO controller registers.
using platform::kMdioBase, platform::kMdioWindow, platform::kMdioCmd, platform::kMdioData, platform::kMdioStatus;
using platform::kMdioBusy, platform::kMdioReadCmd;
constexpr int kReadyPolls = 999;
constexpr int kReadyRetries = 100;
constexpr unsigned kPollMicros = 10, kRetryMicros = 5000;
constexpr unsigned kPhyAddr = 4, kPhyIdReg = 2;
constexpr int kExpectedPhyId = 0x4D;

// PoE controller on I2C.
constexpr uint32_t kPoeBus = 2;
constexpr uint8_t kPoeDev = 0x40;
constexpr uint32_t kPoeReg = 0x43;

bool exists(const char *path) {
    struct stat st;
    return ::stat(platform::rooted(path).c_str(), &st) == 0;
}

int oem_marker_present() { return exists(kOemMarker) ? 1 : 0; }
int special_oem_marker_present() { return exists(kSpecialOemMarker) ? 1 : 0; }

bool mdio_wait_ready(RegisterWindow &w) {
    for (int i = 0; i < kReadyPolls; ++i) {
        if (!(w.read32(kMdioCmd) & kMdioBusy)) return true;
        platform::sleep_micros(kPollMicros);
    }
    return false;
}

void mdio_start_read(RegisterWindow &w, unsigned phy, unsigned reg) {
    w.write32(kMdioCmd, 0);
    w.write32(kMdioCmd, (reg & 0xFF) | (phy & 0xFF) << 8 | kMdioReadCmd | kMdioBusy);
}

int mdio_read(RegisterWindow &w, unsigned phy, unsigned reg) {
    if (!mdio_wait_ready(w)) return -1;
    mdio_start_read(w, phy, reg);
    bool ready = mdio_wait_ready(w);
    for (int i = 0; !ready && i < kReadyRetries; ++i) {
        platform::sleep_micros(kRetryMicros);
        ready = mdio_wait_ready(w);
    }
    if (!ready) return 0;
    if (w.read32(kMdioStatus) & 1) return 0;
    return static_cast<int>(w.read32(kMdioData) >> 16);
}

bool mdio_map(RegisterWindow &w) {
    switch (w.map(platform::rooted(kMem), kMdioBase, kMdioWindow)) {
    case RegisterWindow::Result::kOk: return true;
    case RegisterWindow::Result::kOpenFailed:
        std::fflush(stdout);
        std::fprintf(stderr, "Fail to open /dev/mem fd=%08x\n", static_cast<unsigned>(w.open_result()));
        return false;
    case RegisterWindow::Result::kMapFailed:
        std::fflush(stdout);
        std::fprintf(stderr, "mmap phyaddr %#x failed ! \n", kMdioBase);
        return false;
    }
    return false;
}

int model_command_matches() {
    std::string line = platform::read_first_line({kModelCommand}, kModelLineMax);
    return line.find(kNewModel) != std::string::npos ? 1 : 0;
}

int is_new_model() {
    if (!model_command_matches()) return 0;
    return util::version_variant(ptb::installed_version(ptb::read_table(), ptb::kUboot)) == 1 ? 1 : 0;
}

// "touch": creates the marker or renews its time, and never follows a link, which anyone who
// may write the marker's directory could plant to have root create or touch another file: a
// link there is replaced by a new, empty marker. O_NONBLOCK: a FIFO planted there does not
// hold the check up. A failure is ignored, as the command's status was.
void touch(const char *path) {
    if (util::rehearsing()) return;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s", path);
    const std::string p = platform::rooted(buf);
    platform::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
    if (fd.valid()) {
        ::futimens(fd.get(), nullptr);
        return;
    }
    // A link fails the open with ELOOP, or with EACCES where the kernel refuses to follow
    // another user's link in a world-writable sticky directory: either way it is replaced.
    struct stat st;
    if (errno != ELOOP && (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))) return;
    std::string tmp;
    if (!platform::create_beside(p, &tmp).valid()) return;
    if (::rename(tmp.c_str(), p.c_str()) != 0) ::unlink(tmp.c_str());
}

// A rule's refusal: its line, and the rule noted for programs that tell rules apart.
// The rules read the installed versions and the boot variables: without the environment they
// would refuse for a reason that is not the one, or let an image pass.
bool environment_loaded() { return env::require_loaded(); }

int refuse(const char *reason, const char *message) {
    util::note_reason(reason, message);
    std::printf("%s\n", message);
    return -1;
}

}  // namespace

int read_phy_id() {
    RegisterWindow w;
    if (!mdio_map(w)) return -1;
    int id = mdio_read(w, kPhyAddr, kPhyIdReg);
    w.unmap();
    return id;
}

namespace {

// The floor's text: one line holding a version a.b.c.d (each number 0 to 255) or a 0x word.
bool parse_floor(std::string text, uint32_t *out) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.pop_back();
    if (text.empty() || text.find_first_of("\n\r") != std::string::npos) return false;
    if (text.compare(0, 2, "0x") == 0 || text.compare(0, 2, "0X") == 0) {
        const std::string digits = text.substr(2);
        if (digits.empty() || digits.size() > 8 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return false;
        *out = static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, 16));
        return true;
    }
    uint32_t v = 0;
    size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && (at >= text.size() || text[at++] != '.')) return false;
        const size_t start = at;
        while (at < text.size() && at - start < 3 && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
        if (at == start) return false;
        const unsigned long n = std::strtoul(text.substr(start, at - start).c_str(), nullptr, 10);
        if (n > 255) return false;
        v = v << 8 | static_cast<uint32_t>(n);
    }
    if (at != text.size()) return false;
    *out = v;
    return true;
}

}  // namespace

std::string rollback_floor(bool *present, uint32_t *floor) {
    *present = false;
    const std::string path = platform::rooted(kFloor);
    // Whether there is a floor can be told only where nobody else could have taken it away or
    // put another in its place: every directory on the way is kept as the keys are.
    const platform::Walk way = platform::walk_kept(path);
    if (!way.safe) {
        *present = true;
        return way.why;
    }
    // Never there, unless a link on the way leads nowhere (a file system that did not mount).
    if (!way.exists && !way.dangling) return "";
    *present = true;
    if (way.dangling) return "a link on its way leads nowhere";
    struct stat st;
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return std::string("cannot be read: ") + std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    std::string why;
    if (!platform::kept_safely(st, &why)) return why;
    char text[kFloorMax + 1];
    const ssize_t n = platform::read_full(fd.get(), text, sizeof text);
    if (n < 0) return std::string("cannot be read: ") + std::strerror(errno);
    if (static_cast<size_t>(n) > kFloorMax) return "longer than a version line";
    if (!parse_floor(std::string(text, static_cast<size_t>(n)), floor)) return "holds no version (a.b.c.d or a 0x word)";
    return "";
}

bool floor_allows(const upfw_header &h) {
    bool present = false;
    uint32_t floor = 0;
    const std::string why = rollback_floor(&present, &floor);
    if (!present) return true;
    std::fflush(stdout);
    if (!why.empty()) {
        std::fprintf(stderr, "Error: the rollback floor %s: %s; every image is refused\n", kFloor, why.c_str());
        util::note_reason(util::reason::kFloorUnreadable, std::string("the rollback floor ") + kFloor + ": " + why);
        return false;
    }
    const uint32_t fs = h.entries[image::kFs].version;
    if (fs >= floor) return true;
    std::fprintf(stderr, "Error: the image's root filesystem %s is older than the rollback floor %s of %s\n",
                 util::version_text(fs).c_str(), util::version_text(floor).c_str(), kFloor);
    util::note_reason(util::reason::kBelowFloor, "the image's root filesystem " + util::version_text(fs) +
                                                    " is older than the rollback floor " + util::version_text(floor));
    return false;
}

}  // namespace upfw::policy

using namespace upfw::policy;

extern "C" {

UPFW_API int get_poe_id(void) {
    uint8_t id = 0;
    if (!upfw::platform::i2c_read_byte(upfw::platform::rooted(kI2c), kPoeBus, kPoeDev, kPoeReg, &id)) {
        std::printf("open file fail");
        return 0;
    }
    return id;
}

UPFW_API int UPFW_version_check(const char *image_path) {
    if (!environment_loaded()) return -1;
    if (!image_path) {
        std::fprintf(stderr, "Please input datafile\n");
        return -1;
    }
    return version_check(upfw::image::Image::open(image_path));
}

}  // extern "C"

int upfw::policy::version_check(const upfw::image::Image &image) {
    if (!image.valid()) {
        // As UPFW_version_check, which asks for the environment before it opens the image.
        if (!environment_loaded()) return -1;
        errno = image.open_error();
        std::perror("open output imager");
        return -1;
    }
    if (!image.has_header()) {
        image.tell_unread_header();
        return -1;
    }
    return version_check(image.header());
}

int upfw::policy::version_check(const upfw_header &h) {
    if (!environment_loaded()) return -1;
    if (!floor_allows(h)) return -1;
    using namespace upfw::util;
    using upfw::image::kBld;
    using upfw::image::kBld2;
    const upfw::ptb::Table t = upfw::ptb::read_table();
    const uint32_t fs = h.entries[upfw::image::kFs].version;
    const unsigned img = version_series(fs), minor = version_variant(fs), build = version_build(fs);
    const unsigned installed = version_series(upfw::ptb::installed_version(t, upfw::ptb::rules_root_record(t.env)));
    std::printf("version = %d.%d.%d\n", img, minor, build);

    // A boot loader whose write never finished still names the board by the version it had.
    const unsigned board = version_platform(upfw::ptb::installed_version(t, upfw::ptb::kUboot));
    if (version_platform(h.entries[kBld].version) != board && version_platform(h.entries[kBld2].version) != board)
        return refuse(util::reason::kIncompatiblePlatform, "platform dismatch !");

    const int phy = read_phy_id();
    const int poe = get_poe_id();

    if (img <= 7 && installed <= 7 && oem_marker_present()) {
        if (minor == 0 && special_oem_marker_present()) return refuse(util::reason::kIncompatibleOem, "OEM special do not support update 7.0.x ");
        return 0;
    }
    if (img >= 8 && installed <= 7 && oem_marker_present())
        return special_oem_marker_present() ? 0 : refuse(util::reason::kIncompatibleOem, "OEM do not support update 7.x to 8.x ");
    if (img <= 7 && installed >= 8 && oem_marker_present()) return refuse(util::reason::kIncompatibleOem, "OEM do not support update 8.x to 7.x ");
    if (img >= 9 && installed <= 8 && oem_marker_present())
        return special_oem_marker_present() ? 0 : refuse(util::reason::kIncompatibleOem, "OEM do not support update 8.x to 9.x ");
    if (img <= 7 && build <= 8 && phy != kExpectedPhyId) return refuse(util::reason::kIncompatiblePhy, "OEM do not support update < 7.x.9 ");
    if (img <= 8 && installed >= 9) return refuse(util::reason::kIncompatibleDowngrade, "do not support back to < 9.0.1 form 9.0.x. ");
    if (img <= 7 && build <= 9 && (poe == 0x44 || poe == 0xE3)) {
        char line[64];
        std::snprintf(line, sizeof line, "do not support update < 8.x.10 0x%x", static_cast<unsigned>(poe));
        return refuse(util::reason::kIncompatiblePoe, line);
    }
    if (is_new_model() && img == 9 && build <= 9) return refuse(util::reason::kIncompatibleModel, "new 7308 do not support update < 9.x.10 ");
    if (img >= 8 && installed <= 7) touch(kUpdbMarker);
    return 0;
}

#include "cli/cli.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "env/env.h"
#include "image/image.h"
#include "platform/fd.h"
#include "platform/lock.h"
#include "platform/root.h"
#include "ptb/ptb.h"
#include "update/progress.h"
#include "update/update.h"
#include "util/clock.h"
#include "upfw/env.h"
#include "upfw/image.h"
#include "upfw/ptb.h"
#include "upfw/update.h"

namespace upfw::cli {

namespace {

constexpr const char *kDefaultImage = "/dev/shm/updateFM.bin";
constexpr size_t kImagePathSize = 128;
constexpr size_t kSnSize = 32;
constexpr size_t kCmdlineSize = 512;
constexpr size_t kFileSize = 32;
constexpr size_t kMessageSize = 256;
constexpr int kMismatch = update::kMismatch;

// Values of the options without a short letter.
enum : int {
    kHelp = 0, kVersion = 1, kShow = 2, kAutoDl = 3, kAutoBoot = 4, kPriAddr = 5, kPriFile = 6,
    kServerIp = 20, kEthIp = 22, kEthMask = 23, kEthGw = 24, kUbootVer = 25,
    kWifiIp = 27, kWifiMask = 28, kWifiGw = 29,
};

// One row an option: its name, its value in the parser, its argument, its help, and for a
// setting the fixed text printed when it fails. The rows' order is the usage text's.
struct Option {
    const char *name;
    int val;
    const char *arg;      // the argument's name in the usage text; "" for an option without one
    const char *help;
    const char *failure;  // a setting's failure text; "" for a listing or a job
};

const Option kOptions[] = {
    {"help", kHelp, "", "display this help and exit", ""},
    {"version", kVersion, "", "output version information and exit", ""},
    {"show", kShow, "", "Show Varnholt ZARORE information ", ""},
    {"upfw", 'u', "", "Update Varnholt upgrade images", ""},
    {"analysis", 'a', "", "Analysis Varnholt upgrade images", ""},
    {"oem", 'e', "", "Analysis Varnholt upgrade OEM images", ""},
    {"list", 'l', "", "List upgrade image information", ""},
    {"bootState", 'B', "state", "set boot state", "set boot state faild.\n"},
    {"system", 'S', "id", "Switch Varnholt System", "switch system faild.\n"},
    {"sn", 'N', "sn", "Update Varnholt ZARORE SN ", "update sn faild.\n"},
    {"cmdline", 'C', "str", "Update Varnholt ZARORE cmdline ", "update cmdline faild.\n"},
    {"delay", 'D', "digit", "Update Varnholt ZARORE bootdelay ", "update bootdelay faild.\n"},
    {"auto_boot", kAutoBoot, "digit", "Update Varnholt ZARORE load linux from nandflash or no ", "update auto_boot faild.\n"},
    {"auto_dl", kAutoDl, "digit", "Update Varnholt ZARORE load linux from network or no ", "update auto_dl faild.\n"},
    {"pri_addr", kPriAddr, "hex", "Update Varnholt ZARORE pri_addr ", "update pri_addr faild.\n"},
    {"pri_file", kPriFile, "str", "Update Varnholt updated file name(32bytes) ", "update pri_file faild.\n"},
    {"serverip", kServerIp, "ip", "Update Varnholt ZARORE tftpd server ip ", "update tftpd ip address faild.\n"},
    {"eth0_mac", 'E', "MAC", "Update Varnholt ZARORE eth0 MAC ", "update eth0 mac faild.\n"},
    {"eth0_ip", kEthIp, "ip", "Update Varnholt ZARORE eth0 lan ip ", "update eth0 ip address faild.\n"},
    {"eth0_mask", kEthMask, "ip", "Update Varnholt ZARORE eth0 lan mask ", "update eth0 netmask faild.\n"},
    {"eth0_gw", kEthGw, "ip", "Update Varnholt ZARORE eth0 lan gw ", "update eth0 gateway faild.\n"},
    {"uboot_ver", kUbootVer, "ver", "set uboot version , eg: xx.xx.xx.xx", "update uboot version faild.\n"},
    {"wifi0_mac", 'W', "MAC", "Update Varnholt ZARORE wifi0 MAC ", "update wifi0 mac faild.\n"},
    {"wifi0_ip", kWifiIp, "ip", "Update Varnholt ZARORE wifi0 ip ", "update wifi0 ip address faild.\n"},
    {"wifi0_mask", kWifiMask, "ip", "Update Varnholt ZARORE wifi0 mask", "update wifi0 netmask faild.\n"},
    {"wifi0_gw", kWifiGw, "ip", "Update Varnholt ZARORE wifi0 gw ", "update wifi0 gateway faild.\n"},
};

// The rows as the option parser takes them, ended by a row of zeros.
const struct option *option_table() {
    static const std::vector<struct option> table = [] {
        std::vector<struct option> t;
        for (const Option &o : kOptions)
            t.push_back({o.name, o.arg[0] != '\0' ? required_argument : no_argument, nullptr, o.val});
        t.push_back({nullptr, 0, nullptr, 0});
        return t;
    }();
    return table.data();
}

constexpr const char *kShortOptions = "?uaelB:S:N:C:D:E:W:";

struct RunState {
    char image_path[kImagePathSize];
    // What the jobs open: the path as given, or the default image under the root.
    std::string image_file;
    bool upfw = false, analysis = false, oem = false, list = false;
    char sn[kSnSize];
    char cmdline[kCmdlineSize];
    char pri_file[kFileSize];
    bool error = false;
    // --show or --version printed what it could, without an environment to read: the run ends
    // with -1 when no update decides its status.
    bool listing_failed = false;
};

// A number argument: decimal, 0x hexadecimal or 0 octal, the whole text, no sign, at most max.
// Text that is not such a number is refused: "-S x" must not switch the slot and reboot.
bool parse_number(const char *text, uint32_t max, uint32_t *out) {
    if (text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 0);
    if (errno != 0 || *end != '\0' || v > max) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// A number read as it always was for settings that store nothing: automatic base, and 0 for
// text that is no number.
uint32_t lenient(const char *text) { return static_cast<uint32_t>(std::strtoull(text, nullptr, 0)); }

// Copies an argument into its fixed buffer; false when it does not fit with its terminator.
bool copy_arg(char *buf, size_t size, const char *arg) {
    size_t n = std::strlen(arg);
    if (n >= size) return false;
    std::memcpy(buf, arg, n + 1);
    return true;
}

// Says why an argument is refused, on the line before the option's fixed failure text.
bool refuse(const char *reason) {
    std::fflush(stdout);
    std::fprintf(stderr, "Error: %s\n", reason);
    return false;
}

// A number argument within max, or a refusal that says what is accepted.
bool number(const char *arg, uint32_t max, uint32_t *n, const char *accepted) {
    return parse_number(arg, max, n) || refuse(accepted);
}

// A text argument that fits its buffer, or a refusal that says how long it may be.
bool text(char *buf, size_t size, const char *arg, const char *accepted) {
    return copy_arg(buf, size, arg) || refuse(accepted);
}

// Runs one setting option; returns false when it failed.
bool apply_setting(RunState &st, int opt, const char *arg) {
    uint32_t n = 0;
    switch (opt) {
    case 'B':
        return number(arg, UINT32_MAX, &n, "-B takes a whole number: 0 for None, any other for Done") &&
               set_boot_state(static_cast<int>(n)) == 0;
    case 'S':
        if (!number(arg, UINT32_MAX, &n, "-S takes 0, 1 or 2")) return false;
        if (n > 2) refuse("-S takes 0, 1 or 2");  // the switch then gives its own refusal
        return set_switch_filesys(n) == 0;
    case 'N': return text(st.sn, sizeof st.sn, arg, "-N takes at most 31 characters") && set_ptb_sn(st.sn) == 0;
    case 'C':
        return text(st.cmdline, sizeof st.cmdline, arg, "-C takes at most 511 characters") &&
               set_ptb_cmdline(st.cmdline) == 0;
    case 'D':
        return number(arg, UINT8_MAX, &n, "-D takes a whole number from 0 to 255") &&
               set_ptb_bootdelay(static_cast<uint8_t>(n)) == 0;
    // These settings store nothing, so whatever they are given is taken, as it always was:
    // refusing it would protect nothing and break scripts.
    case kAutoBoot: return set_ptb_autoboot(static_cast<uint8_t>(lenient(arg))) == 0;
    case kAutoDl: return set_ptb_autodownload(static_cast<uint8_t>(lenient(arg))) == 0;
    case kPriAddr: return set_ptb_pri_addr(lenient(arg)) == 0;
    case kPriFile:
        return text(st.pri_file, sizeof st.pri_file, arg, "--pri_file takes at most 31 characters") &&
               set_ptb_pri_file(st.pri_file) == 0;
    case kServerIp: return set_ptb_tftpd_ip(arg) == 0;
    case 'E': return set_ptb_eth_mac(0, arg) == 0;
    case kEthIp: return set_ptb_eth_ip(0, arg) == 0;
    case kEthMask: return set_ptb_eth_netmask(0, arg) == 0;
    case kEthGw: return set_ptb_eth_gateway(0, arg) == 0;
    case kUbootVer: return set_ptb_uboot_version(arg) == 0;
    case 'W': return set_ptb_wifi_mac(0, arg) == 0;
    case kWifiIp: return set_ptb_wifi_ip(0, arg) == 0;
    case kWifiMask: return set_ptb_wifi_netmask(0, arg) == 0;
    case kWifiGw: return set_ptb_wifi_gateway(0, arg) == 0;
    default: return false;
    }
}

// A setting's failure text; "" for any other value of the parser.
const char *failure_text(int opt) {
    for (const Option &o : kOptions)
        if (o.val == opt) return o.failure;
    return "";
}

// Why -S may not act here, or "" when it may. -S reboots the device as soon as it is read, so a
// job beside it would run while the system shuts down, or not at all, and an option that cannot
// be read beside it would be reported to a device already going down. The options are read as
// the parser reads them (an abbreviation, an option's argument that looks like an option), from
// a copy of argv, since the parser reorders what it reads, and silently.
std::string switch_refused(int argc, char **argv) {
    std::vector<char *> args(argv, argv + argc);
    args.push_back(nullptr);
    opterr = 0;
    optind = 0;  // full re-initialisation of the parser
    bool sw = false, job = false;
    std::string unreadable;
    int opt;
    while ((opt = getopt_long(argc, args.data(), kShortOptions, option_table(), nullptr)) != -1) {
        sw = sw || opt == 'S';
        job = job || opt == 'u' || opt == 'a' || opt == 'e';
        if (opt != '?' || !unreadable.empty()) continue;
        // A long option as it was written; a short one by its letter.
        const char *word = optind > 0 && optind <= argc ? args[optind - 1] : nullptr;
        if (word && std::strncmp(word, "--", 2) == 0) unreadable = word;
        else if (optopt > ' ' && optopt < 127) unreadable = std::string("-") + static_cast<char>(optopt);
        else unreadable = word ? word : "?";
    }
    opterr = 1;
    if (sw && job) return "-S reboots the device; it cannot be given with -u, -a or -e";
    if (sw && !unreadable.empty())
        return "-S reboots the device; it is not acted on beside an option that cannot be read (" + unreadable + ")";
    return "";
}

void parse_command_line(RunState &st, int argc, char **argv) {
    const std::string refused = switch_refused(argc, argv);
    if (!refused.empty()) {
        refuse(refused.c_str());
        std::fputs(failure_text('S'), stderr);
        st.error = true;
        return;
    }
    optind = 0;  // full re-initialisation of the parser
    int opt;
    while ((opt = getopt_long(argc, argv, kShortOptions, option_table(), nullptr)) != -1) {
        switch (opt) {
        case kHelp: print_usage(); continue;
        case kVersion:
            ptb::display_version();
            st.listing_failed = st.listing_failed || !env::loaded();
            continue;
        case kShow:
            st.listing_failed = display_info() != 0 || !env::loaded() || st.listing_failed;
            continue;
        case 'u': st.upfw = true; continue;
        case 'a': st.analysis = true; continue;
        case 'e': st.oem = true; continue;
        case 'l': st.list = true; continue;
        case '?':
        default:
            if (opt != '?' && failure_text(opt)[0] != '\0') break;
            std::fflush(stdout);
            std::fprintf(stderr, "Error: Unknow option\n");
            st.error = true;
            return;
        }
        if (!apply_setting(st, opt, optarg)) {
            std::fflush(stdout);
            std::fputs(failure_text(opt), stderr);
            st.error = true;
        }
    }
    if (argc - optind == 1) {
        if (std::strlen(argv[optind]) >= kImagePathSize) {
            std::fprintf(stderr, "Error: image path longer than %zu characters\n", kImagePathSize - 1);
            st.error = true;
            return;
        }
        std::memset(st.image_path, 0, sizeof st.image_path);
        std::memcpy(st.image_path, argv[optind], std::strlen(argv[optind]));
        st.image_file = st.image_path;
    }
}

}  // namespace

// One line on the terminal, drawn over itself at most ten times a second and cleared when the
// partition is done, before the writer prints its result lines.
void draw_progress(const char *partition, uint64_t written, uint64_t total, bool done, void *) {
    static bool shown = false;
    static double start = 0, last = 0;
    if (written == 0 && !done && !shown) return;  // a partition's start: its erase comes first
    const double now = util::seconds_now();
    if (done) {
        if (shown) std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        shown = false;
        start = 0;
        return;
    }
    if (start == 0) start = now;
    if (shown && now - last < 0.1) return;
    last = now;
    const double elapsed = now - start > 1e-3 ? now - start : 1e-3;
    std::fflush(stdout);
    std::fprintf(stderr, "\r%s: %llu of %llu KiB written and verified, %.1f MiB/s\033[K", partition,
                 static_cast<unsigned long long>(written / 1024), static_cast<unsigned long long>(total / 1024),
                 static_cast<double>(written) / elapsed / (1024.0 * 1024.0));
    std::fflush(stderr);
    shown = true;
}

void print_usage() {
    std::printf("Usage:\n  update [OPTION] upfw_file \n  Writes to the specified MTD device.\n\n");
    for (const Option &o : kOptions) {
        if ((o.val >= 'A' && o.val <= 'Z') || (o.val >= 'a' && o.val <= 'z')) std::printf("-%c ", o.val);
        else std::printf("   ");
        std::printf("--%s", o.name);
        if (o.arg[0] != '\0') std::printf(" [%s]", o.arg);
        std::printf("\t%s\n", o.help);
    }
    std::printf("\n");
}

int run(int argc, char **argv) {
    static RunState st;
    st = RunState();
    std::snprintf(st.image_path, sizeof st.image_path, "%s", kDefaultImage);
    st.image_file = platform::rooted(kDefaultImage);

    // One run at a time: another run's saves, made after this one read the environment, would
    // otherwise be overwritten by this one's, and two updates would write the same partitions.
    const platform::UniqueFd lock = platform::lock_device(platform::kRunLock, "update");
    env_init();
    parse_command_line(st, argc, argv);
    if (st.error) {
        print_usage();
        return -1;
    }
    // The jobs, in a fixed order whatever the order of the options. They read the image through
    // one descriptor, opened once: the check, the listing, the extraction and the update all see
    // the file that was there when the run began, whatever is renamed over the path meanwhile.
    // An image that cannot be opened is left to each job, which says so in its own words.
    // Its header is read once too: the jobs go by the header the check judged, so that a file
    // rewritten in place after the check cannot bring another release past it (the update then
    // finds components that do not match the header, or a signature that does not).
    const char *image_file = st.image_file.c_str();
    update::JobImage opened;
    if (st.upfw || st.analysis || st.oem || st.list) opened = update::open_job_image(image_file);
    const upfw_header *judged = opened.judged();
    // The image suits this device, or no job acts on it: the rollback floor holds for -e too,
    // which skips the compatibility rules.
    if ((st.upfw || st.analysis || st.oem) &&
        update::compatibility(opened, !st.oem) != 0) {
        UPFW_log(kMismatch, "firmware mismatch!\n");
        return kMismatch;
    }
    if (st.list) {
        std::printf("List upfw %s infomation.\n", st.image_path);
        int r = judged ? (upfw::image::list_image(*judged), 0) : opened.require_header(image_file);
        if (r != 0) {
            std::fflush(stdout);
            std::fprintf(stderr, "List upfw %s infomation failed!\n", st.image_path);
            return r;
        }
    }
    if (st.analysis || st.oem) {
        std::printf("Analysis image %s \n", st.image_path);
        int r = upfw::image::extract_image(opened, image_file, 0);
        if (r != 0) {
            char msg[kMessageSize];
            std::snprintf(msg, sizeof msg, "Analysis %s faild!\n", st.image_path);
            std::fflush(stdout);
            UPFW_log(r, msg);
            return r;
        }
    }
    if (!st.upfw) {
        env_deinit();
        return st.listing_failed ? -1 : 0;
    }
    // On a terminal the writes show their progress; output read by a program stays as it was.
    if (::isatty(STDERR_FILENO)) update::set_progress(draw_progress);
    std::printf("Begin update %s \n", st.image_path);
    const int r = update::run_update(opened, image_file);
    char msg[kMessageSize];
    std::snprintf(msg, sizeof msg, "%s\n", update::result_text(r));
    std::fflush(stdout);
    UPFW_log(r, msg);
    return r;
}

}  // namespace upfw::cli

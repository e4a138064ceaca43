// --show and --version: what is installed, the MTD table and the whole environment.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/fd.h"
#include "platform/root.h"
#include "ptb/ptb.h"
#include "util/words.h"
#include "upfw/env.h"
#include "upfw/ptb.h"

namespace upfw::ptb {

namespace {

// Selects the listing: kInfo serves display_info, kVersion serves --version, and they differ in
// the header text, the skip rule and the size format.
enum class Listing { kInfo, kVersion };

void list_records(Listing kind) {
    if (kind == Listing::kInfo) std::printf("Varnholt update version: %s \n", "1.0.1");
    else std::printf("Varnholt update version: %s\n", "0.1.0.1");
    // read_table with its default may store a boot-loader version read from `ver` while listing.
    const env_mtd_table table = read_table().env;
    for (const env_partition &rec : table.records) {
        // The info listing skips records with size 0; the version listing skips records with
        // version 0.
        if ((kind == Listing::kInfo ? rec.size : rec.ver) == 0) continue;
        switch (listed_as(table, rec.name)) {
        case Listed::kCurrent: std::printf("%s:(current)\n", rec.name); break;
        case Listed::kNfs: std::printf("%s:(nfs)\n", rec.name); break;
        case Listed::kPlain: std::printf("%s:\n", rec.name); break;
        }
        std::printf("\tversion = %s\n", upfw::util::version_text(rec.ver).c_str());
        // Info shows the size in hex and in KiB (for example 0x00020000 is 128 K); the version
        // listing shows KiB only.
        if (kind == Listing::kInfo)
            std::printf("\tsize    = 0x%08X (%d K)\n", rec.size, static_cast<int>(rec.size / 1024));
        else
            std::printf("\tsize    = %d K\n", static_cast<int>(rec.size / 1024));
        std::printf("\tdate    = %s\n", upfw::util::date_text(rec.date).c_str());
    }
}

// Copies the kernel's MTD table to stdout, as `cat /proc/mtd` would.
void print_proc_mtd() {
    upfw::platform::UniqueFile f(std::fopen(upfw::platform::rooted("/proc/mtd").c_str(), "re"));
    if (!f) {
        // Flushing stdout first keeps the listing ahead of the error when both streams reach one
        // terminal.
        std::fflush(stdout);
        std::fprintf(stderr, "cat: /proc/mtd: %s\n", std::strerror(errno));
        return;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) std::fwrite(buf, 1, n, stdout);
}

}  // namespace

void display_version() { list_records(Listing::kVersion); }

}  // namespace upfw::ptb

// Prints the records, /proc/mtd and the environment, in that order; a negative hs_printenv result
// is passed through.
extern "C" UPFW_API int display_info(void) {
    using namespace upfw::ptb;
    list_records(Listing::kInfo);
    std::printf("\nMore details:\n\n");
    std::printf("Mtd information: \n");
    print_proc_mtd();
    int r = hs_printenv();
    if (r < 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "hs_printenv faild!\n");
        return r;
    }
    return 0;
}

// The update inside the library, for the front ends that open the image themselves.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "image/image.h"
#include "upfw/image.h"

namespace upfw::update {

// The image the jobs of a run work on, opened once (image::Image::open), its reads tallied for
// the simulated device's counts, and its header read once, the one every job goes by. A failed
// open is noted as the cause for the programs that drive the jobs.
using JobImage = image::Image;
JobImage open_job_image(const char *path);

// One partition an update writes, in the order it writes them.
struct PlannedWrite {
    int entry;          // the image header entry written (0 boot loader, 1 kernel, 2 root filesystem, ...)
    int partition;      // the partition index written (g_part_str)
    uint32_t version;   // the version it installs
    uint32_t replaces;  // the version its record states now (unfinished: the one before); 0 for none
    uint32_t size;      // the component's bytes
    bool unfinished;    // its record is marked incomplete: a write of it never finished
};

// What an update does, as its checks find it before anything is stored.
struct Plan {
    char slot = 0;  // '1' or '2': the slot written, once the boot variables were read
    std::vector<PlannedWrite> writes;
    // Records of marked single copies that are whole again, stored with the save before the
    // writes (partition index, text): one holds a component of this image already, or the
    // contents it had and nothing is due there.
    std::vector<std::pair<int, std::string>> settled;
};

enum class Mode {
    kInstall,  // check, then write
    kCheck,    // every check up to the first save, that save tried in memory only; nothing changed
};

// UPFW_run_update of the opened image (image_path as messages name it): every read of the
// image, from its header to the last write, goes to its descriptor, and the update goes by the
// header read when it was opened (the one the compatibility check judged): components that no
// longer match it are refused. The result code of UPFW_run_update; with kCheck, 0 where the
// update would go on to store and write. plan, when given, receives the slot and the writes as
// far as they were found.
int run_update(const image::Image &image, const char *image_path, Mode mode = Mode::kInstall, Plan *plan = nullptr);

// Whether the image suits this device, as update -u, -a and -e judge it before they act, by the
// header read when it was opened (none: the compatibility rules say why in their words). On a
// device that trusts keys the image is authenticated first, quietly: one that fails is not
// judged by the rules but left to the job, which refuses it and says why, with nothing changed
// (the rules may leave a marker file). Then the rollback floor, and with rules the
// compatibility rules. 0, or -14 ("firmware mismatch!") after the rule's line; the result log
// is the caller's.
int compatibility(const image::Image &image, bool rules);

// The text of an update result code, as the result log and standard error give it.
const char *result_text(int code);

// The result code of a refusal by the compatibility rules or the rollback floor.
constexpr int kMismatch = -14;

}  // namespace upfw::update

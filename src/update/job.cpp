// What update -u, -a and -e judge before they act, shared by every front end, and the texts of
// the update's result codes.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "env/env.h"
#include "image/authenticity.h"
#include "platform/fd.h"
#include "policy/policy.h"
#include "ptb/ptb.h"
#include "update/progress.h"
#include "update/update.h"
#include "upfw/image.h"
#include "upfw/policy.h"
#include "upfw/ptb.h"
#include "upfw/update.h"
#include "util/outcome.h"

namespace upfw::update {

// Returns the image even when it failed to open; in that case errno is set from the image's own
// open error and the unreadable-image reason is noted, so callers must check valid() themselves.
JobImage open_job_image(const char *path) {
    JobImage image = image::Image::open(path, true);
    if (!image.valid()) {
        errno = image.open_error();
        util::note_reason(util::reason::kImageUnreadable, std::string("the image cannot be opened: ") + std::strerror(errno));
    }
    return image;
}

// Returns 0 or kMismatch. A judged header that fails the quiet trust check gives 0 here rather
// than kMismatch. Without rules, only the floor check applies, and only when a judged header
// exists; with rules, version_check judges the whole image.
int compatibility(const image::Image &image, bool rules) {
    const upfw_header *judged = image.judged();
    if (judged && !image::trusted_quietly(image.fd(), *judged)) return 0;
    if (!rules) return judged && !policy::floor_allows(*judged) ? kMismatch : 0;
    return policy::version_check(image) != 0 ? kMismatch : 0;
}

const char *result_text(int code) {
    static const char *const kTexts[] = {
        "update success!",
        "update faild!",
        "verify update firmware faild!",
        "analysis update firmware faild!",
        "update ptb partition faild!",
        "update bld partition faild!",
        "update hal partition faild!",
        "update dsp partition faild!",
        "update kernel partition faild!",
        "update filesys partition faild!",
        "update cmdline faild!",
        "kernel 1 version mismatch!",
        "kernel 2 version mismatch!",
    };
    // Codes 0 to -12 index the table by their negation: -9 gives "update filesys partition
    // faild!", and 0 gives success.
    if (code <= 0 && code >= -12) return kTexts[-code];
    if (code == kMismatch) return "firmware mismatch!";
    return "unknow error!";
}

}  // namespace upfw::update

namespace upfw::update {

namespace {

// The job as update -u runs it on the image at path: the compatibility check, then the update
// (only its checks, for kCheck), the outcome in result.
int run_job(const char *path, Mode mode, upfw_result *result) {
    // Cleared first so that a reason noted by an earlier job cannot end up in this job's result.
    util::clear_reason();
    // The cause, whatever refuses first: an environment that could not be read, or a caller
    // that never loaded it.
    env::require_loaded(false);
    // Stays default-built when no image is named or a check refuses it, so result->slot and the
    // write list then come from an empty plan.
    Plan plan;
    int code;
    // A missing path gives code -1, which result_text reports as "update faild!".
    if (!path) {
        util::note_reason(util::reason::kImageUnreadable, "no image named");
        std::fprintf(stderr, "Please input datafile\n");
        code = -1;
    } else {
        // As update -u opens it.
        const JobImage image = open_job_image(path);
        code = compatibility(image, true);
        if (code == 0) code = run_update(image, path, mode, &plan);
        platform::g_read_tally.fd = -1;
    }
    // Only an install is logged; a check reports through result alone.
    if (mode == Mode::kInstall) {
        char msg[UPFW_MESSAGE_SIZE];
        std::snprintf(msg, sizeof msg, "%s\n", result_text(code));
        std::fflush(stdout);
        UPFW_log(code, msg);
    }
    if (!result) return code;
    std::memset(result, 0, sizeof *result);
    result->code = code;
    const util::Reason why = util::noted_reason();
    // The reason id is kOk on success; otherwise it is the noted id, or kFailed when nothing was
    // noted.
    const char *id = code == 0 ? util::reason::kOk : why.id.empty() ? util::reason::kFailed : why.id.c_str();
    std::snprintf(result->reason, sizeof result->reason, "%s", id);
    // A check that passes says it would install. A failure prefers the noted message over the
    // generic text for its code.
    const std::string message = code == 0 ? (mode == Mode::kCheck ? "the image would be installed" : result_text(0))
                                          : why.message.empty() ? result_text(code) : why.message;
    std::snprintf(result->message, sizeof result->message, "%s", message.c_str());
    result->slot = ptb::slot_number(plan.slot);
    for (const PlannedWrite &w : plan.writes) {
        // At most UPFW_ENTRY_COUNT planned writes fit in the result; any further ones are left
        // out.
        if (result->write_count == UPFW_ENTRY_COUNT) break;
        upfw_planned_write &o = result->writes[result->write_count++];
        std::snprintf(o.partition, sizeof o.partition, "%s", g_part_str[w.partition]);
        std::snprintf(o.entry, sizeof o.entry, "%s", img_name[w.entry]);
        o.entry_index = w.entry;
        o.version = w.version;
        o.replaces = w.replaces;
        o.size = w.size;
        o.unfinished = w.unfinished ? 1 : 0;
    }
    return code;
}

// Carries the caller's C callback and its context through the single context pointer that
// set_progress passes along.
struct ProgressTo {
    upfw_progress_fn fn;
    void *context;
};

// Turns the bool done into the 0 or 1 the C callback expects.
void forward_progress(const char *partition, uint64_t written, uint64_t total, bool done, void *context) {
    const ProgressTo *to = static_cast<const ProgressTo *>(context);
    to->fn(partition, written, total, done ? 1 : 0, to->context);
}

}  // namespace

}  // namespace upfw::update

extern "C" {

UPFW_API int UPFW_check_image(const char *image_path, upfw_result *result) {
    // Kept alive for the whole check run.
    const upfw::util::Rehearsal rehearsal;
    return upfw::update::run_job(image_path, upfw::update::Mode::kCheck, result);
}

UPFW_API int UPFW_install_image(const char *image_path, upfw_progress_fn progress, void *context,
                                upfw_result *result) {
    // to lives on this stack frame, so the hook is cleared before returning and does not keep a
    // pointer to it.
    upfw::update::ProgressTo to{progress, context};
    if (progress) upfw::update::set_progress(upfw::update::forward_progress, &to);
    const int code = upfw::update::run_job(image_path, upfw::update::Mode::kInstall, result);
    if (progress) upfw::update::set_progress(nullptr);
    return code;
}

}  // extern "C"

// upfw check and upfw install: the library's check and install of an image, told in text or
// JSON. What an image would do is decided in the library alone, the same calls update -u makes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "cli/cli.h"
#include "front/commands.h"
#include "front/json.h"
#include "platform/lock.h"
#include "upfw/env.h"
#include "upfw/update.h"
#include "util/clock.h"
#include "util/words.h"

namespace upfw::front {

namespace {

Json version_or_null(uint32_t v) { return v ? Json(util::version_text(v)) : Json(nullptr); }

Json writes_of(const upfw_result &r) {
    Json writes = Json::array();
    for (int i = 0; i < r.write_count; ++i) {
        const upfw_planned_write &w = r.writes[i];
        writes.push_back({{"partition", w.partition},
                          {"entry", w.entry},
                          {"version", util::version_text(w.version)},
                          {"replaces", version_or_null(w.replaces)},
                          {"size", w.size},
                          {"unfinished", w.unfinished != 0}});
    }
    return writes;
}

Json outcome_of(const upfw_result &r) {
    return {{"ok", r.code == 0},
            {"code", r.code},
            {"reason", r.reason},
            {"message", r.message},
            {"slot", r.slot ? Json(r.slot) : Json(nullptr)},
            {"writes", writes_of(r)}};
}

void print_writes(const upfw_result &r) {
    for (int i = 0; i < r.write_count; ++i) {
        const upfw_planned_write &w = r.writes[i];
        std::fprintf(json_out(), "  %-9s <- %-5s %-12s", w.partition, w.entry, util::version_text(w.version).c_str());
        if (w.unfinished) std::fprintf(json_out(), " (its last write never finished)");
        else if (w.replaces) std::fprintf(json_out(), " (replaces %s)", util::version_text(w.replaces).c_str());
        std::fprintf(json_out(), ", %u bytes\n", w.size);
    }
}

// Reads the environment as update does: one run at a time, the lock held to the end.
platform::UniqueFd begin() {
    platform::UniqueFd lock = platform::lock_device(platform::kRunLock, "upfw");
    env_init();  // an environment that cannot be read is refused by the job, saying so
    return lock;
}

// Progress events: a partition's start and end always, and at most ten a second between.
void json_progress(const char *partition, uint64_t done, uint64_t total, int finished, void *context) {
    double &last = *static_cast<double *>(context);
    const double now = util::seconds_now();
    if (done != 0 && !finished && now - last < 0.1) return;
    last = now;
    emit({{"event", "progress"}, {"partition", partition}, {"done", done}, {"total", total}});
}

void terminal_progress(const char *partition, uint64_t done, uint64_t total, int finished, void *) {
    cli::draw_progress(partition, done, total, finished != 0, nullptr);
}

}  // namespace

int check_command(const std::string &image, bool json) {
    const platform::UniqueFd lock = begin();
    upfw_result r;
    UPFW_check_image(image.c_str(), &r);
    env_deinit();
    if (json) {
        emit(outcome_of(r));
    } else if (r.code == 0) {
        std::fprintf(json_out(), "%s: would be installed into slot %d, writing:\n", image.c_str(), r.slot);
        print_writes(r);
    } else {
        std::fprintf(json_out(), "%s: refused (%s): %s\n", image.c_str(), r.reason, r.message);
    }
    return r.code;
}

int install_command(const std::string &image, bool json) {
    const platform::UniqueFd lock = begin();
    upfw_result r;
    double last = 0;
    upfw_progress_fn progress = json ? json_progress : ::isatty(STDERR_FILENO) ? terminal_progress : nullptr;
    UPFW_install_image(image.c_str(), progress, &last, &r);
    env_deinit();
    if (json) {
        Json result = outcome_of(r);
        result.erase("writes");
        Json event = {{"event", "result"}};
        event.update(result);
        emit(event);
    } else if (r.code == 0) {
        std::fprintf(json_out(), "%s: installed into slot %d, which boots at the next start\n", image.c_str(), r.slot);
    } else {
        std::fprintf(json_out(), "%s: not installed (%s): %s\n", image.c_str(), r.reason, r.message);
    }
    return r.code;
}

}  // namespace upfw::front

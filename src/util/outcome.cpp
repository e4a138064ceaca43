/*
 * Holds the first reason noted since the last clear, trailing newlines trimmed, and a rehearsal
 * flag that each Rehearsal sets while it lives.
 */
#include "util/outcome.h"

namespace upfw::util {

namespace {
Reason g_reason;
bool g_rehearsing = false;
}  // namespace

void note_reason(const char *id, const std::string &message) {
    // An id already held wins, so later notes never replace the cause.
    if (!g_reason.id.empty()) return;
    g_reason.id = id;
    g_reason.message = message;
    while (!g_reason.message.empty() && g_reason.message.back() == '\n') g_reason.message.pop_back();
}

void clear_reason() { g_reason = Reason(); }

Reason noted_reason() { return g_reason; }

void restore_reason(const Reason &r) { g_reason = r; }

// Keeping the earlier flag lets a nested Rehearsal end without ending an outer one.
Rehearsal::Rehearsal() : was_(g_rehearsing) { g_rehearsing = true; }
Rehearsal::~Rehearsal() { g_rehearsing = was_; }

bool rehearsing() { return g_rehearsing; }

}  // namespace upfw::util

// upfw status: what the device runs and holds, for a person at a glance or as one JSON object.
#include <cstdio>
#include <string>

#include "front/commands.h"
#include "front/json.h"
#include "platform/lock.h"
#include "upfw/env.h"
#include "upfw/status.h"
#include "util/words.h"

namespace upfw::front {

namespace {

// Slot 0 becomes null in JSON, just as print_text reports a zero running or next slot as unknown.
Json slot_json(uint8_t slot) { return slot ? Json(slot) : Json(nullptr); }
// An empty string becomes null, so callers must pass a real string; a nullptr would be read
// through.
Json text_or_null(const char *text) { return text[0] ? Json(text) : Json(nullptr); }

// Builds the single status object. ordered_json keeps keys in insertion order, so the field order
// below is the order a reader sees.
Json status_json(const upfw_status &s) {
    Json j;
    j["running_slot"] = slot_json(s.running_slot);
    j["next_slot"] = slot_json(s.next_slot);
    j["switch_pending"] = s.switch_pending != 0;
    j["running_slot_error"] = text_or_null(s.running_error);
    j["default_environment"] = s.default_environment != 0;
    Json parts = Json::object();
    // Every partition gets an entry keyed by its g_part_str name, even incomplete ones or ones
    // without a record, which print_text shows differently or skips.
    for (int i = 0; i < UPFW_PART_COUNT; ++i) {
        const upfw_part_status &p = s.parts[i];
        Json part;
        // A missing version or date is null rather than a zero value rendered as text.
        part["version"] = p.has_version ? Json(util::version_text(p.version)) : Json(nullptr);
        part["size"] = p.size;
        part["date"] = p.has_date ? Json(util::date_text(p.date)) : Json(nullptr);
        part["complete"] = p.complete != 0;
        parts[g_part_str[i]] = part;
    }
    j["partitions"] = parts;
    j["keyed"] = s.keyed != 0;
    Json keys = Json::array(), refused = Json::array();
    // Only key_count and refused_count entries are listed; the truncation flags reach the text
    // output alone.
    for (uint32_t i = 0; i < s.key_count; ++i)
        keys.push_back({{"file", s.keys[i].file}, {"fingerprint", s.keys[i].fingerprint}});
    for (uint32_t i = 0; i < s.refused_count; ++i)
        refused.push_back({{"file", s.refused[i].file}, {"why", s.refused[i].why}});
    j["keys"] = keys;
    j["refused_keys"] = refused;
    j["trust_error"] = text_or_null(s.trust_error);
    j["rollback_floor"] = s.has_floor ? Json(util::version_text(s.floor)) : Json(nullptr);
    j["rollback_floor_error"] = text_or_null(s.floor_error);
    return j;
}

void print_text(const upfw_status &s) {
    if (s.default_environment)
        std::printf("warning:   neither environment copy on flash is valid: the built-in defaults are shown\n");
    if (s.running_slot) std::printf("running:   slot %u\n", s.running_slot);
    else std::printf("running:   unknown (%s)\n", s.running_error);
    // Next slot 0 means no single slot could be named; a pending switch is reported only when a
    // slot is known.
    if (!s.next_slot) std::printf("next boot: unknown (bootargs and bootcmd name no one slot)\n");
    else if (s.switch_pending) std::printf("next boot: slot %u, a switch is pending\n", s.next_slot);
    else std::printf("next boot: slot %u\n", s.next_slot);
    for (int i = 0; i < UPFW_PART_COUNT; ++i) {
        const upfw_part_status &p = s.parts[i];
        // An incomplete partition prints only the INCOMPLETE marker, never its version, size or
        // date.
        if (!p.complete) {
            std::printf("  %-10s INCOMPLETE (a write that never finished)\n", g_part_str[i]);
            continue;
        }
        // A complete partition without a record prints no line.
        if (!p.has_record) continue;
        std::printf("  %-10s %-12s %10u  %s\n", g_part_str[i], p.has_version ? util::version_text(p.version).c_str() : "-",
                    p.size, p.has_date ? util::date_text(p.date).c_str() : "-");
    }
    if (!s.keyed) std::printf("keys:      none, every image is accepted\n");
    for (uint32_t i = 0; i < s.key_count; ++i) std::printf("key:       %s %s\n", s.keys[i].file, s.keys[i].fingerprint);
    if (s.keys_truncated) std::printf("key:       and more\n");
    for (uint32_t i = 0; i < s.refused_count; ++i)
        std::printf("refused:   %s: %s\n", s.refused[i].file, s.refused[i].why);
    if (s.refused_truncated) std::printf("refused:   and more\n");
    if (s.trust_error[0]) std::printf("keys:      no image is accepted: %s\n", s.trust_error);
    // A usable floor wins; a floor_error is shown only without one, and "none" only when both are
    // absent.
    if (s.has_floor) std::printf("floor:     %s\n", util::version_text(s.floor).c_str());
    else if (s.floor_error[0]) std::printf("floor:     unusable, every image is refused: %s\n", s.floor_error);
    else std::printf("floor:     none\n");
}

}  // namespace

int status_command(bool json) {
    // The run lock every run takes before it reads the environment: no reading of a save that
    // another run is half-way through.
    const platform::UniqueFd lock = platform::lock_device(platform::kRunLock, "upfw");
    upfw_status s;
    // Either failure gives exit status 1, and the store is still closed before returning.
    if (env_init() != 0 || UPFW_get_status(&s) != 0) {
        // Standard output is flushed first so that anything already printed appears before the
        // error message.
        std::fflush(stdout);
        std::fprintf(stderr, "upfw: the boot environment cannot be read\n");
        env_deinit();
        return 1;
    }
    // The environment is closed before anything is printed; output comes from s alone.
    env_deinit();
    if (json) emit(status_json(s));
    else print_text(s);
    return 0;
}

}  // namespace upfw::front

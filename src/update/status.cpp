// The device's status in one reading: the slots, the records, the trust and the rollback floor.
// Nothing here writes: it is what a program asks before it decides to update or reboot.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "env/env.h"
#include "image/signature.h"
#include "image/trust.h"
#include "policy/policy.h"
#include "ptb/ptb.h"
#include "upfw/ptb.h"
#include "upfw/status.h"

namespace {

// snprintf truncates to N-1 characters and always terminates; a 10-byte field keeps 9.
template <size_t N>
void copy_text(char (&field)[N], const std::string &text) {
    std::snprintf(field, N, "%s", text.c_str());
}

// A record exists when its name is non-empty. Version and date are reported only for a record not
// marked incomplete, and only when nonzero, so a marked record shows neither even if it holds
// them.
void fill_parts(const upfw::ptb::Table &t, upfw_status *out) {
    for (int i = 0; i < UPFW_PART_COUNT; ++i) {
        const env_partition &rec = t.env.records[i];
        upfw_part_status &p = out->parts[i];
        const bool complete = !t.marks[i].incomplete;
        p.has_record = rec.name[0] != '\0';
        p.complete = complete;
        p.size = rec.size;
        p.has_version = complete && rec.ver != 0;
        p.version = p.has_version ? rec.ver : 0;
        p.has_date = complete && rec.date != 0;
        p.date = p.has_date ? rec.date : 0;
    }
}

// Keys and refusals fill their arrays up to UPFW_STATUS_MAX_KEYS each; a further one sets the
// truncated flag and the rest are dropped. keyed is set for every state but kAnyImage, and
// trust_error only for kNothing.
void fill_trust(upfw_status *out) {
    const upfw::image::Trust trust = upfw::image::load_trust(true);
    out->keyed = trust.state != upfw::image::Trust::kAnyImage;
    for (const upfw::crypto::Key &k : trust.keys) {
        if (out->key_count == UPFW_STATUS_MAX_KEYS) {
            out->keys_truncated = 1;
            break;
        }
        upfw_key_status &s = out->keys[out->key_count++];
        copy_text(s.file, k.file());
        copy_text(s.fingerprint, "sha256:" + upfw::image::sig::hex(k.fingerprint(), upfw::image::sig::kDigestSize));
    }
    for (const upfw::image::Trust::Refused &r : trust.refused) {
        if (out->refused_count == UPFW_STATUS_MAX_KEYS) {
            out->refused_truncated = 1;
            break;
        }
        upfw_refused_key &s = out->refused[out->refused_count++];
        copy_text(s.file, r.file);
        copy_text(s.why, r.why);
    }
    if (trust.state == upfw::image::Trust::kNothing) copy_text(out->trust_error, trust.why);
}

// An absent floor leaves both has_floor and floor_error empty; a present one that gives a reason
// fills floor_error instead.
void fill_floor(upfw_status *out) {
    bool present = false;
    uint32_t floor = 0;
    const std::string why = upfw::policy::rollback_floor(&present, &floor);
    if (!present) return;
    if (!why.empty()) {
        copy_text(out->floor_error, why);
        return;
    }
    out->has_floor = 1;
    out->floor = floor;
}

}  // namespace

extern "C" {

UPFW_API int UPFW_get_status(upfw_status *out) {
    if (!out) return upfw::ptb::invalid_argument();
    if (!upfw::env::require_loaded()) {
        errno = EINVAL;
        return -1;
    }
    // Zeroed first, so the key counters fill_trust increments start at 0 and every text field
    // starts empty.
    std::memset(out, 0, sizeof *out);
    out->default_environment = upfw::env::defaults_in_use() ? 1 : 0;
    const upfw::ptb::Table read = upfw::ptb::read_table(false);
    const env_mtd_table &table = read.env;
    mtd_part_info map[UPFW_PART_COUNT];
    // Without a device map the slot names still resolve; only device numbers and nodes do not.
    if (get_mtd_info(map) != 0) std::memset(map, 0, sizeof map);

    std::string why;
    out->running_slot = static_cast<uint8_t>(upfw::ptb::slot_number(upfw::ptb::running_root_slot(table, map, &why)));
    // Slot 0 means the running slot could not be determined, and running_error says why.
    if (out->running_slot == 0) copy_text(out->running_error, why);
    out->next_slot = static_cast<uint8_t>(upfw::ptb::next_boot_slot(table));
    // Pending only when both slots are known and differ: running 1 with next 2 gives true, running
    // 0 gives false.
    out->switch_pending = out->running_slot != 0 && out->next_slot != 0 && out->running_slot != out->next_slot;
    fill_parts(read, out);
    fill_trust(out);
    fill_floor(out);
    return 0;
}

}  // extern "C"

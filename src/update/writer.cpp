/*
 * Holds what the two flash writers share. Requests are matched to partitions by name, and progress
 * goes to the single installed reporter. Component hands out a component's bytes either from a
 * whole copy in memory or from a read-ahead window on the image. expectation and expected_of give
 * the CRC-32 and signed SHA-256 to check against before anything is erased, and written_matches
 * applies them to the bytes read back. mark_before_erase must run before the erase and
 * store_record only after a verified write, so an interrupted write leaves its record marked
 * incomplete.
 */
#include "update/writer.h"

#include "update/contents.h"
#include "update/progress.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "env/crc32.h"
#include "image/authenticity.h"
#include "image/crypto.h"
#include "image/image.h"
#include "platform/fd.h"
#include "platform/root.h"
#include "ptb/ptb.h"
#include "upfw/image.h"
#include "upfw/ptb.h"
#include "util/outcome.h"

namespace upfw::update {

namespace {

// The installed reporter and its context, shared by every write in the process; while null,
// progress() returns at once.
Progress g_progress = nullptr;
void *g_progress_context = nullptr;

// Partitions of the A/B slots: each written while the other one runs.
constexpr int kSlotParts[] = {ptb::kKer1, ptb::kKer2, ptb::kFs1, ptb::kFs2};

}  // namespace

// The name field need not be NUL-terminated, so strnlen bounds it; the match with g_part_str is
// exact, and no match gives -1.
int partition_of(const update_part &req) {
    const std::string name(req.name, strnlen(req.name, sizeof req.name));
    for (int i = 0; i < UPFW_PART_COUNT; ++i)
        if (name == g_part_str[i]) return i;
    return -1;
}

bool single_copy(const update_part &req) {
    const int index = partition_of(req);
    if (index < 0) return false;
    for (int slot : kSlotParts)
        if (index == slot) return false;
    return true;
}

void set_progress(Progress reporter, void *context) {
    g_progress = reporter;
    g_progress_context = context;
}

void progress(const update_part &req, uint64_t written, bool done) {
    if (!g_progress) return;
    // One byte longer than the field, so that a name filling the whole field still gets its
    // terminator.
    char name[sizeof req.name + 1];
    std::snprintf(name, sizeof name, "%.*s", static_cast<int>(sizeof req.name), req.name);
    g_progress(name, written, req.size, done, g_progress_context);
}

std::string device_of(const update_part &req) {
    return std::string(req.dev, strnlen(req.dev, sizeof req.dev));
}

bool Component::load(ssize_t *got) {
    // At least one byte is asked for, so an empty component gets a non-null buffer and a null one
    // always means the allocation failed.
    bytes_.reset(new (std::nothrow) unsigned char[size_ ? size_ : 1]);
    if (!bytes_) {
        *got = static_cast<ssize_t>(size_);
        return false;
    }
    *got = platform::read_full(image_, bytes_.get(), size_, offset_);
    if (*got != static_cast<ssize_t>(size_)) {
        // A short count comes with no errno of its own, so ENODATA gives the failure one.
        if (*got >= 0) errno = ENODATA;  // the image ends inside the component
        bytes_.reset();
        return false;
    }
    loaded_ = true;
    return true;
}

bool Component::matches(const std::string &dev, const Expected &want) const {
    const uint32_t crc = env::crc32_update(0, bytes_.get(), size_);
    std::fflush(stdout);
    if (crc != want.crc32) {
        std::fprintf(stderr,
                     "Error: the component for %s read from the image has CRC-32 0x%08x, the image header gives "
                     "0x%08x: the image changed; nothing erased\n",
                     dev.c_str(), crc, want.crc32);
        util::note_reason(util::reason::kDamaged, "the component for " + dev + " changed since the image was verified");
        return false;
    }
    if (!want.has_sha256) return true;
    crypto::Sha256 sha;
    unsigned char got[sizeof want.sha256];
    sha.update(bytes_.get(), size_);
    if (!sha.final(got) || std::memcmp(got, want.sha256, sizeof got) != 0) {
        std::fprintf(stderr,
                     "Error: the component for %s read from the image differs from the signed image: its SHA-256 is "
                     "not the signed one; nothing erased\n",
                     dev.c_str());
        util::note_reason(util::reason::kBadSignature, "the component for " + dev + " differs from the signed image");
        return false;
    }
    return true;
}

const unsigned char *Component::view(size_t len, uint64_t pos) const {
    // The test is written as len <= size_ - pos so that pos + len cannot overflow; with size 100,
    // pos 90 and len 20 it gives nullptr.
    if (loaded_) return pos <= size_ && len <= size_ - pos ? bytes_.get() + pos : nullptr;
    if (pos >= window_at_ && pos + len <= window_at_ + window_len_) return window_.get() + (pos - window_at_);
    // Read ahead from pos, the rest of the component at most; past its end (a padded last page)
    // as far as asked.
    if (len > kWindow) return nullptr;
    if (!window_) window_.reset(new (std::nothrow) unsigned char[kWindow]);
    if (!window_) return nullptr;
    const uint64_t rest = pos < size_ ? size_ - pos : 0;
    // Reads max(rest, len) but no more than kWindow. With size 1000, pos 900 and len 2048 (a
    // padded last page) it reads 2048; with pos 0, a 1 MiB component and len 4096 it reads 256
    // KiB.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kWindow, std::max<uint64_t>(rest, len)));
    // Cleared before the read overwrites the buffer, so a refill that fails leaves no stale window
    // that a later hit could return.
    window_len_ = 0;
    const ssize_t n = platform::read_full(image_, window_.get(), want, static_cast<int64_t>(offset_ + pos));
    // Bytes past len but short of want still count; fewer than len fails the view.
    if (n < static_cast<ssize_t>(len)) return nullptr;
    window_at_ = pos;
    window_len_ = static_cast<size_t>(n);
    return window_.get();
}

ssize_t Component::read(void *buf, size_t len, uint64_t pos) const {
    if (!loaded_) {
        if (const unsigned char *v = view(len, pos)) {
            std::memcpy(buf, v, len);
            return static_cast<ssize_t>(len);
        }
        // A window that cannot be had: these bytes alone, read again, so that a read that fails
        // or comes short does so as and where a read of them would.
        return platform::read_full(image_, buf, len, static_cast<int64_t>(offset_ + pos));
    }
    // At or past the end a loaded read gives 0; otherwise the copy is clamped to the component's
    // end.
    if (pos >= size_) return 0;
    const size_t n = len < size_ - pos ? len : static_cast<size_t>(size_ - pos);
    std::memcpy(buf, bytes_.get() + pos, n);
    return static_cast<ssize_t>(n);
}

bool expectation(const image::Image &image, const update_part &req, Expected *out) {
    // A header that could not be read is all zero: no entry, and no signature can be checked
    // against it.
    const upfw_header &h = image.header();
    int index = -1;
    // The last entry matching both offset and size wins; an empty request searches nothing and
    // keeps index -1.
    for (int i = 0; req.size != 0 && i < UPFW_ENTRY_COUNT; ++i)
        if (h.entries[i].offset == req.offset && h.entries[i].size == req.size) index = i;
    if (req.size != 0 && index < 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "Error: no entry of the image header holds 0x%08x bytes at 0x%08x\n", req.size,
                     req.offset);
        return false;
    }
    image::SignedDigests digests;
    // Authentication runs even for an empty component, so an untrusted image is refused either
    // way.
    if (!image::authenticate(image.fd(), h, &digests)) return false;
    // Nothing to write: the CRC of no data is 0.
    *out = index < 0 ? Expected() : expected_of(h.entries[index].crc32, digests, index);
    return true;
}

Expected expected_of(uint32_t crc32, const image::SignedDigests &digests, int index) {
    Expected e;
    e.crc32 = crc32;
    // A digest is expected only when the signature was checked and covers this entry.
    if (digests.checked && digests.has[index]) {
        e.has_sha256 = true;
        std::memcpy(e.sha256, digests.sha256[index], sizeof e.sha256);
    }
    return e;
}

bool written_matches(const update_part &req, uint32_t crc, crypto::Sha256 *sha, const Expected &want) {
    if (crc != want.crc32) {
        std::fflush(stdout);
        std::fprintf(stderr, "Error: the data written to %s have CRC-32 0x%08x, the image header gives 0x%08x\n",
                     device_of(req).c_str(), crc, want.crc32);
        util::note_reason(util::reason::kVerifyFailed, "the data written to " + device_of(req) + " differ from the image");
        return false;
    }
    if (!want.has_sha256) return true;
    unsigned char got[sizeof want.sha256];
    // When a digest is expected, a null sha fails the check like a wrong digest.
    if (!sha || !sha->final(got) || std::memcmp(got, want.sha256, sizeof got) != 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "Error: the data written to %s differ from the signed image: their SHA-256 is not the signed one\n",
                     device_of(req).c_str());
        util::note_reason(util::reason::kVerifyFailed, "the data written to " + device_of(req) + " differ from the signed image");
        return false;
    }
    return true;
}

int mark_before_erase(const update_part &req, platform::MtdDevice &mtd, const platform::MtdInfo &info,
                      const char *fail_text) {
    const int index = partition_of(req);
    // A record that is already marked gets no second save, so the first mark and the former
    // contents it kept stay as stored.
    if (index < 0 || ptb::record_incomplete(index)) return 0;
    const ptb::Table table = ptb::read_table();
    ptb::FormerContents former;
    // Only single copies record what they held; A/B slot partitions keep a default FormerContents.
    if (single_copy(req)) former = former_contents(mtd, info, table.env.records[index]);
    const std::string text = ptb::incomplete_record_text(index, ptb::installed_version(table, index), former);
    if (ptb::store_records({{index, text}}, nullptr) != 0) {
        util::note_reason(util::reason::kEnvironmentWriteFailed, "the record of " + device_of(req) + " cannot be marked");
        std::fprintf(stderr, "%s", fail_text);
        return -1;
    }
    return 0;
}

int store_record(const update_part &req, const char *fail_text) {
    const int index = partition_of(req);
    if (index < 0) {
        std::fprintf(stderr, "Not valid image, exit without update ptb!\n");
        return -1;
    }
    // Read afresh, so fields this function does not set keep their stored values.
    env_partition rec = ptb::read_table().env.records[index];
    // The record goes under the partition written, whatever name its old text carried.
    std::snprintf(rec.name, sizeof rec.name, "%s", g_part_str[index]);
    rec.size = req.size;
    rec.ver = req.version;
    rec.date = req.date;
    if (set_env_partition(&rec) < 0) {
        util::note_reason(util::reason::kEnvironmentWriteFailed, "the record of " + device_of(req) + " cannot be stored");
        std::fprintf(stderr, "%s", fail_text);
        return -1;
    }
    // Flushes once the record is stored, before success is reported.
    platform::sync_all();
    return 0;
}

}  // namespace upfw::update

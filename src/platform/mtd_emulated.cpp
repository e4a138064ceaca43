// Emulated flash: a regular file standing in for an MTD device, described by "<file>.mtd", with
// the simulated device's fault switches and counts under <root>/sim.
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "platform/mtd_backend.h"
#include "platform/root.h"
#include "util/text.h"

namespace upfw::platform {

namespace {

using util::parse_number;
using util::trim;

// The kernel's internal ENOTSUPP, which mtdchar passes to user space for MEMLOCK on NAND.
constexpr int kErrNotSupp = 524;
constexpr uint32_t kCapNor = MTD_WRITEABLE | MTD_BIT_WRITEABLE;
constexpr uint32_t kCapNand = MTD_WRITEABLE;

template <typename Out>
bool parse_list(const std::string &s, Out add) {
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, ',')) {
        item = trim(item);
        if (item.empty()) continue;
        uint64_t v;
        if (!parse_number(item, UINT64_MAX, &v)) return false;
        add(v);
    }
    return true;
}

std::string join(const std::set<uint32_t> &values) {
    std::string out;
    for (uint32_t v : values) {
        if (!out.empty()) out += ',';
        out += std::to_string(v);
    }
    return out;
}

bool is_pow2(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Emulated flash is read and programmed in a window of its file mapped into memory: a page is
// programmed and read back in the file's own pages, with no system call and no copy, and every
// other process sees a write at once. One window serves the whole process, so two devices open
// on one file see each other's writes, and the memory held does not grow with the partition.
// Not for use by several threads at once.
class FlashCache {
public:
    static constexpr uint64_t kSize = 512u << 10;

    ~FlashCache() { settle(); }

    // The cells at pos of the file open as fd (writable or not, identified by st, of file_size
    // bytes); *len is cut to what lies in the window (at least one). Null with errno when the
    // file cannot be mapped, or EIO when it has become shorter than the device: its cells are
    // gone, and touching a mapping past a file's end would kill the process.
    unsigned char *at(int fd, bool writable, const struct stat &st, uint64_t file_size, uint64_t pos, size_t *len) {
        if (!holds(st, pos) || (writable && !writable_)) {
            settle();
            const uint64_t start = pos - pos % kSize;
            const size_t length = static_cast<size_t>(std::min<uint64_t>(kSize, file_size - start));
            struct stat now;
            if (::fstat(fd, &now) != 0) return nullptr;
            if (static_cast<uint64_t>(now.st_size) < start + length) {
                errno = EIO;
                return nullptr;
            }
            void *m = ::mmap(nullptr, length, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED | MAP_POPULATE,
                             fd, static_cast<off_t>(start));
            if (m == MAP_FAILED) return nullptr;
            map_ = static_cast<unsigned char *>(m);
            dev_ = st.st_dev;
            ino_ = st.st_ino;
            start_ = start;
            length_ = length;
            writable_ = writable;
        }
        *len = static_cast<size_t>(std::min<uint64_t>(*len, start_ + length_ - pos));
        return map_ + (pos - start_);
    }

    // Lets the window go.
    void settle() {
        if (map_) ::munmap(map_, length_);
        map_ = nullptr;
    }

    static FlashCache &cache() {
        static FlashCache c;
        return c;
    }

private:
    bool holds(const struct stat &st, uint64_t pos) const {
        return map_ && st.st_dev == dev_ && st.st_ino == ino_ && pos >= start_ && pos < start_ + length_;
    }

    unsigned char *map_ = nullptr;
    bool writable_ = false;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    uint64_t start_ = 0, length_ = 0;
};

}  // namespace

int settle_emulated_flash() {
    FlashCache::cache().settle();
    return 0;
}

namespace {

// The simulated device's count of every flash access, for a benchmark that compares what an
// update did with the least it needs: switched on by R/sim/opcount, where each process appends
// its counts as it exits, one line a device, and the bytes it read of the update image.
struct OpCounts {
    uint64_t erases = 0, erased_bytes = 0, programs = 0, programmed_bytes = 0, reads = 0, read_bytes = 0, marks = 0;
};
struct OpCounter {
    std::string file;
    std::map<std::string, OpCounts> devices;

    static OpCounter &get() {
        static OpCounter c;
        return c;
    }
    static OpCounts *of(const std::string &sim_dir, const std::string &device) {
        OpCounter &c = get();
        if (c.file.empty()) {
            struct stat st;
            if (sim_dir.empty() || ::stat((sim_dir + "/opcount").c_str(), &st) != 0) return nullptr;
            c.file = sim_dir + "/opcount";
            std::atexit([] { get().report(); });
        }
        return &c.devices[device];
    }
    void report() const {
        std::ofstream out(file, std::ios::app);
        for (const auto &d : devices)
            out << d.first << " erases " << d.second.erases << ' ' << d.second.erased_bytes << " programs "
                << d.second.programs << ' ' << d.second.programmed_bytes << " reads " << d.second.reads << ' '
                << d.second.read_bytes << " marks " << d.second.marks << '\n';
        if (g_read_tally.fd >= 0 || g_read_tally.bytes) out << "image reads " << g_read_tally.bytes << '\n';
    }
};

// The power of the simulated device fails: the whole device stops, so the mark tells every
// other process of the run (see run_command) before this one is killed.
[[noreturn]] void power_fails() {
    // What was done before the power failed is in the file already.
    std::ofstream(root() + "/sim/poweroff") << "off\n";
    ::raise(SIGKILL);
    std::abort();
}

// Emulated flash: the description of one regular file standing in for an MTD device, and the
// simulated device's shared fault switches (power cut, operation log) under <root>/sim.
struct Emulation {
    MtdInfo geo;
    struct stat file {};  // which file: the process's window is told apart by it
    bool writable = false;
    std::set<uint32_t> bad, fail_erase, fail_write, weak;
    std::vector<uint64_t> read_flip;
    std::string desc_path;
    std::string shown_path;
    std::string sim_dir;
    bool log_ops = false;
    OpCounts *counts = nullptr;  // when the simulated device counts flash accesses
    bool power_cut = false;
    bool tear = false;
    uint64_t cut_after = 0;

    bool load(const std::string &path);
    bool store_bad() const;
    int begin_op(const char *what, uint64_t offset, uint64_t length);
    bool nand() const { return geo.type == kMtdNand; }
    uint32_t block_of(uint64_t offset) const { return static_cast<uint32_t>(offset / geo.erasesize); }
};

// A description that cannot be read as written names the file (as the device sees it) and
// the key on stderr, so that a mistyped fault switch does not pass for a refusal of the tool.
bool Emulation::load(const std::string &path) {
    desc_path = path + ".mtd";
    std::string r = root();
    if (!r.empty()) {
        sim_dir = r + "/sim";
        std::string rr = rooted("/");
        shown_path = path.compare(0, rr.size(), rr) == 0 ? path.substr(rr.size() - 1) : path;
    } else {
        shown_path = path;
    }
    auto refuse = [&](const std::string &why) {
        std::fprintf(stderr, "upfw: %s.mtd: %s\n", shown_path.c_str(), why.c_str());
        errno = EINVAL;
        return false;
    };
    auto bad_value = [&](const std::string &key, const std::string &val) {
        return refuse("bad value \"" + val + "\" for key \"" + key + "\"");
    };
    geo.type = kMtdNor;
    geo.erasesize = 0x10000;
    geo.writesize = 1;
    geo.oobsize = 0;
    std::ifstream in(desc_path);
    if (!in) {
        // A bare dump without a description reads as NOR with 64 KiB sectors.
        if (errno != ENOENT) return false;
    }
    std::string line, erasesize_text = "0x10000", writesize_text = "1";
    while (std::getline(in, line)) {
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        line = trim(line);
        if (line.empty()) continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) return refuse("line \"" + line + "\" is not key=value");
        std::string key = trim(line.substr(0, eq));
        std::string val = trim(line.substr(eq + 1));
        uint64_t v = 0;
        auto add_to = [](std::set<uint32_t> &set) {
            return [&set](uint64_t x) { set.insert(static_cast<uint32_t>(x)); };
        };
        bool ok = true;
        if (key == "type") {
            if (val == "nor") geo.type = kMtdNor;
            else if (val == "nand") geo.type = kMtdNand;
            else if (parse_number(val, UINT64_MAX, &v) && v <= 255) geo.type = static_cast<uint8_t>(v);
            else ok = false;
        } else if (key == "erasesize" || key == "writesize" || key == "oobsize") {
            ok = parse_number(val, UINT64_MAX, &v) && v <= UINT32_MAX;
            uint32_t &field = key == "erasesize" ? geo.erasesize
                              : key == "writesize" ? geo.writesize : geo.oobsize;
            field = static_cast<uint32_t>(v);
            if (key == "erasesize") erasesize_text = val;
            if (key == "writesize") writesize_text = val;
        } else if (key == "bad") {
            ok = parse_list(val, add_to(bad));
        } else if (key == "fail_erase") {
            ok = parse_list(val, add_to(fail_erase));
        } else if (key == "fail_write") {
            ok = parse_list(val, add_to(fail_write));
        } else if (key == "weak") {
            ok = parse_list(val, add_to(weak));
        } else if (key == "read_flip") {
            ok = parse_list(val, [this](uint64_t x) { read_flip.push_back(x); });
        } else {
            return refuse("unknown key \"" + key + "\"");
        }
        if (!ok) return bad_value(key, val);
    }
    if (!is_pow2(geo.erasesize)) return bad_value("erasesize", erasesize_text);
    if (geo.writesize == 0 || geo.erasesize % geo.writesize != 0) return bad_value("writesize", writesize_text);
    geo.flags = geo.type == kMtdNor ? kCapNor : kCapNand;

    if (!sim_dir.empty()) {
        struct stat st;
        log_ops = ::stat((sim_dir + "/flash.log").c_str(), &st) == 0;
        counts = OpCounter::of(sim_dir, shown_path);
        std::ifstream cut(sim_dir + "/powercut");
        if (cut) {
            power_cut = true;
            while (std::getline(cut, line)) {
                line = trim(line);
                if (line.rfind("after=", 0) == 0) parse_number(line.substr(6), UINT64_MAX, &cut_after);
                else if (line == "tear=1") tear = true;
            }
        }
    }
    return true;
}

bool Emulation::store_bad() const {
    std::vector<std::string> lines;
    {
        std::ifstream in(desc_path);
        std::string line;
        while (std::getline(in, line)) {
            size_t eq = line.find('=');
            if (eq == std::string::npos || trim(line.substr(0, eq)) != "bad") lines.push_back(line);
        }
    }
    lines.push_back("bad=" + join(bad));
    std::string tmp = desc_path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        for (const auto &l : lines) out << l << '\n';
        if (!out.flush()) return false;
    }
    return ::rename(tmp.c_str(), desc_path.c_str()) == 0;
}

// Counts one flash operation (erase, write, bad-block mark) of the simulated device and logs
// it. Returns 0 to carry it out, 1 when the power fails during it (tear it, then cut), or
// kills the process at once when the power fails before it.
int Emulation::begin_op(const char *what, uint64_t offset, uint64_t length) {
    if (!log_ops && !power_cut) return 0;
    std::string counter = sim_dir + "/flashops";
    uint64_t n = 0;
    {
        std::ifstream in(counter);
        std::string s;
        if (in >> s) parse_number(s, UINT64_MAX, &n);
    }
    ++n;
    {
        std::ofstream out(counter, std::ios::trunc);
        out << n << '\n';
    }
    if (log_ops) {
        std::ofstream log(sim_dir + "/flash.log", std::ios::app);
        char buf[160];
        std::snprintf(buf, sizeof buf, "%" PRIu64 " %s %s 0x%" PRIx64 " 0x%" PRIx64 "\n", n, what,
                      shown_path.c_str(), offset, length);
        log << buf;
    }
    if (power_cut && n > cut_after) {
        // A device whose power is already off does nothing; say how to bring it back.
        struct stat st;
        if (::stat((sim_dir + "/poweroff").c_str(), &st) == 0)
            std::fprintf(stderr, "upfw: the simulated device is powered off (upfw-sim --root %s poweron)\n",
                         root().c_str());
        if (tear) return 1;
        power_fails();
    }
    return 0;
}

// Programming only clears bits: the cells become cells AND data. The window and the caller's
// buffer never overlap, which lets the compiler take the widest registers it has.
void program(unsigned char *__restrict cells, const unsigned char *__restrict data, size_t n) {
    for (size_t i = 0; i < n; ++i) cells[i] &= data[i];
}

class EmulatedMtd final : public MtdBackend {
public:
    EmulatedMtd(UniqueFd fd, Emulation emu) : fd_(std::move(fd)), emu_(std::move(emu)) {}

    bool emulated() const override { return true; }
    int close() override;
    int info(MtdInfo *out) const override;
    int erase(uint64_t start, uint64_t length) override;
    int lock(uint64_t start, uint64_t length) override;
    int unlock(uint64_t start, uint64_t length) override { return lock(start, length); }
    int block_is_bad(uint64_t offset) override;
    int mark_bad(uint64_t offset) override;
    ssize_t read(void *buf, size_t count) override;
    ssize_t write(const void *buf, size_t count) override;
    ssize_t pread(void *buf, size_t count, uint64_t offset) override { return read_at(buf, count, offset); }
    ssize_t pwrite(const void *buf, size_t count, uint64_t offset) override { return write_at(buf, count, offset); }
    int64_t seek(int64_t offset, int whence) override;

private:
    // The cells at pos, *len cut to what lies together there; null with errno.
    unsigned char *cells(uint64_t pos, size_t *len) {
        return FlashCache::cache().at(fd_.get(), emu_.writable, emu_.file, emu_.geo.size, pos, len);
    }
    ssize_t read_at(void *buf, size_t count, uint64_t pos);
    ssize_t write_at(const void *buf, size_t count, uint64_t pos);

    UniqueFd fd_;
    Emulation emu_;
};

int EmulatedMtd::close() {
    settle_emulated_flash();
    return fd_.close();
}

int EmulatedMtd::info(MtdInfo *out) const {
    *out = emu_.geo;  // its size was taken at open: a partition does not change size
    return 0;
}

int EmulatedMtd::erase(uint64_t start, uint64_t length) {
    MtdInfo geo;
    if (info(&geo) != 0) return -1;
    if (length == 0) return 0;
    const uint64_t es = geo.erasesize;
    if (start % es != 0 || length % es != 0 || start + length > geo.size || start + length < start) {
        errno = EINVAL;
        return -1;
    }
    if (!emu_.writable) {
        errno = EBADF;
        return -1;
    }
    const bool torn = emu_.begin_op("erase", start, length) == 1;
    const uint64_t end = torn ? start + length / 2 : start + length;
    // The blocks up to the first that fails are erased, a run of them at once.
    auto erase_run = [this](uint64_t from, uint64_t to) {
        for (uint64_t at = from; at < to;) {
            size_t n = static_cast<size_t>(to - at);
            unsigned char *c = cells(at, &n);
            if (!c) return false;
            std::memset(c, 0xFF, n);
            at += n;
        }
        return true;
    };
    uint64_t b = start;
    for (; b < end; b += es) {
        const uint32_t blk = emu_.block_of(b);
        if ((emu_.nand() && emu_.bad.count(blk)) || emu_.fail_erase.count(blk)) {
            if (!erase_run(start, b)) return -1;
            errno = EIO;
            return -1;
        }
    }
    if (!erase_run(start, end)) return -1;
    if (torn) power_fails();
    if (emu_.counts) {
        ++emu_.counts->erases;
        emu_.counts->erased_bytes += length;
    }
    return 0;
}

int EmulatedMtd::lock(uint64_t start, uint64_t length) {
    MtdInfo geo;
    if (info(&geo) != 0) return -1;
    if (emu_.nand()) {
        errno = kErrNotSupp;
        return -1;
    }
    if (start + length > geo.size || start + length < start) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

int EmulatedMtd::block_is_bad(uint64_t offset) {
    MtdInfo geo;
    if (info(&geo) != 0) return -1;
    if (offset >= geo.size) {
        errno = EINVAL;
        return -1;
    }
    return emu_.nand() && emu_.bad.count(emu_.block_of(offset)) ? 1 : 0;
}

int EmulatedMtd::mark_bad(uint64_t offset) {
    MtdInfo geo;
    if (info(&geo) != 0) return -1;
    if (!emu_.nand()) {
        errno = EOPNOTSUPP;
        return -1;
    }
    if (offset >= geo.size) {
        errno = EINVAL;
        return -1;
    }
    bool torn = emu_.begin_op("markbad", offset, geo.erasesize) == 1;
    if (torn) power_fails();
    emu_.bad.insert(emu_.block_of(offset));
    if (!emu_.store_bad()) {
        errno = EIO;
        return -1;
    }
    if (emu_.counts) ++emu_.counts->marks;
    return 0;
}

int64_t EmulatedMtd::seek(int64_t offset, int whence) {
    int64_t base = 0;
    if (whence == SEEK_CUR) base = ::lseek(fd_.get(), 0, SEEK_CUR);
    else if (whence == SEEK_END) base = emu_.geo.size;
    else if (whence != SEEK_SET) base = -1;
    if (base < 0 || offset < -base || offset > static_cast<int64_t>(emu_.geo.size) - base) {
        errno = EINVAL;
        return -1;
    }
    return ::lseek(fd_.get(), static_cast<off_t>(offset + base), SEEK_SET);
}

ssize_t EmulatedMtd::read(void *buf, size_t count) {
    int64_t pos = seek(0, SEEK_CUR);
    if (pos < 0) return -1;
    ssize_t n = read_at(buf, count, static_cast<uint64_t>(pos));
    if (n > 0) seek(pos + n, SEEK_SET);
    return n;
}

ssize_t EmulatedMtd::write(const void *buf, size_t count) {
    int64_t pos = seek(0, SEEK_CUR);
    if (pos < 0) return -1;
    ssize_t n = write_at(buf, count, static_cast<uint64_t>(pos));
    if (n > 0) seek(pos + n, SEEK_SET);
    return n;
}

ssize_t EmulatedMtd::read_at(void *buf, size_t count, uint64_t pos) {
    MtdInfo geo;
    if (info(&geo) != 0) return -1;
    if (pos >= geo.size) return 0;
    count = static_cast<size_t>(std::min<uint64_t>(count, geo.size - pos));
    for (size_t done = 0; done < count;) {
        size_t n = count - done;
        const unsigned char *c = cells(pos + done, &n);
        if (!c) return -1;
        std::memcpy(static_cast<unsigned char *>(buf) + done, c, n);
        done += n;
    }
    const ssize_t n = static_cast<ssize_t>(count);
    if (emu_.counts) {
        ++emu_.counts->reads;
        emu_.counts->read_bytes += count;
    }
    for (uint64_t off : emu_.read_flip)
        if (off >= pos && off < pos + static_cast<uint64_t>(n))
            static_cast<unsigned char *>(buf)[off - pos] ^= 0x01;
    return n;
}

ssize_t EmulatedMtd::write_at(const void *buf, size_t count, uint64_t pos) {
    MtdInfo geo;
    if (info(&geo) != 0) return -1;
    if (pos >= geo.size) {
        errno = ENOSPC;
        return -1;
    }
    count = static_cast<size_t>(std::min<uint64_t>(count, geo.size - pos));
    if (count == 0) return 0;
    const uint64_t ws = geo.writesize;
    if (emu_.nand() && (pos % ws != 0 || count % ws != 0)) {
        errno = EINVAL;
        return -1;
    }
    // Writing into a bad block is a writer's bug; the kernel would take it, we refuse it.
    for (uint64_t b = pos - pos % geo.erasesize; b < pos + count; b += geo.erasesize) {
        uint32_t blk = emu_.block_of(b);
        if ((emu_.nand() && emu_.bad.count(blk)) || emu_.fail_write.count(blk)) {
            errno = EIO;
            return -1;
        }
    }
    if (!emu_.writable) {
        errno = EBADF;
        return -1;
    }
    const bool torn = emu_.begin_op("write", pos, count) == 1;
    size_t len = count;
    if (torn) len = static_cast<size_t>((count / 2) - (count / 2) % ws);
    const auto *src = static_cast<const unsigned char *>(buf);
    for (size_t done = 0; done < len;) {
        size_t n = len - done;
        unsigned char *c = cells(pos + done, &n);
        if (!c) return -1;
        program(c, src + done, n);
        done += n;
    }
    if (!emu_.weak.empty()) {
        for (size_t i = 0; i < len; i += static_cast<size_t>(ws)) {
            if (!emu_.weak.count(emu_.block_of(pos + i))) continue;
            size_t n = 1;
            unsigned char *cell = cells(pos + i, &n);
            if (!cell) return -1;
            *cell ^= 0x01;
        }
    }
    if (torn) power_fails();
    if (emu_.counts) {
        ++emu_.counts->programs;
        emu_.counts->programmed_bytes += count;
    }
    return static_cast<ssize_t>(count);
}

}  // namespace

std::unique_ptr<MtdBackend> open_emulated_mtd(const std::string &path, int flags, UniqueFd fd,
                                              const struct stat &st) {
    // Synchronous writes mean nothing for a file standing in for flash, and cost a disk flush
    // per write.
    if (flags & O_SYNC) {
        fd = UniqueFd(::open(path.c_str(), (flags & ~O_SYNC) | O_CLOEXEC));
        if (!fd.valid()) return nullptr;
    }
    Emulation emu;
    if (!emu.load(path)) return nullptr;
    if (static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
        errno = EFBIG;
        return nullptr;
    }
    emu.geo.size = static_cast<uint32_t>(st.st_size);
    emu.file = st;
    emu.writable = (flags & O_ACCMODE) == O_RDWR;
    return std::make_unique<EmulatedMtd>(std::move(fd), std::move(emu));
}

}  // namespace upfw::platform

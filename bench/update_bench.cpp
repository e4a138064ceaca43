// Benchmark: a whole update (64 MiB root filesystem, 8 MiB kernel) on a simulated device,
// against the floor of copying the same bytes into the same emulated flash files and reading
// them back with plain reads and writes. Prints both times, their ratio and the update's peak
// memory, for two image sizes, to show memory does not grow with the image; the flash
// operations the update did on each partition it wrote against the least it needs, with the
// environment's saves and the bytes of the image it read; the peak memory of the device's kind
// of update, linked statically; then the update again with a boot loader, base parameters and a
// logo, which are held in memory one at a time while they are checked and written, to show the
// peak grows by the largest of them only. Each time is the best of three runs.
// Usage: update_bench [BUILD_DIR]   (BUILD_DIR holds the update binary; default: beside this one)
#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "image/builder.h"
#include "platform/fd.h"
#include "platform/mtd.h"
#include "sim/device.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string dir_of(const char *path) {
    std::string p = path;
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? "." : p.substr(0, slash);
}

void write_component(const std::string &path, size_t size, unsigned seed) {
    std::vector<unsigned char> buf(1 << 20);
    upfw::platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    uint32_t x = seed;
    for (size_t done = 0; done < size;) {
        const size_t n = std::min(buf.size(), size - done);
        for (size_t i = 0; i < n; ++i) buf[i] = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 24);
        upfw::platform::write_full(fd.get(), buf.data(), n);
        done += n;
    }
}

// The update runs from a launcher forked before the benchmark touched any memory: a child's
// peak resident size counts the memory of the process it was started from.
struct Launcher {
    int to = -1, from = -1;
    void start() {
        int a[2], b[2];
        if (::pipe(a) != 0 || ::pipe(b) != 0) std::abort();
        if (::fork() == 0) {
            ::close(a[1]);
            ::close(b[0]);
            char path[4096];
            ssize_t n;
            while ((n = ::read(a[0], path, sizeof path - 1)) > 0) {
                path[n] = '\0';
                char *nl = std::strchr(path, '\n');  // "ROOT\nUPDATE"
                if (!nl) break;
                *nl = '\0';
                ::setenv("UPFW_ROOT", path, 1);
                std::memmove(path, nl + 1, std::strlen(nl + 1) + 1);
                char *argv[] = {path, const_cast<char *>("-u"), nullptr};
                posix_spawn_file_actions_t fa;
                posix_spawn_file_actions_init(&fa);
                posix_spawn_file_actions_addopen(&fa, 1, "/tmp/upfw-bench-update.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
                posix_spawn_file_actions_adddup2(&fa, 1, 2);
                long result[2] = {-1, 0};
                pid_t pid;
                if (posix_spawn(&pid, path, &fa, nullptr, argv, environ) == 0) {
                    int status = 0;
                    struct rusage ru;
                    ::wait4(pid, &status, 0, &ru);
                    result[0] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                    result[1] = ru.ru_maxrss;
                }
                posix_spawn_file_actions_destroy(&fa);
                if (::write(b[1], result, sizeof result) != sizeof result) break;
            }
            ::_exit(0);
        }
        ::close(a[0]);
        ::close(b[1]);
        to = a[1];
        from = b[0];
    }
    // Runs update -u on the device at root; wall seconds, or -1.
    double run(const std::string &root, const std::string &update, long *peak_kib) {
        const auto t0 = Clock::now();
        long result[2];
        const std::string msg = root + "\n" + update;
        if (::write(to, msg.c_str(), msg.size()) != static_cast<ssize_t>(msg.size()) ||
            upfw::platform::read_full(from, result, sizeof result) != sizeof result)
            return -1;
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        *peak_kib = result[1];
        if (result[0] != 0) {
            std::fprintf(stderr, "update failed (status %ld); see /tmp/upfw-bench-update.out\n", result[0]);
            return -1;
        }
        return secs;
    }
};

Launcher launcher;
std::string sim_tool;  // the simulated device's command stubs run it
std::string base_dir = "/tmp";  // where the simulated devices are made

// The simulated devices are made on a file system in memory where one can be had: the emulated
// flash lives in the page cache either way, but the update flushes its result log to disk, and
// on a disk-backed /tmp that flush would time this machine's disk, not the update. As root, a
// tmpfs is mounted in a mount namespace of this process's own, which the machine's mounts never
// see and which ends with it; otherwise /tmp is used as it is, and said.
void use_memory_file_system() {
    char tmpl[] = "/tmp/upfw-bench-base-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("upfw-bench", tmpl, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") == 0) {
        base_dir = tmpl;
        std::printf("simulated devices on a tmpfs of this benchmark's own\n");
        std::atexit([] {
            ::umount2(base_dir.c_str(), MNT_DETACH);
            ::rmdir(base_dir.c_str());
        });
        return;
    }
    ::rmdir(tmpl);
    std::printf("simulated devices under /tmp (no tmpfs of our own: %s); the result log's flush to disk counts\n",
                std::strerror(errno));
}

// Copies size bytes of src from offset into the flash file dst and reads them back, in 64 KiB
// plain reads and writes, comparing.
void floor_copy(const std::string &src, uint32_t offset, size_t size, const std::string &dst) {
    upfw::platform::UniqueFd in(::open(src.c_str(), O_RDONLY)), out(::open(dst.c_str(), O_RDWR));
    std::vector<unsigned char> a(64 * 1024), b(64 * 1024);
    for (size_t done = 0; done < size;) {
        const size_t n = std::min(a.size(), size - done);
        upfw::platform::read_full(in.get(), a.data(), n, offset + static_cast<int64_t>(done));
        upfw::platform::write_full(out.get(), a.data(), n, static_cast<int64_t>(done));
        upfw::platform::read_full(out.get(), b.data(), n, static_cast<int64_t>(done));
        if (std::memcmp(a.data(), b.data(), n) != 0) std::abort();
        done += n;
    }
}

struct Times {
    double update_s, floor_s;
    long peak_kib;
};

// What the simulated device counted of one update: each device's flash accesses, summed over
// the processes of the run (the update and the erase utility), and the bytes of the image read.
struct Counted {
    struct Device {
        uint64_t erases = 0, erased = 0, programs = 0, programmed = 0, reads = 0, read = 0, marks = 0;
    };
    std::map<std::string, Device> devices;
    uint64_t image_read = 0;
};

Counted read_counts(const std::string &file) {
    Counted c;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string dev, w;
        words >> dev;
        if (dev == "image") {
            uint64_t n = 0;
            words >> w >> n;
            c.image_read += n;
            continue;
        }
        Counted::Device d;
        words >> w >> d.erases >> d.erased >> w >> d.programs >> d.programmed >> w >> d.reads >> d.read >> w >> d.marks;
        Counted::Device &sum = c.devices[dev];
        sum.erases += d.erases;
        sum.erased += d.erased;
        sum.programs += d.programs;
        sum.programmed += d.programmed;
        sum.reads += d.reads;
        sum.read += d.read;
        sum.marks += d.marks;
    }
    return c;
}

// What an update writes, in MiB: root filesystem and kernel, and the single copies (boot
// loader, base parameters, logo; 0 for none), each as large as its partition.
struct Sizes {
    size_t fs, ker, bld = 0, param = 0, jpg = 0;
};

// One update on a fresh simulated device and its floor; false when the update failed. counted,
// when given: the device counts the update's flash accesses instead (no floor then).
bool measure(const std::string &update, const Sizes &z, Times *t, Counted *counted = nullptr) {
    std::string tmpl = base_dir + "/upfw-bench-XXXXXX";
    const std::string root = ::mkdtemp(&tmpl[0]);
    ::setenv("UPFW_ROOT", root.c_str(), 1);
    upfw::sim::Options opt;
    const uint32_t fs_part = static_cast<uint32_t>((z.fs + 8) << 20), ker_part = static_cast<uint32_t>((z.ker + 2) << 20);
    opt.sizes = {{"fs1", fs_part}, {"fs2", fs_part}, {"ker1", ker_part}, {"ker2", ker_part}};
    const std::pair<const char *, size_t> single[] = {{"uboot", z.bld}, {"baseparam", z.param}, {"logo", z.jpg}};
    for (const auto &p : single)
        if (p.second) opt.sizes[p.first] = static_cast<uint32_t>(p.second << 20);
    opt.tool = sim_tool;
    std::string err = upfw::sim::create(root, opt);
    if (!err.empty()) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return false;
    }
    write_component(root + "/uImage", z.ker << 20, 1);
    write_component(root + "/ubifs", z.fs << 20, 2);
    upfw::image::BuildEntry entries[UPFW_ENTRY_COUNT];
    for (int i = 0; i < UPFW_ENTRY_COUNT; ++i) entries[i].version = ver_hex[i];
    entries[1].file = entries[1].shown = root + "/uImage";
    entries[2].file = entries[2].shown = root + "/ubifs";
    entries[2].version = 0x4809010A;
    // The builder's versions of these are newer than the board's, of its variants: all due.
    const std::pair<int, size_t> single_entries[] = {{0, z.bld}, {4, z.param}, {5, z.jpg}};
    for (const auto &p : single_entries) {
        if (!p.second) continue;
        const std::string file = root + "/single" + std::to_string(p.first);
        write_component(file, p.second << 20, 3 + static_cast<unsigned>(p.first));
        entries[p.first].file = entries[p.first].shown = file;
    }
    const std::string image = root + "/dev/shm/updateFM.bin";
    if (upfw::image::build_image(entries, image, image, false) != 0) return false;

    if (counted) upfw::platform::UniqueFd(::open((root + "/sim/opcount").c_str(), O_WRONLY | O_CREAT, 0644));
    t->update_s = launcher.run(root, update, &t->peak_kib);
    if (t->update_s < 0) return false;
    if (counted) {
        *counted = read_counts(root + "/sim/opcount");
        ::nftw(root.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); }, 16,
               FTW_DEPTH | FTW_PHYS);
        return true;
    }
    const auto t0 = Clock::now();
    floor_copy(image, 2048, z.ker << 20, root + "/dev/mtd5");
    floor_copy(image, 2048 + static_cast<uint32_t>(z.ker << 20), z.fs << 20, root + "/dev/mtd7");
    t->floor_s = std::chrono::duration<double>(Clock::now() - t0).count();
    ::nftw(root.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); }, 16,
           FTW_DEPTH | FTW_PHYS);
    return true;
}

// The best of three runs of each, so that another process on the machine does not decide the
// ratio; the peak memory is the largest of the three.
bool bench(const std::string &update, const Sizes &z, Times *best) {
    *best = {1e9, 1e9, 0};
    for (int i = 0; i < 3; ++i) {
        Times t;
        if (!measure(update, z, &t)) return false;
        *best = {std::min(best->update_s, t.update_s), std::min(best->floor_s, t.floor_s),
                 std::max(best->peak_kib, t.peak_kib)};
    }
    return true;
}

bool bench_slots(const std::string &update, size_t fs_mib, size_t ker_mib, double goal) {
    Times best;
    if (!bench(update, {fs_mib, ker_mib}, &best)) return false;
    std::printf("update of %zu MiB fs + %zu MiB kernel: %.3f s; plain copy and read-back: %.3f s; ratio %.2f (goal at "
                "most %.0f); update peak memory %ld KiB\n",
                fs_mib, ker_mib, best.update_s, best.floor_s, best.update_s / best.floor_s, goal, best.peak_kib);
    return true;
}

// Each written partition's flash operations against the least the update needs (every block of
// the partition erased once, no bad blocks here; each page of the component programmed once and
// read back once; nothing else), the environment's saves against one to mark, one for each
// record and one to switch, and the bytes of the image read against one pass to verify and one
// to write (the header read once).
bool bench_flash_operations(const std::string &update, size_t fs_mib, size_t ker_mib) {
    Times t;
    Counted c;
    if (!measure(update, {fs_mib, ker_mib}, &t, &c)) return false;
    std::printf("flash operations of the update of %zu MiB fs + %zu MiB kernel, done / least needed:\n", fs_mib, ker_mib);
    const uint64_t erasesize = 0x20000, page = 2048;  // the simulated board's NAND
    const struct {
        const char *name, *dev;
        uint64_t partition, component;
    } written[] = {
        {"ker2", "/dev/mtd5", (ker_mib + 2) << 20, ker_mib << 20},
        {"fs2", "/dev/mtd7", (fs_mib + 8) << 20, fs_mib << 20},
    };
    bool least = true;
    for (const auto &w : written) {
        const Counted::Device d = c.devices[w.dev];
        const uint64_t blocks = w.partition / erasesize, pages = (w.component + page - 1) / page;
        const bool ok = d.erased == blocks * erasesize && d.erases == blocks && d.programs == pages &&
                        d.programmed == pages * page && d.reads == pages && d.read == pages * page && d.marks == 0;
        least = least && ok;
        std::printf("  %-5s %s: blocks erased %llu / %llu, pages programmed %llu / %llu, pages read back %llu / %llu, "
                    "bad blocks marked %llu / 0%s\n",
                    w.name, w.dev, static_cast<unsigned long long>(d.erased / erasesize),
                    static_cast<unsigned long long>(blocks), static_cast<unsigned long long>(d.programs),
                    static_cast<unsigned long long>(pages), static_cast<unsigned long long>(d.reads),
                    static_cast<unsigned long long>(pages), static_cast<unsigned long long>(d.marks),
                    ok ? "" : "  MORE THAN NEEDED");
    }
    // Every other partition but the environment: not touched at all.
    for (const auto &d : c.devices) {
        if (d.first == "/dev/mtd5" || d.first == "/dev/mtd7" || d.first == "/dev/mtd1") continue;
        if (d.second.erases || d.second.programs || d.second.reads || d.second.marks) {
            least = false;
            std::printf("  %s: accessed, and the update writes nothing there  MORE THAN NEEDED\n", d.first.c_str());
        }
    }
    // A save writes both copies of the environment, each erased first.
    const Counted::Device env = c.devices["/dev/mtd1"];
    const uint64_t saves = env.erases / 2, least_saves = 1 + 2 + 1;
    least = least && saves == least_saves && env.erases % 2 == 0;
    std::printf("  environment /dev/mtd1: saves %llu / %llu (one to mark, one for each record, one to switch)%s\n",
                static_cast<unsigned long long>(saves), static_cast<unsigned long long>(least_saves),
                saves == least_saves ? "" : "  MORE THAN NEEDED");
    const uint64_t components = (fs_mib + ker_mib) << 20, least_read = 2 * components + 2048;
    least = least && c.image_read == least_read;
    std::printf("  image: %llu / %llu bytes read (the components twice, to verify and to write, and the header once)%s\n",
                static_cast<unsigned long long>(c.image_read), static_cast<unsigned long long>(least_read),
                c.image_read == least_read ? "" : "  MORE THAN NEEDED");
    std::printf("  flash operations %s\n", least ? "at their minimum" : "ABOVE their minimum");
    return true;
}

#ifdef UPFW_BENCH_STATIC_UPDATE
// The device's kind of update, linked statically: its own memory, without shared libraries.
bool bench_static_peak(const std::string &update, size_t fs_mib, size_t ker_mib) {
    Times best;
    if (!bench(update, {fs_mib, ker_mib}, &best)) return false;
    std::printf("static update (the device's kind of binary) of %zu MiB fs + %zu MiB kernel: peak memory %ld KiB "
                "(goal at most 4096 KiB)\n",
                fs_mib, ker_mib, best.peak_kib);
    return true;
}
#endif

// The single copies held in memory one at a time: the peak grows by the largest of them.
bool bench_single_copies(const std::string &update) {
    Times plain, with;
    const Sizes z{16, 8, 1, 4, 16};
    if (!bench(update, {z.fs, z.ker}, &plain) || !bench(update, z, &with)) return false;
    std::printf("update of %zu MiB fs + %zu MiB kernel with a %zu MiB boot loader, %zu MiB base parameters and a "
                "%zu MiB logo: update peak memory %ld KiB, %ld KiB above the same update without them (the largest "
                "single copy is %zu KiB)\n",
                z.fs, z.ker, z.bld, z.param, z.jpg, with.peak_kib, with.peak_kib - plain.peak_kib,
                std::max({z.bld, z.param, z.jpg}) << 10);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string dir = argc > 1 ? argv[1] : dir_of(argv[0]) + "/..";
    const std::string update = dir + "/update";
    sim_tool = dir + "/upfw-sim";
    use_memory_file_system();
    std::fflush(stdout);
    launcher.start();
    if (!bench_slots(update, 64, 8, 3)) return 1;
    if (!bench_slots(update, 16, 8, 4)) return 1;
    if (!bench_flash_operations(update, 64, 8)) return 1;
#ifdef UPFW_BENCH_STATIC_UPDATE
    if (!bench_static_peak(UPFW_BENCH_STATIC_UPDATE, 64, 8)) return 1;
#endif
    if (!bench_single_copies(update)) return 1;
    return 0;
}

// The root filesystem slot that runs, as the running kernel's command line names it, and where
// a switch turns the slots over in the stored boot variables.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/fd.h"
#include "platform/root.h"
#include "ptb/ptb.h"
#include "upfw/ptb.h"

namespace upfw::ptb {

namespace {

constexpr const char *kProcCmdline = "/proc/cmdline";
constexpr const char *kUbiMtd = "ubi.mtd";
constexpr const char *kDevDir = "/dev/";
constexpr const char *kMtdNode = "/dev/mtd";
constexpr const char *kCannotTell = "; the running system cannot be told";

// The kernel's white space: the C locale's, and the Latin-1 no-break space its character
// table counts as one too.
bool kernel_space(char c) {
    switch (static_cast<unsigned char>(c)) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r': case 0xA0: return true;
    default: return false;
    }
}

// One parameter of the command line as the kernel takes it apart.
struct Param {
    std::string name, value;
    bool has_value = false;
};

// The word starting at pos, up to white space outside double quotes (each quote turns quoting
// on or off), read as the kernel reads a parameter: a leading quote is dropped, the name ends
// at the first '=', and the quotes around the value (or the closing one of a word that
// opened with a quote) are not part of it. Quotes anywhere else stay: the kernel matches
// ubi."mtd" against no parameter, and looks for an MTD device named f"s"1.
Param next_param(const std::string &text, size_t &pos) {
    const size_t start = pos;
    bool quoted = false;
    for (; pos < text.size() && (quoted || !kernel_space(text[pos])); ++pos)
        if (text[pos] == '"') quoted = !quoted;
    std::string word = text.substr(start, pos - start);
    const bool leading_quote = !word.empty() && word[0] == '"';
    if (leading_quote) word.erase(0, 1);
    auto drop_closing_quote = [](std::string &s) {
        if (!s.empty() && s.back() == '"') s.pop_back();
    };
    Param p;
    // An '=' at the very start of the word separates nothing.
    const size_t eq = word.empty() ? std::string::npos : word.find('=', 1);
    if (eq == std::string::npos) {
        p.name = word;
        if (leading_quote) drop_closing_quote(p.name);
        return p;
    }
    p.name = word.substr(0, eq);
    p.value = word.substr(eq + 1);
    p.has_value = true;
    if (!p.value.empty() && p.value[0] == '"') {
        p.value.erase(0, 1);
        drop_closing_quote(p.value);
    } else if (leading_quote) {
        drop_closing_quote(p.value);
    }
    return p;
}

// The table with both boot-variable copies ended within their fields.
env_mtd_table terminated(env_mtd_table t) {
    t.bootargs[sizeof t.bootargs - 1] = '\0';
    t.bootcmd[sizeof t.bootcmd - 1] = '\0';
    return t;
}

BootedRoot cannot_tell(const std::string &why) {
    BootedRoot r;
    r.kind = BootedRoot::kUnknown;
    r.why = why + kCannotTell;
    return r;
}

// The partition index of the device node path dev in map, when exactly one entry has it; -1
// otherwise. An entry that /proc/mtd did not list ("/dev/" alone) has no node to match.
int part_of_node(const std::string &dev, const mtd_part_info map[UPFW_PART_COUNT]) {
    int found = -1;
    for (int i = 0; i < UPFW_PART_COUNT; ++i) {
        const size_t n = strnlen(map[i].dev, sizeof map[i].dev);
        if (n <= std::strlen(kDevDir) || dev != std::string(map[i].dev, n)) continue;
        if (found >= 0) return -1;  // one node for two partitions: which one is not known
        found = i;
    }
    return found;
}

// The partition index named by the MTD part of a ubi.mtd= value, as the kernel resolves it:
// a number (mtdN), else a device node path, else a partition name. -1 when none of the
// partitions is meant. A number is taken only in the plain decimal form that reads alike in
// every base (no leading zero, no 0x): the kernel reads others in a base of its own choice.
int part_named(const std::string &mtd, const mtd_part_info map[UPFW_PART_COUNT]) {
    if (!mtd.empty() && mtd.find_first_not_of("0123456789") == std::string::npos) {
        if (mtd.size() > 1 && mtd[0] == '0') return -1;
        return part_of_node(kMtdNode + mtd, map);
    }
    if (mtd.compare(0, std::strlen(kDevDir), kDevDir) == 0) return part_of_node(mtd, map);
    for (int i : {kFs1, kFs2})
        if (mtd == g_part_str[i]) return i;
    return -1;
}

}  // namespace

BootedRoot booted_root_of(const std::string &cmdline, const mtd_part_info map[UPFW_PART_COUNT]) {
    size_t pos = 0;
    while (true) {
        while (pos < cmdline.size() && kernel_space(cmdline[pos])) ++pos;
        if (pos == cmdline.size()) return BootedRoot();
        const Param p = next_param(cmdline, pos);
        // What follows "--" is init's, not the kernel's.
        if (!p.has_value && p.name == "--") return BootedRoot();
        if (!p.has_value || p.name != kUbiMtd) continue;
        // The first ubi.mtd= is the UBI device the root filesystem is mounted from (ubi0).
        const std::string mtd = p.value.substr(0, p.value.find(','));
        const int part = part_named(mtd, map);
        if (part != kFs1 && part != kFs2)
            return cannot_tell("the kernel command line's " + p.name + "=" + p.value +
                               " names no root filesystem slot");
        BootedRoot r;
        r.kind = BootedRoot::kSlot;
        r.slot = part == kFs1 ? '1' : '2';
        return r;
    }
}

char *root_slot_char(char *bootargs) {
    const std::string text(bootargs);
    size_t pos = 0;
    while (true) {
        while (pos < text.size() && kernel_space(text[pos])) ++pos;
        if (pos == text.size()) break;
        const size_t start = pos;
        const Param p = next_param(text, pos);
        if (!p.has_value && p.name == "--") break;
        if (!p.has_value || p.name != kUbiMtd) continue;
        // The value starts after the word's first '=' (past a leading quote), and after a
        // quote that opens it.
        size_t value = text.find('=', start + (text[start] == '"' ? 2 : 1)) + 1;
        if (value < pos && text[value] == '"') ++value;
        return text.compare(value, 2, "fs") == 0 ? bootargs + value + 2 : nullptr;
    }
    char *at = std::strstr(bootargs, "=fs");
    return at ? at + 3 : nullptr;
}

char *kernel_slot_char(char *bootcmd) {
    auto delimiter = [](char c) { return c == '\0' || c == ';' || c == '"' || c == '\'' || kernel_space(c); };
    char *first = std::strstr(bootcmd, "ker");
    for (char *at = first; at; at = std::strstr(at + 1, "ker")) {
        const char digit = at[3];
        if ((at == bootcmd || delimiter(at[-1])) && digit >= '0' && digit <= '9' && delimiter(at[4])) return at + 3;
    }
    return first ? first + 3 : nullptr;
}

BootedRoot booted_root(const mtd_part_info map[UPFW_PART_COUNT]) {
    upfw::platform::UniqueFile f(std::fopen(upfw::platform::rooted(kProcCmdline).c_str(), "re"));
    if (!f) {
        if (errno == ENOENT) return BootedRoot();  // no kernel command line to go by
        return cannot_tell(std::string(kProcCmdline) + " cannot be read: " + std::strerror(errno));
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) text.append(buf, n);
    const bool failed = std::ferror(f.get()) != 0;
    const int error = errno;
    if (failed) return cannot_tell(std::string(kProcCmdline) + " cannot be read: " + std::strerror(error));
    return booted_root_of(text, map);
}

char running_root_slot(const env_mtd_table &t, const mtd_part_info map[UPFW_PART_COUNT], std::string *why) {
    const BootedRoot booted = booted_root(map);
    if (booted.kind == BootedRoot::kSlot) return booted.slot;
    if (booted.kind == BootedRoot::kUnknown) {
        if (why) *why = booted.why;
        return 0;
    }
    // No root filesystem on the command line (a network root): the stored bootargs decide.
    env_mtd_table copy = terminated(t);
    const char *digit = root_slot_char(copy.bootargs);
    if (digit && (*digit == '1' || *digit == '2')) return *digit;
    if (why) *why = "neither the kernel command line nor the stored bootargs name a root filesystem slot";
    return 0;
}

int slot_partition(Part first, char digit) {
    if (digit != '1' && digit != '2') return -1;
    return first + (digit - '1');
}

UpdateSlots update_slots(const env_mtd_table &t, const mtd_part_info map[UPFW_PART_COUNT]) {
    UpdateSlots s;
    env_mtd_table copy = terminated(t);
    // The digits the switch turns over: the root filesystem the next kernel attaches (ubi.mtd=)
    // and the kernel partition the boot loader reads, not some other word that happens to hold
    // "=fs" or "ker".
    const char *fs = root_slot_char(copy.bootargs);
    if (!fs) {
        s.problem = UpdateSlots::kNoRootSlot;
        return s;
    }
    s.fs_at = static_cast<size_t>(fs - copy.bootargs);
    s.stored_fs = *fs;
    if (slot_partition(kFs1, *fs) < 0) {
        s.problem = UpdateSlots::kRootNotSlot;
        return s;
    }
    // The running system is the one the booted kernel was given. The stored bootargs may name
    // the other slot already: an update or a switch since the boot, not yet rebooted into.
    s.running_fs = running_root_slot(t, map, &s.why);
    if (!s.running_fs) {
        s.problem = UpdateSlots::kRunningUnknown;
        return s;
    }
    s.pending = s.running_fs != *fs;
    const char *ker = kernel_slot_char(copy.bootcmd);
    if (!ker) {
        s.problem = UpdateSlots::kNoKernel;
        return s;
    }
    s.ker_at = static_cast<size_t>(ker - copy.bootcmd);
    s.stored_ker = *ker;
    if (slot_partition(kKer1, *ker) < 0) {
        s.problem = UpdateSlots::kKernelNotSlot;
        return s;
    }
    // A pending switch turned both digits over, so the kernel that runs is the one in step with
    // the booted root filesystem.
    if (s.pending && *ker != *fs) {
        s.problem = UpdateSlots::kKernelUnknown;
        return s;
    }
    s.running_ker = s.pending ? s.running_fs : *ker;
    return s;
}

int rules_root_record(const env_mtd_table &t) {
    const mtd_part_info by_name_only[UPFW_PART_COUNT] = {};
    const BootedRoot booted = booted_root(by_name_only);
    if (booted.kind == BootedRoot::kSlot) return booted.slot == '2' ? kFs2 : kFs1;
    env_mtd_table copy = terminated(t);
    const char *slot = root_slot_char(copy.bootargs);
    return slot && *slot == '2' ? kFs2 : kFs1;
}

int next_boot_slot(const env_mtd_table &t) {
    env_mtd_table copy = terminated(t);
    const char *fs = root_slot_char(copy.bootargs);
    const char *ker = kernel_slot_char(copy.bootcmd);
    if (!fs || !ker || *fs != *ker) return 0;
    return slot_number(*fs);
}

Listed listed_as(const env_mtd_table &t, const char *record_name) {
    if (std::strstr(t.bootargs, record_name) || std::strstr(t.bootcmd, record_name)) return Listed::kCurrent;
    if (std::strstr(t.bootargs, "nfs") && std::strstr(record_name, "fs")) return Listed::kNfs;
    return Listed::kPlain;
}

}  // namespace upfw::ptb

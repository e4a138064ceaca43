// upfw: the device's front end for programs and people. `update` keeps its own options, texts
// and codes; this program answers what a device's application asks of an update (which slot
// runs, what an image would do, how far an install has come) in text or JSON.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "front/commands.h"
#include "platform/fd.h"

namespace upfw::front {

namespace {

std::FILE *g_json = stdout;
platform::UniqueFile g_separate_json;  // g_json once standard output is kept for JSON alone

constexpr const char *kUsage =
    "Usage:\n"
    "  upfw status [--json]          what the device runs and holds\n"
    "  upfw check IMAGE [--json]     every check of an update, nothing written\n"
    "  upfw install IMAGE [--json]   the update, as update -u IMAGE runs it\n"
    "  upfw --help                   this text\n"
    "\n"
    "Exit status: status 0, or 1 when the environment cannot be read; check and install the\n"
    "status update -u would end with (0 when the image is or would be installed); any\n"
    "command 2 when its command line is wrong, with nothing read or written.\n"
    "With --json, standard output carries only JSON; see upfw(8).\n";

int usage_error(const std::string &why) {
    std::fprintf(stderr, "upfw: %s\n%s", why.c_str(), kUsage);
    return 2;
}

// Standard output for the command's own output alone: the library's goes to standard error.
bool separate_json() {
    const int saved = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return false;
    g_separate_json = platform::UniqueFile(::fdopen(saved, "w"));
    if (!g_separate_json) return false;
    g_json = g_separate_json.get();
    return true;
}

}  // namespace

std::FILE *json_out() { return g_json; }

int main(int argc, char **argv) {
    std::vector<std::string> words;
    bool json = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--json") json = true;
        else if (a.size() > 1 && a[0] == '-' && a != "--") return usage_error("unknown option " + a);
        else if (a != "--") words.push_back(a);
    }
    if (words.empty()) return usage_error("no command given");
    // A program reading the events that goes away must not end an install half-way: its
    // output is then lost, the update goes on.
    ::signal(SIGPIPE, SIG_IGN);
    const std::string &command = words[0];
    const size_t want = command == "status" ? 1 : (command == "check" || command == "install") ? 2 : 0;
    if (want == 0) return usage_error("unknown command " + command);
    if (words.size() != want)
        return usage_error(want == 1 ? command + " takes no image" : command + " takes one image");
    // check and install keep the library's account of the job (its listing, its writers' lines)
    // on standard error too: standard output carries only their summary, or their JSON.
    if ((json || command != "status") && !separate_json()) {
        std::perror("upfw: standard output");
        return 1;
    }
    int r;
    if (command == "status") r = status_command(json);
    else if (command == "check") r = check_command(words[1], json);
    else r = install_command(words[1], json);
    std::fflush(stdout);
    if (std::fflush(g_json) != 0) return r != 0 ? r : 1;
    return r;
}

}  // namespace upfw::front

int main(int argc, char **argv) { std::exit(upfw::front::main(argc, argv) & 0xFF); }

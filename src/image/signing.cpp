// Signing images on the build host: the signature block made over an image's digests, by a
// private key or by a signer command.
#include "image/signing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "image/authenticity.h"
#include "image/image.h"
#include "platform/fd.h"

namespace upfw::image {

bool append_signature(int fd, const crypto::Key &key, const SignFunction &sign, std::string *why) {
    upfw_header h;
    struct stat st;
    if (platform::read_full(fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h) || ::fstat(fd, &st) != 0) {
        *why = "cannot read the image header";
        return false;
    }
    // The block goes right after the last component, in place of whatever follows it there: a
    // block signed before (whole or damaged) or bytes that no reader looks at.
    const uint64_t start = sig::image_end(h);
    if (static_cast<uint64_t>(st.st_size) < start) {
        *why = "its components run past its end";
        return false;
    }
    sig::Block b;
    std::memcpy(b.fingerprint, key.fingerprint(), sig::kDigestSize);
    if (!sha256_of_header(h, b.header_sha256)) {
        *why = "cannot hash the header";
        return false;
    }
    for (uint32_t i : sig::signed_entries(h)) {
        sig::ComponentDigest c;
        c.index = i;
        if (!sha256_of_component(fd, h.entries[i], c.sha256)) {
            *why = "cannot read component " + std::to_string(i) + " (" + entry_name(h.entries[i]) + ")";
            return false;
        }
        b.components.push_back(c);
    }
    const std::vector<unsigned char> statement = sig::statement(b);
    if (!sign(statement, b.signature, why)) return false;
    if (!key.verify(statement.data(), statement.size(), b.signature)) {
        *why = "the signature made does not verify with the key " + key.file();
        return false;
    }
    const std::vector<unsigned char> block = sig::block_with_footer(b);
    if (platform::write_full(fd, block.data(), block.size(), static_cast<int64_t>(start)) !=
            static_cast<ssize_t>(block.size()) ||
        ::ftruncate(fd, static_cast<off_t>(start + block.size())) != 0) {
        *why = std::string("cannot write the signature block: ") + std::strerror(errno);
        return false;
    }
    return true;
}

namespace {

// The bytes to sign in an unnamed temporary file, read from its start: a signer can learn
// their length from its standard input (openssl pkeyutl -rawin -in /dev/stdin needs it).
platform::UniqueFd statement_file(const std::vector<unsigned char> &statement, std::string *why) {
    const char *dir = std::getenv("TMPDIR");
    std::string name = std::string(dir && *dir ? dir : "/tmp") + "/upfw-sign-XXXXXX";
    platform::UniqueFd fd(::mkostemp(&name[0], O_CLOEXEC));
    if (!fd.valid()) {
        *why = std::string("cannot make a file for the signer: ") + std::strerror(errno);
        return fd;
    }
    ::unlink(name.c_str());
    if (platform::write_full(fd.get(), statement.data(), statement.size(), 0) !=
        static_cast<ssize_t>(statement.size())) {
        *why = std::string("cannot write the bytes to sign: ") + std::strerror(errno);
        return platform::UniqueFd();
    }
    return fd;
}

}  // namespace

// The one shell of the project. The signer is a command line the user writes (a hardware
// module's client with its own options, quoting, a pipe), so it runs as the user's shell would
// run it. The platform's runner (platform/command.h) is not for this: it runs the device's own
// programs from argv vectors, found under the simulated root, and runs nothing in a rehearsal.
SignFunction external_signer(const std::string &command) {
    return [command](const std::vector<unsigned char> &statement, unsigned char (&signature)[sig::kSignatureSize],
                     std::string *why) {
        platform::UniqueFd in = statement_file(statement, why);
        if (!in.valid()) return false;
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            *why = std::string("cannot start the signer: ") + std::strerror(errno);
            return false;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(in.get(), STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        platform::UniqueFd from(out[0]);
        in.close();
        if (pid < 0) {
            *why = std::string("cannot start the signer: ") + std::strerror(errno);
            return false;
        }
        // All it writes is read (up to a limit), so that a signer writing too much is told so
        // rather than ended by a broken pipe.
        constexpr size_t kLimit = 1 << 20;
        unsigned char got[sig::kSignatureSize];
        std::vector<unsigned char> rest(64 * 1024);
        size_t n = 0;
        for (;;) {
            const ssize_t r = n < sizeof got ? platform::read_full(from.get(), got + n, sizeof got - n)
                                             : platform::read_full(from.get(), rest.data(), rest.size());
            if (r <= 0) break;
            n += static_cast<size_t>(r);
            if (n > kLimit) break;
        }
        from.close();
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        const bool failed = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
        if (n > kLimit || (!failed && n != sig::kSignatureSize)) {
            *why = "the signer '" + command + "' wrote " +
                   (n > kLimit ? std::string("more than 1 MiB") : std::to_string(n) + " bytes") +
                   ", not a 64-byte signature";
            return false;
        }
        if (failed) {
            *why = "the signer '" + command + "' failed (" +
                   (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                      : std::string("killed by a signal")) +
                   ")";
            return false;
        }
        std::memcpy(signature, got, sig::kSignatureSize);
        return true;
    };
}

}  // namespace upfw::image

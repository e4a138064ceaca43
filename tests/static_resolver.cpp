// GoogleTest can stream its results to a network address (--gtest_stream_result_to) and so
// calls the system's resolver. The tests of a static build never do, and glibc's resolver makes
// every static link warn that it needs glibc's shared libraries at run time. In those test
// programs these stand in for it: no name resolves.
#include <netdb.h>

extern "C" int getaddrinfo(const char *, const char *, const struct addrinfo *, struct addrinfo **res) noexcept {
    *res = nullptr;
    return EAI_FAIL;
}

extern "C" void freeaddrinfo(struct addrinfo *) noexcept {}

// Linked into the release build of the suite for Linux, whose references to
// getaddrinfo, freeaddrinfo and gai_strerror the linker sends here
// (-Wl,--wrap=...). GoogleTest resolves a host name only for
// --gtest_stream_result_to=<host>:<port>; in a static glibc that lookup
// goes through NSS, which loads the shared libraries of the glibc version
// the suite was built with, and so breaks on any other system. The release
// suite therefore leaves host lookup out: that option reports that the host
// cannot be resolved, and everything else is as in any build.
#include <netdb.h>

extern "C" {

int __wrap_getaddrinfo(const char* /*node*/, const char* /*service*/, const addrinfo* /*hints*/,
                       addrinfo** result) {
  *result = nullptr;
  return EAI_FAIL;
}

void __wrap_freeaddrinfo(addrinfo* /*list*/) {}

const char* __wrap_gai_strerror(int /*code*/) {
  return "host names are not resolved by the release build of the suite";
}

}  // extern "C"

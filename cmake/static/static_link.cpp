// Only in the fully static binary (STATIC=ON), which links with
// -Wl,--wrap=getaddrinfo,--wrap=gethostbyname,--wrap=dlopen: OpenSSL's
// libcrypto holds code that looks up host names and loads shared objects, which
// a static binary cannot do with the C library (the linker warns, and warnings
// fail the build). The server never asks OpenSSL for either: it resolves no
// name and uses OpenSSL's built-in providers, so these calls fail as they would
// on a machine without those libraries.
#include <dlfcn.h>
#include <netdb.h>

extern "C" int __wrap_getaddrinfo(const char*, const char*, const addrinfo*, addrinfo**) {
    return EAI_FAIL;
}

extern "C" hostent* __wrap_gethostbyname(const char*) {
    h_errno = NO_RECOVERY;
    return nullptr;
}

extern "C" void* __wrap_dlopen(const char*, int) {
    return nullptr;
}

#pragma once

// What the preloaded libraries of the tests share: the C library's own
// function behind a name they stand in for.

#include <dlfcn.h>

#include <cstring>

namespace orvantis::preload {

// The next definition of name after the library's own, as a pointer of the
// function's type.
template <typename Function> Function real(const char* name) {
    void* address = dlsym(RTLD_NEXT, name);
    Function function = nullptr;
    static_assert(sizeof function == sizeof address);
    std::memcpy(&function, &address, sizeof function);
    return function;
}

} // namespace orvantis::preload

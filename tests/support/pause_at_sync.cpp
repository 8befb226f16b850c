// Preloaded into a program (LD_PRELOAD), stops it at its first sync until
// the test lets it go, so that another program can act at that very point:
//
//   ORVANTIS_PAUSE_READY=<file> ORVANTIS_PAUSE_GO=<file>
//
// At the first fsync or fdatasync the library makes the file READY and
// waits until the file GO exists, then syncs as asked. Under wine it stops
// the Windows program at FlushFileBuffers, which wine's ntdll turns into
// fsync in the program's own process.
//
// The library uses nothing but the C library, so that it loads beside any
// program.

#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "support/preload.h"

namespace {

bool paused = false;

using orvantis::preload::real;

void pause_once() {
    const char* ready = std::getenv("ORVANTIS_PAUSE_READY");
    const char* go = std::getenv("ORVANTIS_PAUSE_GO");
    if (paused || ready == nullptr || go == nullptr) {
        return;
    }
    paused = true;
    const int made = open(ready, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (made >= 0) {
        close(made);
    }
    // The test makes GO once the other program is in place; the wait is
    // for that, however long it takes.
    const timespec step{0, 20 * 1000 * 1000};
    while (access(go, F_OK) != 0) {
        nanosleep(&step, nullptr);
    }
}

} // namespace

extern "C" {

int fsync(int descriptor) {
    pause_once();
    return real<int (*)(int)>("fsync")(descriptor);
}

int fdatasync(int descriptor) {
    pause_once();
    return real<int (*)(int)>("fdatasync")(descriptor);
}
}

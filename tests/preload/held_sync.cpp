// SPDX-License-Identifier: ISC
// Preloaded into the tool by a test: every fdatasync after the first
// SPOOLSORT_TEST_FREE_SYNCS waits while the file SPOOLSORT_TEST_SYNC_GATE
// exists, so that the test decides when a header's sync ends.
#include <atomic>
#include <cstdlib>
#include <ctime>

#include <dlfcn.h>
#include <unistd.h>

namespace {
std::atomic<long> calls{0};
}

extern "C" int fdatasync(int fd)
{
    using Sync = int (*)(int);
    static const auto real = reinterpret_cast<Sync>(dlsym(RTLD_NEXT, "fdatasync"));
    const char* gate = std::getenv("SPOOLSORT_TEST_SYNC_GATE");
    const char* free_syncs = std::getenv("SPOOLSORT_TEST_FREE_SYNCS");
    const long free_count = free_syncs != nullptr ? std::atol(free_syncs) : 0;
    if (gate != nullptr && calls.fetch_add(1) >= free_count) {
        const timespec pause{0, 1'000'000};
        while (access(gate, F_OK) == 0)
            nanosleep(&pause, nullptr);
    }
    return real(fd);
}

// SPDX-License-Identifier: ISC
// Starting the platform's helper threads (readers, syncers), shared by
// every platform. Not part of the seam.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <span>
#include <system_error>
#include <thread>

#include "platform/backend.h"

namespace plat {

/// What a helper thread needs: its stack, a guard page, its thread state,
/// and room for the runtime to report that it failed.
constexpr std::size_t k_room_for_thread = 512 * std::size_t{1024};

/// Starts `main(arg)` on as many of `threads` as can be had; returns how
/// many started. Each gets the backend's thread setup (small stack, no
/// signals).
inline std::size_t start_threads(std::span<std::thread> threads, void (*main)(void*), void* arg)
{
    // std::thread tells a failure by an exception, whose text needs memory
    // too. Under an address-space limit, where this fails as the stacks
    // would, none is started and the run goes on alone; under overcommit
    // it proves nothing, and a failed start is caught below all the same.
    void* room = std::malloc(threads.size() * k_room_for_thread);
    std::free(room);
    if (room == nullptr)
        return 0;
    std::size_t started = 0;
    sys::before_threads();
    for (; started < threads.size(); ++started) {
        // The one exception the tool meets: std::thread's way of saying that
        // no thread can be had (a process or address-space limit). The run
        // goes on with the threads it has, or alone.
        try {
            threads[started] = std::thread(main, arg);
        } catch (const std::system_error&) {
            break;
        }
    }
    sys::after_threads();
    return started;
}

}  // namespace plat

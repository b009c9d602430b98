// SPDX-License-Identifier: ISC
// Starting the platform's helper threads (readers, syncers), shared by
// every platform. Not part of the seam.
#pragma once

#include <cstddef>
#include <span>
#include <system_error>
#include <thread>

#include "platform/backend.h"

namespace plat {

/// Starts `main` on as many of `threads` as can be had; returns how many
/// started. Each gets the backend's thread setup (small stack, no signals).
inline std::size_t start_threads(std::span<std::thread> threads, void (*main)())
{
    std::size_t started = 0;
    sys::before_threads();
    for (; started < threads.size(); ++started) {
        // The one exception the tool meets: std::thread's way of saying that
        // no thread can be had (a process or address-space limit). The run
        // goes on with the threads it has, or alone.
        try {
            threads[started] = std::thread(main);
        } catch (const std::system_error&) {
            break;
        }
    }
    sys::after_threads();
    return started;
}

}  // namespace plat

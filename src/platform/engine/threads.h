// SPDX-License-Identifier: ISC
// Starting the platform's helper threads (readers, syncers), shared by
// every platform. Not part of the seam.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <mutex>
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

/// The logic's hook for before the run waits (on_wait), longer than a
/// moment; called on the run's thread only.
inline void (*g_before_wait)() = nullptr;
inline void before_wait()
{
    if (g_before_wait != nullptr)
        g_before_wait();
}

/// A wait for a condition another thread makes true, on a mutex and
/// condition variable of its own. std::atomic::wait, as libstdc++ 12 builds
/// it without a futex (MinGW-w64: Windows), loses a wake-up that lands
/// between its check and its sleep, and the waiter sleeps for good. Here a
/// waiter counts itself in before its last check, and a notifier that sees
/// it takes the lock before it wakes it.
class WakeUp {
public:
    WakeUp() = default;
    WakeUp(const WakeUp&) = delete;
    WakeUp& operator=(const WakeUp&) = delete;

    /// After the condition was made true (by a release store).
    void notify()
    {
        // Against the waiter's fence: either this sees it counted in, or
        // its check under the lock sees the condition.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (m_waiters.load(std::memory_order_relaxed) == 0)
            return;
        {
            const std::lock_guard lock(m_mutex);
        }
        m_cv.notify_all();
    }

    /// Returns once `ready()` (reading with acquire) is true. A short wait
    /// is spent yielding, as the atomic wait did, without a sleep.
    template <typename Ready>
    void wait(Ready ready)
    {
        for (int i = 0; i < k_spins; ++i) {
            if (ready())
                return;
            std::this_thread::yield();
        }
        m_waiters.fetch_add(1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        {
            std::unique_lock lock(m_mutex);
            // A wait longer than a reader's file or two is one the run's
            // reports should not sit behind: they leave first.
            if (!m_cv.wait_for(lock, k_quiet_wait, ready)) {
                lock.unlock();
                before_wait();
                lock.lock();
                m_cv.wait(lock, ready);
            }
        }
        m_waiters.fetch_sub(1, std::memory_order_relaxed);
    }

private:
    static constexpr int k_spins = 16;
    static constexpr std::chrono::milliseconds k_quiet_wait{1};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::atomic<int> m_waiters{0};
};

}  // namespace plat

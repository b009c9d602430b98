// SPDX-License-Identifier: ISC
// Durable files, shared by every platform: a header file handed over after
// its last write is synced and closed by one sync thread, in the order the
// files came, while the run writes the next ones; the run waits for each
// in turn before that file's pair moves. Without a thread the wait syncs
// the file itself. Portable C++ only: the thread is a std::thread, the
// system calls the backend's (platform/backend.h).
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/backend.h"
#include "platform/platform.h"

namespace plat {

namespace {

// Descriptors kept for what else is open while files wait: the standard
// three, the spool, a data file and the header being written, and the
// read-ahead ring's kept files (64) and readers (2), with room to spare.
constexpr std::size_t k_reserved_descriptors = 96;
// What the sync thread needs besides its slots: its stack, a guard page,
// its thread state, and room for the runtime to report that it failed.
constexpr std::size_t k_room_for_thread = 512 * std::size_t{1024};

struct Slot {
    std::intptr_t handle = k_no_handle;
    int err = 0;
};

std::array<Slot, k_durable_max> g_slots;
// Tickets handed over, and synced: a slot is written by the run before
// g_handed moves past it (release) and by the thread before g_synced does.
std::atomic<std::size_t> g_handed{0};
std::atomic<std::size_t> g_synced{0};
// The thread sleeps on this while it has nothing to sync.
std::mutex g_mutex;
std::condition_variable g_work;
bool g_stop = false;  // under g_mutex
std::thread g_thread;
enum class Thread { untried, running, none };
Thread g_state = Thread::untried;

// Syncs and closes the file of ticket `t`; its slot keeps the errno.
void sync_one(std::size_t t)
{
    Slot& s = g_slots[t % k_durable_max];
    s.err = sys::sync_data(s.handle);
    if (const int err = sys::close(s.handle); err != 0 && s.err == 0)
        s.err = err;
    s.handle = k_no_handle;
}

void sync_main()
{
    for (;;) {
        const std::size_t t = g_synced.load(std::memory_order_relaxed);
        if (g_handed.load(std::memory_order_acquire) == t) {
            std::unique_lock lock(g_mutex);
            g_work.wait(lock, [&] { return g_stop || g_handed.load(std::memory_order_acquire) != t; });
            if (g_handed.load(std::memory_order_acquire) == t)
                return;  // stopped, and nothing left
        }
        sync_one(t);
        g_synced.store(t + 1, std::memory_order_release);
        g_synced.notify_all();
    }
}

void start_thread()
{
    g_state = Thread::none;
    // std::thread tells a failure by an exception, which needs memory too:
    // a run short of memory syncs on its own thread.
    void* room = std::malloc(k_room_for_thread);
    std::free(room);
    if (room == nullptr)
        return;
    sys::before_threads();
    // std::thread's way of saying that no thread can be had (a process or
    // address-space limit); the run then syncs each file as it waits.
    try {
        g_thread = std::thread(sync_main);
        g_state = Thread::running;
    } catch (const std::system_error&) {
    }
    sys::after_threads();
}

// A run that ends without waiting for its files (exit from elsewhere) must
// not leave the thread running into the static destructors: std::thread
// would end the process with std::terminate. Defined after the state it
// stops, so destroyed before it.
struct StopAtExit {
    StopAtExit() = default;
    StopAtExit(const StopAtExit&) = delete;
    StopAtExit& operator=(const StopAtExit&) = delete;
    ~StopAtExit()
    {
        if (g_state != Thread::running)
            return;
        {
            const std::lock_guard lock(g_mutex);
            g_stop = true;
        }
        g_work.notify_one();
        g_thread.join();
    }
};
const StopAtExit g_stop_at_exit;

}  // namespace

std::size_t durable_capacity()
{
    const std::size_t limit = sys::descriptor_limit();
    if (limit <= k_reserved_descriptors)
        return 1;
    return std::min(k_durable_max, limit - k_reserved_descriptors);
}

int TextWriter::close_durable(std::size_t& ticket, bool& handed)
{
    handed = false;
    if (m_handle == k_no_handle)
        return m_error;
    flush();
    sys::start_writeback(m_handle);
    if (g_state == Thread::untried)
        start_thread();
    ticket = g_handed.load(std::memory_order_relaxed);
    g_slots[ticket % k_durable_max] = Slot{m_handle, 0};
    m_handle = k_no_handle;
    if (g_state == Thread::running) {
        {
            // Stored under the lock, so the thread cannot miss it between
            // its look and its sleep.
            const std::lock_guard lock(g_mutex);
            g_handed.store(ticket + 1, std::memory_order_release);
        }
        g_work.notify_one();
    } else {
        g_handed.store(ticket + 1, std::memory_order_relaxed);
    }
    handed = true;
    return m_error;
}

int durable_wait(std::size_t ticket)
{
    if (g_state != Thread::running) {
        // Alone: the files are synced here, in the order they came.
        for (std::size_t t = g_synced.load(std::memory_order_relaxed); t <= ticket; ++t) {
            sync_one(t);
            g_synced.store(t + 1, std::memory_order_relaxed);
        }
        return g_slots[ticket % k_durable_max].err;
    }
    std::size_t synced = g_synced.load(std::memory_order_acquire);
    while (synced <= ticket) {
        g_synced.wait(synced, std::memory_order_acquire);
        synced = g_synced.load(std::memory_order_acquire);
    }
    return g_slots[ticket % k_durable_max].err;
}

}  // namespace plat

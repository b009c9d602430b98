// SPDX-License-Identifier: ISC
// Durable files, shared by every platform. Header files handed over after
// their last write wait for durable_flush(), which has the batch synced and
// closed by a few sync threads while the run goes on writing the next one:
// one syncer starts the write-back of the whole batch, and the syncers
// sync its files behind it. A batch whose write-back is under way shares
// one journal commit among its files, and syncs made at once share the
// disk's cache flushes. Without a thread durable_flush() does the same
// itself. Portable C++ only: the thread is a std::thread, the system calls
// the backend's (platform/backend.h).
#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/backend.h"
#include "platform/platform.h"
#include "platform/streams.h"
#include "platform/threads.h"

namespace plat {

namespace {

// Descriptors kept for what else is open while files wait: the standard
// three, the spool, a data file and the header being written, and the
// read-ahead ring's kept files (64) and readers (2), with room to spare.
constexpr std::size_t k_reserved_descriptors = 96;

// Sync threads at most. Measured on ext4 (a virtual disk), batches of 64
// headers synced by one thread took 110 us a file, by two 91, by three 68,
// by four 62; more did not help.
constexpr std::size_t k_max_syncers = 4;

struct Slot {
    std::intptr_t handle = k_no_handle;
    int err = 0;
    // The ticket + 1 of the file synced in this slot: stored by its syncer
    // last (release), read by the run first (acquire).
    std::atomic<std::size_t> done{0};
};

std::array<Slot, k_durable_max> g_slots;
// Tickets handed over, asked to be synced, with their write-back started,
// and claimed by a syncer, each counting up; a slot is written by the run
// before g_handed passes it.
std::atomic<std::size_t> g_handed{0};
std::atomic<std::size_t> g_flushed{0};
std::atomic<std::size_t> g_started_back{0};
std::atomic<std::size_t> g_claimed{0};
std::atomic<bool> g_starting{false};  // a syncer is starting a batch's write-back
// Syncers sleep on this while nothing is to be synced.
std::mutex g_mutex;
std::condition_variable g_work;
bool g_stop = false;  // under g_mutex
std::array<std::thread, k_max_syncers> g_threads;
std::size_t g_started = 0;
enum class Threads { untried, running, none };
Threads g_state = Threads::untried;

// Syncs and closes the file of ticket `t`; its slot keeps the errno.
void sync_one(std::size_t t)
{
    Slot& s = g_slots[t % k_durable_max];
    s.err = sys::sync_data(s.handle);
    if (const int err = sys::close(s.handle); err != 0 && s.err == 0)
        s.err = err;
    s.handle = k_no_handle;
    s.done.store(t + 1, std::memory_order_release);
}

// Starts the write-back of the batch asked for; false when another syncer
// does, or nothing is to be started.
bool start_batch()
{
    if (g_started_back.load(std::memory_order_acquire) == g_flushed.load(std::memory_order_acquire) ||
        g_starting.exchange(true, std::memory_order_acq_rel))
        return false;
    const std::size_t end = g_flushed.load(std::memory_order_acquire);
    std::size_t t = g_started_back.load(std::memory_order_relaxed);
    for (; t < end; ++t)
        sys::start_writeback(g_slots[t % k_durable_max].handle);
    {
        const std::lock_guard lock(g_mutex);
        g_started_back.store(end, std::memory_order_release);
        g_starting.store(false, std::memory_order_release);
    }
    g_work.notify_all();
    return true;
}

void sync_main()
{
    for (;;) {
        if (start_batch())
            continue;
        std::size_t t = g_claimed.load(std::memory_order_relaxed);
        if (t < g_started_back.load(std::memory_order_acquire)) {
            if (g_claimed.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel)) {
                sync_one(t);
                g_slots[t % k_durable_max].done.notify_all();
            }
            continue;
        }
        std::unique_lock lock(g_mutex);
        g_work.wait(lock, [&] {
            return g_stop || g_claimed.load() < g_started_back.load() ||
                (g_started_back.load() < g_flushed.load() && !g_starting.load());
        });
        if (g_claimed.load() >= g_flushed.load() && g_stop)
            return;  // stopped, and nothing left to sync
    }
}

void start_syncers()
{
    g_state = Threads::none;
    const std::size_t want =
        std::min({k_max_syncers, sys::max_syncers(), std::max<std::size_t>(2, sys::usable_cpus())});
    if (want == 0)
        return;
    g_started = plat::start_threads(std::span(g_threads).first(want), sync_main);
    if (g_started != 0)
        g_state = Threads::running;
}

// For a run that ends without waiting for its files: what was asked to be
// synced still is.
void stop_syncers()
{
    if (g_state != Threads::running)
        return;
    {
        const std::lock_guard lock(g_mutex);
        g_stop = true;
    }
    g_work.notify_all();
    for (std::size_t i = 0; i < g_started; ++i)
        g_threads[i].join();
}
const StopAtExit g_stop_at_exit{stop_syncers};

}  // namespace

std::size_t durable_capacity()
{
    const std::size_t limit = sys::descriptor_limit();
    if (limit <= k_reserved_descriptors)
        return 1;
    return std::min(k_durable_max, limit - k_reserved_descriptors);
}

std::size_t hand_over(std::intptr_t handle)
{
    if (g_state == Threads::untried)
        start_syncers();
    const std::size_t ticket = g_handed.load(std::memory_order_relaxed);
    Slot& s = g_slots[ticket % k_durable_max];
    s.handle = handle;
    s.err = 0;
    g_handed.store(ticket + 1, std::memory_order_release);
    return ticket;
}

void durable_flush()
{
    const std::size_t handed = g_handed.load(std::memory_order_relaxed);
    if (g_state != Threads::running) {
        // Alone: the batch is synced here, in the order it came.
        const std::size_t first = g_flushed.load(std::memory_order_relaxed);
        for (std::size_t t = first; t < handed; ++t)
            sys::start_writeback(g_slots[t % k_durable_max].handle);
        for (std::size_t t = first; t < handed; ++t)
            sync_one(t);
        g_flushed.store(handed, std::memory_order_relaxed);
        return;
    }
    if (g_flushed.load(std::memory_order_relaxed) == handed)
        return;
    {
        // Stored under the lock, so that no syncer misses it between its
        // look and its sleep.
        const std::lock_guard lock(g_mutex);
        g_flushed.store(handed, std::memory_order_release);
    }
    g_work.notify_all();
}

bool durable_done(std::size_t ticket)
{
    return g_slots[ticket % k_durable_max].done.load(std::memory_order_acquire) == ticket + 1;
}

bool durable_asked(std::size_t ticket) { return g_flushed.load(std::memory_order_relaxed) > ticket; }

int durable_wait(std::size_t ticket)
{
    if (g_flushed.load(std::memory_order_relaxed) <= ticket)
        durable_flush();
    Slot& s = g_slots[ticket % k_durable_max];
    std::size_t done = s.done.load(std::memory_order_acquire);
    while (done != ticket + 1) {
        s.done.wait(done, std::memory_order_acquire);
        done = s.done.load(std::memory_order_acquire);
    }
    return s.err;
}

}  // namespace plat

// SPDX-License-Identifier: ISC
// Durable files, shared by every platform, one set per search. Header
// files handed over after their last write wait for durable_flush(), which has the batch synced and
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
#include <new>
#include <thread>

#include "platform/backend.h"
#include "platform/platform.h"
#include "platform/engine/streams.h"
#include "platform/engine/threads.h"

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

enum class Threads { untried, running, none };

}  // namespace

// The durable files of one search: the run hands files over, the syncers
// sync them. Allocated with its search's first file, freed with the search.
struct DurableFiles {
    std::array<Slot, k_durable_max> slots;
    // Tickets handed over, asked to be synced, with their write-back
    // started, and claimed by a syncer, each counting up; a slot is written
    // by the run before `handed` passes it.
    std::atomic<std::size_t> handed{0};
    std::atomic<std::size_t> flushed{0};
    std::atomic<std::size_t> started_back{0};
    std::atomic<std::size_t> claimed{0};
    std::atomic<bool> starting{false};  // a syncer is starting a batch's write-back
    // Syncers sleep on this while nothing is to be synced.
    std::mutex mutex;
    std::condition_variable work;
    bool stop = false;  // under mutex
    std::array<std::thread, k_max_syncers> threads;
    std::size_t started = 0;
    Threads state = Threads::untried;
    WakeUp synced;  // the run waits on it for a ticket's sync

    // Syncs and closes the file of ticket `t`; its slot keeps the errno.
    void sync_one(std::size_t t)
    {
        Slot& s = slots[t % k_durable_max];
        s.err = sys::sync_data(s.handle);
        if (const int err = sys::close(s.handle); err != 0 && s.err == 0)
            s.err = err;
        s.handle = k_no_handle;
        s.done.store(t + 1, std::memory_order_release);
    }

    // Starts the write-back of the batch asked for; false when another
    // syncer does, or nothing is to be started.
    bool start_batch()
    {
        if (started_back.load(std::memory_order_acquire) == flushed.load(std::memory_order_acquire) ||
            starting.exchange(true, std::memory_order_acq_rel))
            return false;
        const std::size_t end = flushed.load(std::memory_order_acquire);
        std::size_t t = started_back.load(std::memory_order_relaxed);
        for (; t < end; ++t)
            sys::start_writeback(slots[t % k_durable_max].handle);
        {
            const std::lock_guard lock(mutex);
            started_back.store(end, std::memory_order_release);
            starting.store(false, std::memory_order_release);
        }
        work.notify_all();
        return true;
    }

    void sync_main()
    {
        for (;;) {
            if (start_batch())
                continue;
            std::size_t t = claimed.load(std::memory_order_relaxed);
            if (t < started_back.load(std::memory_order_acquire)) {
                if (claimed.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel)) {
                    sync_one(t);
                    synced.notify();
                }
                continue;
            }
            std::unique_lock lock(mutex);
            work.wait(lock, [&] {
                return stop || claimed.load() < started_back.load() ||
                    (started_back.load() < flushed.load() && !starting.load());
            });
            if (claimed.load() >= flushed.load() && stop)
                return;  // stopped, and nothing left to sync
        }
    }

    void start_syncers()
    {
        state = Threads::none;
        const std::size_t want =
            std::min({k_max_syncers, sys::max_syncers(), std::max<std::size_t>(2, sys::usable_cpus())});
        if (want == 0)
            return;
        started = plat::start_threads(
            std::span(threads).first(want), [](void* files) { static_cast<DurableFiles*>(files)->sync_main(); }, this);
        if (started != 0)
            state = Threads::running;
    }

    // What was asked to be synced still is.
    void stop_syncers()
    {
        if (state != Threads::running)
            return;
        {
            const std::lock_guard lock(mutex);
            stop = true;
        }
        work.notify_all();
        for (std::size_t i = 0; i < started; ++i)
            threads[i].join();
        state = Threads::none;
    }
};

DurableFiles* durable_create()
{
    void* room = std::malloc(sizeof(DurableFiles));
    return room != nullptr ? new (room) DurableFiles : nullptr;
}

void durable_destroy(DurableFiles* files)
{
    if (files == nullptr)
        return;
    files->stop_syncers();
    files->~DurableFiles();
    std::free(files);
}

std::size_t durable_capacity()
{
    const std::size_t limit = sys::descriptor_limit();
    if (limit <= k_reserved_descriptors)
        return 1;
    return std::min(k_durable_max, limit - k_reserved_descriptors);
}

bool hand_over(const FindState& search, std::intptr_t handle, std::size_t& ticket)
{
    DurableFiles* f = durable_files(search, IfMissing::make);
    if (f == nullptr)
        return false;
    if (f->state == Threads::untried)
        f->start_syncers();
    ticket = f->handed.load(std::memory_order_relaxed);
    Slot& s = f->slots[ticket % k_durable_max];
    // A slot still syncing the file of a pair that stopped waiting for it
    // (the run's time ran out) is not taken: this file is synced by its
    // writer instead.
    if (ticket >= k_durable_max && s.done.load(std::memory_order_acquire) < ticket - k_durable_max + 1)
        return false;
    s.handle = handle;
    s.err = 0;
    f->handed.store(ticket + 1, std::memory_order_release);
    return true;
}

void durable_flush(const FindState& search)
{
    DurableFiles* f = durable_files(search, IfMissing::none);
    if (f == nullptr)
        return;
    const std::size_t handed = f->handed.load(std::memory_order_relaxed);
    if (f->state != Threads::running) {
        // Alone: the batch is synced here, in the order it came.
        before_wait();
        const std::size_t first = f->flushed.load(std::memory_order_relaxed);
        for (std::size_t t = first; t < handed; ++t)
            sys::start_writeback(f->slots[t % k_durable_max].handle);
        for (std::size_t t = first; t < handed; ++t)
            f->sync_one(t);
        f->flushed.store(handed, std::memory_order_relaxed);
        return;
    }
    if (f->flushed.load(std::memory_order_relaxed) == handed)
        return;
    {
        // Stored under the lock, so that no syncer misses it between its
        // look and its sleep.
        const std::lock_guard lock(f->mutex);
        f->flushed.store(handed, std::memory_order_release);
    }
    f->work.notify_all();
}

bool durable_done(const FindState& search, std::size_t ticket)
{
    const DurableFiles* f = durable_files(search, IfMissing::none);
    return f == nullptr || f->slots[ticket % k_durable_max].done.load(std::memory_order_acquire) == ticket + 1;
}

bool durable_asked(const FindState& search, std::size_t ticket)
{
    const DurableFiles* f = durable_files(search, IfMissing::none);
    return f == nullptr || f->flushed.load(std::memory_order_relaxed) > ticket;
}

int durable_wait(const FindState& search, std::size_t ticket)
{
    DurableFiles* f = durable_files(search, IfMissing::none);
    if (f == nullptr)
        return 0;
    if (f->flushed.load(std::memory_order_relaxed) <= ticket)
        durable_flush(search);
    const Slot& s = f->slots[ticket % k_durable_max];
    f->synced.wait([&] { return s.done.load(std::memory_order_acquire) == ticket + 1; });
    return s.err;
}

}  // namespace plat

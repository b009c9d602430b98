// SPDX-License-Identifier: ISC
// Read-ahead of execute files: reader threads open, read and close the
// snapshot's execute files in byte order into a ring, at most k_slots files
// ahead of the run, which takes each load at its turn. Every decision,
// report, header file and rename stays on the run's own thread, in order.
// Read-ahead gives way whenever it could make a run differ from, or be
// slower than, one without it: no descriptor for a reader, no memory for
// the ring, readers that are not being scheduled. Portable C++ only: the
// threads are std::thread, the system calls the backend's
// (platform/backend.h).
#include "platform/readahead.h"

#include <algorithm>
#include <cerrno>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/backend.h"
#include "platform/platform.h"
#include "platform/snapshot.h"
#include "platform/threads.h"

#ifndef SPOOLSORT_READAHEAD_MODE
#define SPOOLSORT_READAHEAD_MODE 0
#endif

namespace plat {

namespace {

enum class Mode { automatic, always, never };
// Chosen when the tool is built (SPOOLSORT_READAHEAD): automatic for use;
// always (a reader even on one CPU, for any spool) and never for the tests.
constexpr Mode k_mode = SPOOLSORT_READAHEAD_MODE == 1 ? Mode::always
    : SPOOLSORT_READAHEAD_MODE == 2                   ? Mode::never
                                                      : Mode::automatic;

// Files a reader may be ahead of the run. Their loads (1 MiB) are
// allocated when read-ahead starts: as static storage they would raise the
// memory every run needs, read-ahead or not.
constexpr std::size_t k_slots = 64;
// Reader threads at most. Measured at 100,000 messages on tmpfs, two were
// as fast as three or four (the run's own thread is then the limit) and
// cost a tenth less CPU time; one was a tenth slower.
constexpr std::size_t k_max_readers = 2;
// Below this many execute files the threads cost more than they save:
// measured on tmpfs, a run of 50 took 1.26 times as long with them, 100
// 1.07 times, 200 0.98, 400 0.88.
constexpr std::size_t k_min_candidates = 256;
// Data files are read ahead while at least k_data_share of the last 64
// candidates handed out were selected: then most loads are used. Below it
// a reader would open and read data files the run never opens (on a disk,
// reads it need not make at all).
constexpr int k_data_share = 16;

struct Slot {
    FirstLoad load{};
    FirstLoad data{};  // its data file's, when read
    // The ordinal + 1 of the load the slot holds; 0 while free or filling.
    // The reader that fills it stores it last (release), the run reads it
    // first (acquire): the load itself needs no lock.
    std::atomic<std::size_t> ready{0};
};

char* g_ring = nullptr;  // k_slots loads, then as many for data files
std::array<Slot, k_slots> g_slots;
std::array<std::thread, k_max_readers> g_threads;
std::size_t g_started = 0;

const Snapshot* g_snap = nullptr;  // the search read ahead; nullptr when none
const sys::Dir* g_dir = nullptr;
std::uint32_t* g_order = nullptr;        // the entry of each candidate, in byte order
std::size_t g_total = 0;                 // candidates
std::atomic<std::size_t> g_next{0};      // the next candidate a reader claims
std::atomic<std::size_t> g_released{0};  // candidates below this are given back
std::atomic<bool> g_stop{false};
std::uint64_t g_selected_bits = 0;  // the run's: bit i set when the candidate i back was selected
std::atomic<bool> g_data_ahead{false};
// Readers with no room sleep on this. The run wakes them once half the
// ring is free again (waking them for every slot cost more than it gave),
// and before it waits itself, so that none is left asleep with room.
std::mutex g_room_mutex;
std::condition_variable g_room;
constexpr std::size_t k_wake_batch = 32;
std::size_t g_unwoken = 0;                              // releases the sleeping readers were not told of
std::atomic<int> g_sleepers{0};                         // readers asleep for want of room
constexpr std::size_t k_stopped = ~std::size_t{0} / 2;  // g_released when stopping

// For a run that ends without finishing its search.
void stop_readers()
{
    if (g_snap != nullptr)
        readahead_stop(*g_snap);
}
const StopAtExit g_stop_at_exit{stop_readers};

// Fills `l` as a sequential open and first read would have: from the open
// file `h`, or with the errno `err` of its failed open. With no descriptor
// to be had, the file is left to the run, and the readers stop: the run's
// own opens must not fail for want of the readers' descriptors.
void read_first(std::intptr_t h, int err, FirstLoad& l)
{
    if (h == k_no_handle) {
        if (err == EMFILE || err == ENFILE) {
            g_stop.store(true, std::memory_order_release);
            return;
        }
        l.read = true;
        l.open_err = err;
        return;
    }
    l.read = true;
    l.count = sys::read_at(h, l.bytes, k_read_buffer_size, 0, l.read_err);
    static_cast<void>(sys::close(h));  // read only: nothing to lose
}

// The execute file `e`'s first load.
void read_one(const Entry& e, FirstLoad& l)
{
    int err = 0;
    const std::intptr_t h = sys::open_execute(*g_dir, e.name.data(), err);
    read_first(h, err, l);
}

// The first load of `e`'s data file (its name with the extension letter
// d), found and opened as the run finds and opens it.
void read_data(const Entry& e, FirstLoad& l)
{
    std::array<char, k_entry_name> name = e.name;
    name[std::strlen(name.data()) - 1] = 'd';
    l.entry = g_snap->lookup_listed(name.data(), &e);
    if (l.entry == nullptr)
        return;  // the run looks it up, and opens or misses it itself
    int err = 0;
    const std::intptr_t h = sys::open_data(g_dir, l.entry->name.data(), err, l.perms, l.group);
    read_first(h, err, l);
}

// Claims candidates in byte order; waits while its claim is a ring ahead.
void reader_main(void* /*unused*/)
{
    for (;;) {
        const std::size_t ordinal = g_next.fetch_add(1, std::memory_order_relaxed);
        if (ordinal >= g_total)
            return;
        if (ordinal >= g_released.load(std::memory_order_acquire) + k_slots) {
            std::unique_lock lock(g_room_mutex);
            g_sleepers.fetch_add(1);
            // seq_cst here and where the run stores g_released and reads
            // g_sleepers: either it sees this sleeper, or this sees its store.
            g_room.wait(lock, [&] { return ordinal < g_released.load() + k_slots; });
            g_sleepers.fetch_sub(1);
        }
        // A claimed slot is always filled, if only with "not read": the
        // run may be waiting for it.
        const std::size_t index = ordinal % k_slots;
        Slot& s = g_slots[index];
        s.load = FirstLoad{false, 0, -1, 0, g_ring + index * k_read_buffer_size, nullptr, 0, 0};
        s.data = FirstLoad{false, 0, -1, 0, g_ring + (k_slots + index) * k_read_buffer_size, nullptr, 0, 0};
        // A reader returns only after filling a slot with "not read", seen
        // before it read anything: the run stops read-ahead at that slot and
        // never waits for one nobody claimed. A reader that finds no
        // descriptor goes on to its next claim, and returns there.
        const Entry& e = g_snap->entries()[g_order[ordinal]];
        const bool stop = g_stop.load(std::memory_order_acquire);
        if (!stop) {
            read_one(e, s.load);
            if (!g_stop.load(std::memory_order_acquire) && g_data_ahead.load(std::memory_order_relaxed))
                read_data(e, s.data);
        }
        s.ready.store(ordinal + 1, std::memory_order_release);
        s.ready.notify_one();
        if (stop)
            return;
    }
}

// Tells sleeping readers of the slots given back.
void wake_readers()
{
    g_unwoken = 0;
    // Taken and dropped: a reader checks for room, then sleeps, under it,
    // so none misses this wake-up between the two.
    {
        const std::lock_guard lock(g_room_mutex);
    }
    g_room.notify_all();
}

// How the run fares with its readers. A reader that is not scheduled (a
// busy machine, a low priority) makes the run wait for what it would have
// read itself in far less time, every wait a scheduler's slice: once the
// run has spent more than a k_wait_share of its time since read-ahead
// began waiting for loads in waits longer than k_long_wait_us, read-ahead
// stops for the rest of the search. On an idle machine a wait lasts as long
// as a reader's open and read, a few microseconds.
constexpr std::uint64_t k_long_wait_us = 1'000;
constexpr std::uint64_t k_wait_share = 8;
constexpr std::uint64_t k_judge_after_us = 20'000;
std::uint64_t g_began_us = 0;
std::uint64_t g_long_waits_us = 0;

// True when the readers have been costing the run more than they save.
bool not_paying()
{
    if (g_long_waits_us == 0)
        return false;
    const std::uint64_t elapsed = clock_us() - g_began_us;
    return elapsed >= k_judge_after_us && g_long_waits_us * k_wait_share > elapsed;
}

// Waits until the slot of `ordinal` holds its load.
Slot& wait_for(std::size_t ordinal)
{
    Slot& s = g_slots[ordinal % k_slots];
    std::size_t v = s.ready.load(std::memory_order_acquire);
    if (v == ordinal + 1)
        return s;
    if (g_unwoken != 0 && g_sleepers.load() != 0)
        wake_readers();  // its reader may be asleep for want of room
    const std::uint64_t from = clock_us();
    while (v != ordinal + 1) {
        s.ready.wait(v, std::memory_order_acquire);
        v = s.ready.load(std::memory_order_acquire);
    }
    if (const std::uint64_t waited = clock_us() - from; waited >= k_long_wait_us)
        g_long_waits_us += waited;
    return s;
}

}  // namespace

void readahead_start(const Snapshot& snap, const sys::Dir& dir)
{
    if (k_mode == Mode::never || g_snap != nullptr)
        return;
    if (k_mode == Mode::automatic && snap.candidates() < k_min_candidates)
        return;
    const unsigned cpus = sys::usable_cpus();
    std::size_t readers = cpus > 1 ? std::min<std::size_t>(k_max_readers, cpus - 1) : 0;
    if (k_mode == Mode::always)
        readers = std::max<std::size_t>(readers, 1);
    if (readers == 0 || snap.candidates() == 0)
        return;
    g_order = static_cast<std::uint32_t*>(std::malloc(snap.candidates() * sizeof(std::uint32_t)));
    g_ring = g_order != nullptr ? static_cast<char*>(std::malloc(2 * k_slots * k_read_buffer_size)) : nullptr;
    // A run short of memory reads alone.
    if (g_ring == nullptr) {
        std::free(g_ring);
        std::free(g_order);
        g_ring = nullptr;
        g_order = nullptr;
        return;
    }
    g_total = 0;
    for (std::size_t i = 0; i < snap.size(); ++i) {
        if (snap.entries()[i].candidate)
            g_order[g_total++] = static_cast<std::uint32_t>(i);
    }
    g_snap = &snap;
    g_dir = &dir;
    g_next.store(0);
    g_released.store(0);
    g_unwoken = 0;
    g_stop.store(false);
    g_selected_bits = 0;
    g_data_ahead.store(false);
    g_began_us = clock_us();
    g_long_waits_us = 0;
    for (Slot& s : g_slots)
        s.ready.store(0);
    g_started = start_threads(std::span(g_threads).first(readers), reader_main, nullptr);
    if (g_started == 0)
        readahead_stop(snap);
}

FirstLoad* readahead_take(const Snapshot& snap, std::size_t ordinal)
{
    if (g_snap != &snap)
        return nullptr;
    if (not_paying()) {
        readahead_stop(snap);
        return nullptr;
    }
    FirstLoad& load = wait_for(ordinal).load;
    if (!load.read) {
        readahead_stop(snap);  // a reader found no descriptor: the run reads alone
        return nullptr;
    }
    return &load;
}

const FirstLoad* readahead_take_data(const Snapshot& snap, std::size_t ordinal, const Entry* entry)
{
    if (g_snap != &snap)
        return nullptr;
    g_selected_bits |= 1;
    const Slot& s = g_slots[ordinal % k_slots];
    // The run took the execute file's load from this slot, which stays its
    // until the next candidate is handed out.
    if (s.ready.load(std::memory_order_acquire) != ordinal + 1 || !s.data.read || s.data.entry != entry)
        return nullptr;
    return &s.data;
}

void readahead_release(const Snapshot& snap, std::size_t ordinal)
{
    if (g_snap != &snap)
        return;
    std::size_t released = g_released.load(std::memory_order_relaxed);
    if (released > ordinal)
        return;
    for (; released <= ordinal; ++released)
        wait_for(released).ready.store(0, std::memory_order_relaxed);
    g_unwoken += released - g_released.load(std::memory_order_relaxed);
    g_released.store(released);
    if (g_unwoken >= k_wake_batch && g_sleepers.load() != 0)
        wake_readers();
}

const Entry* readahead_next(Snapshot& snap)
{
    if (snap.current() != nullptr)
        readahead_release(snap, snap.current_ordinal());
    if (g_snap == &snap) {
        g_selected_bits <<= 1;
        g_data_ahead.store(std::popcount(g_selected_bits) >= k_data_share, std::memory_order_relaxed);
    }
    const Entry* e = snap.next();
    if (e == nullptr)
        readahead_stop(snap);  // the readers are done too
    return e;
}

void readahead_stop(const Snapshot& snap)
{
    if (g_snap != &snap)
        return;
    g_stop.store(true, std::memory_order_release);
    g_released.store(k_stopped, std::memory_order_release);
    wake_readers();
    for (std::size_t i = 0; i < g_started; ++i)
        g_threads[i].join();
    g_started = 0;
    for (Slot& s : g_slots)
        s.ready.store(0);
    std::free(g_ring);
    std::free(g_order);
    g_ring = nullptr;
    g_order = nullptr;
    g_snap = nullptr;
}

bool readahead_yield_descriptors()
{
    if (g_snap == nullptr)
        return false;
    readahead_stop(*g_snap);
    return true;
}

}  // namespace plat

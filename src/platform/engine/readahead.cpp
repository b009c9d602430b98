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
#include "platform/engine/readahead.h"

#include <algorithm>
#include <cerrno>
#include <array>
#include <atomic>
#include <cstring>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include "platform/backend.h"
#include "platform/platform.h"
#include "platform/engine/snapshot.h"
#include "platform/engine/threads.h"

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
// How far ahead of the run a lone reader must be to read a data file too.
// Two readers outpace the run (measured at 10 % selected, 100,000
// messages: 0.71 of the time without data files read ahead), and read
// every selected one's; one is about the run's equal, and reading data
// files whatever its lead made the run wait for it (1.18 times as long;
// 1.05 with the lead).
constexpr std::size_t k_lone_data_lead = k_slots / 4;

struct Slot {
    FirstLoad load{};
    FirstLoad data{};  // its data file's, when the load was selected
    // The ordinal + 1 of the load the slot holds; 0 while free or filling.
    // The reader that fills it stores it last (release), the run reads it
    // first (acquire): the load itself needs no lock.
    std::atomic<std::size_t> ready{0};
};

}  // namespace

// The read-ahead of one search: its readers, its ring and its slots.
struct ReadAhead {
    const Snapshot* snap = nullptr;  // the search read ahead
    const sys::Dir* dir = nullptr;
    char* ring = nullptr;       // k_slots loads, as many for data files, as many texts
    Selection select{};         // the readers judge the texts when select.test is set
    std::size_t data_lead = 0;  // how far ahead a reader must be to read a data file
    std::array<Slot, k_slots> slots;
    std::array<std::thread, k_max_readers> threads;
    std::size_t started = 0;
    std::uint32_t* order = nullptr;        // the entry of each candidate, in byte order
    std::size_t total = 0;                 // candidates
    std::atomic<std::size_t> next{0};      // the next candidate a reader claims
    std::atomic<std::size_t> released{0};  // candidates below this are given back
    std::atomic<bool> stop{false};
    // Readers with no room sleep on this. The run wakes them once half the
    // ring is free again (waking them for every slot cost more than it
    // gave), and before it waits itself, so that none is left asleep with
    // room.
    std::mutex room_mutex;
    std::condition_variable room;
    std::size_t unwoken = 0;       // releases the sleeping readers were not told of
    std::atomic<int> sleepers{0};  // readers asleep for want of room
    WakeUp loaded;                 // the run waits on it for a slot's load
    std::uint64_t began_us = 0;    // how the run fares with its readers: see not_paying
    std::uint64_t long_waits_us = 0;
};

namespace {

constexpr std::size_t k_wake_batch = 32;
constexpr std::size_t k_stopped = ~std::size_t{0} / 2;  // released when stopping

// Fills `l` as a sequential open and first read would have: from the open
// file `h`, or with the errno `err` of its failed open; false when there is
// no file to read. With no descriptor to be had, the file is left to the
// run, and the readers stop: the run's own opens must not fail for want of
// the readers' descriptors.
bool read_first(ReadAhead& r, std::intptr_t h, int err, FirstLoad& l)
{
    if (h == k_no_handle) {
        if (err == EMFILE || err == ENFILE) {
            r.stop.store(true, std::memory_order_release);
            return false;
        }
        l.read = true;
        l.open_err = err;
        return false;
    }
    l.read = true;
    l.count = sys::read_at(h, l.bytes, k_read_buffer_size, 0, l.read_err);
    return true;
}

// The execute file `e`'s first load, judged when it is the whole file;
// true when it was selected.
bool read_one(ReadAhead& r, const Entry& e, FirstLoad& l)
{
    int err = 0;
    const std::intptr_t h = sys::open_execute(*r.dir, e.name.data(), err);
    if (!read_first(r, h, err, l))
        return false;
    const bool whole = l.count >= 0 && !may_go_on(l);
    bool selected = false;
    const bool judging = r.select.test != nullptr;
    if (whole && judging) {
        TextReader text({l.bytes, k_read_buffer_size});
        text.open_load(l.count);
        l.text_length = text.read_block(l.text, r.select.max);
        l.text[l.text_length] = '\0';
        selected = r.select.test(l.text, r.select.account);
        l.judged = selected ? FirstLoad::Judged::selected : FirstLoad::Judged::not_selected;
    }
    // The header's mode, from the file read: a selected one's, or any
    // whole one's when the run judges for itself.
    if (whole && (selected || !judging)) {
        l.facts = sys::handle_facts(h);
        l.has_perms = true;
    }
    static_cast<void>(sys::close(h));  // read only: nothing to lose
    return selected;
}

// The first load of `e`'s data file (its name with the extension letter
// d), found and opened as the run finds and opens it.
void read_data(ReadAhead& r, const Entry& e, FirstLoad& l)
{
    std::array<char, k_entry_name> name = e.name;
    name[std::strlen(name.data()) - 1] = 'd';
    l.entry = r.snap->lookup_listed(name.data(), &e);
    if (l.entry == nullptr)
        return;  // the run looks it up, and opens or misses it itself
    int err = 0;
    const std::intptr_t h = sys::open_data(r.dir, l.entry->name.data(), err, l.facts);
    if (read_first(r, h, err, l))
        static_cast<void>(sys::close(h));
    l.has_perms = h != k_no_handle;
}

// Claims candidates in byte order; waits while its claim is a ring ahead.
void reader_main(void* arg)
{
    ReadAhead& r = *static_cast<ReadAhead*>(arg);
    for (;;) {
        const std::size_t ordinal = r.next.fetch_add(1, std::memory_order_relaxed);
        if (ordinal >= r.total)
            return;
        if (ordinal >= r.released.load(std::memory_order_acquire) + k_slots) {
            std::unique_lock lock(r.room_mutex);
            r.sleepers.fetch_add(1);
            // seq_cst here and where the run stores r.released and reads
            // r.sleepers: either it sees this sleeper, or this sees its store.
            r.room.wait(lock, [&] { return ordinal < r.released.load() + k_slots; });
            r.sleepers.fetch_sub(1);
        }
        // A claimed slot is always filled, if only with "not read": the
        // run may be waiting for it.
        const std::size_t index = ordinal % k_slots;
        Slot& s = r.slots[index];
        s.load = FirstLoad{};
        s.load.count = -1;
        s.load.bytes = r.ring + index * k_read_buffer_size;
        s.load.text = r.ring + (2 * k_slots + index) * k_read_buffer_size;
        s.data = FirstLoad{};
        s.data.count = -1;
        s.data.bytes = r.ring + (k_slots + index) * k_read_buffer_size;
        // A reader returns only after filling a slot with "not read", seen
        // before it read anything: the run stops read-ahead at that slot and
        // never waits for one nobody claimed. A reader that finds no
        // descriptor goes on to its next claim, and returns there.
        const Entry& e = r.snap->entries()[r.order[ordinal]];
        const bool stop = r.stop.load(std::memory_order_acquire);
        // A selected file's data file is read here too, but by a lone
        // reader only while it is well ahead of the run, which would
        // otherwise wait for reads it could make itself.
        if (!stop && read_one(r, e, s.load) && !r.stop.load(std::memory_order_acquire) &&
            ordinal >= r.released.load(std::memory_order_relaxed) + r.data_lead)
            read_data(r, e, s.data);
        s.ready.store(ordinal + 1, std::memory_order_release);
        r.loaded.notify();
        if (stop)
            return;
    }
}

// Tells sleeping readers of the slots given back.
void wake_readers(ReadAhead& r)
{
    r.unwoken = 0;
    // Taken and dropped: a reader checks for room, then sleeps, under it,
    // so none misses this wake-up between the two.
    {
        const std::lock_guard lock(r.room_mutex);
    }
    r.room.notify_all();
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

// True when the readers have been costing the run more than they save.
bool not_paying(const ReadAhead& r)
{
    if (r.long_waits_us == 0)
        return false;
    const std::uint64_t elapsed = clock_us() - r.began_us;
    return elapsed >= k_judge_after_us && r.long_waits_us * k_wait_share > elapsed;
}

// Waits until the slot of `ordinal` holds its load.
Slot& wait_for(ReadAhead& r, std::size_t ordinal)
{
    Slot& s = r.slots[ordinal % k_slots];
    if (s.ready.load(std::memory_order_acquire) == ordinal + 1)
        return s;
    if (r.unwoken != 0 && r.sleepers.load() != 0)
        wake_readers(r);  // its reader may be asleep for want of room
    const std::uint64_t from = clock_us();
    r.loaded.wait([&] { return s.ready.load(std::memory_order_acquire) == ordinal + 1; });
    if (const std::uint64_t waited = clock_us() - from; waited >= k_long_wait_us)
        r.long_waits_us += waited;
    return s;
}

}  // namespace

ReadAhead* readahead_start(const Snapshot& snap, const sys::Dir& dir, const Selection* select)
{
    if (k_mode == Mode::never)
        return nullptr;
    if (k_mode == Mode::automatic && snap.candidates() < k_min_candidates)
        return nullptr;
    const unsigned cpus = sys::usable_cpus();
    std::size_t readers = cpus > 1 ? std::min<std::size_t>(k_max_readers, cpus - 1) : 0;
    if (k_mode == Mode::always)
        readers = std::max<std::size_t>(readers, 1);
    if (readers == 0 || snap.candidates() == 0)
        return nullptr;
    // A run short of memory reads alone.
    void* room = std::malloc(sizeof(ReadAhead));
    if (room == nullptr)
        return nullptr;
    ReadAhead* made = new (room) ReadAhead;
    ReadAhead& r = *made;
    r.order = static_cast<std::uint32_t*>(std::malloc(snap.candidates() * sizeof(std::uint32_t)));
    r.ring = r.order != nullptr ? static_cast<char*>(std::malloc(3 * k_slots * k_read_buffer_size)) : nullptr;
    if (r.ring == nullptr) {
        readahead_stop(made);
        return nullptr;
    }
    r.total = 0;
    for (std::size_t i = 0; i < snap.size(); ++i) {
        if (snap.entries()[i].candidate)
            r.order[r.total++] = static_cast<std::uint32_t>(i);
    }
    r.snap = &snap;
    r.dir = &dir;
    // A text and its NUL fit the room of a load.
    if (select != nullptr && select->max < k_read_buffer_size)
        r.select = *select;
    r.began_us = clock_us();
    r.data_lead = readers > 1 ? 0 : k_lone_data_lead;
    r.started = start_threads(std::span(r.threads).first(readers), reader_main, made);
    if (r.started == 0)
        readahead_stop(made);
    return made;
}

FirstLoad* readahead_take(ReadAhead*& ra, std::size_t ordinal)
{
    if (ra == nullptr)
        return nullptr;
    ReadAhead& r = *ra;
    if (not_paying(r)) {
        readahead_stop(ra);
        return nullptr;
    }
    FirstLoad& load = wait_for(r, ordinal).load;
    if (!load.read) {
        readahead_stop(ra);  // a reader found no descriptor: the run reads alone
        return nullptr;
    }
    return &load;
}

const FirstLoad* readahead_take_data(ReadAhead* ra, std::size_t ordinal, const Entry* entry)
{
    if (ra == nullptr)
        return nullptr;
    const ReadAhead& r = *ra;
    const Slot& s = r.slots[ordinal % k_slots];
    // The run took the execute file's load from this slot, which stays its
    // until the next candidate is handed out.
    if (s.ready.load(std::memory_order_acquire) != ordinal + 1 || !s.data.read || s.data.entry != entry)
        return nullptr;
    return &s.data;
}

void readahead_release(ReadAhead* ra, std::size_t ordinal)
{
    if (ra == nullptr)
        return;
    ReadAhead& r = *ra;
    std::size_t released = r.released.load(std::memory_order_relaxed);
    if (released > ordinal)
        return;
    for (; released <= ordinal; ++released)
        wait_for(r, released).ready.store(0, std::memory_order_relaxed);
    r.unwoken += released - r.released.load(std::memory_order_relaxed);
    r.released.store(released);
    if (r.unwoken >= k_wake_batch && r.sleepers.load() != 0)
        wake_readers(r);
}

const Entry* readahead_next(ReadAhead*& ra, Snapshot& snap)
{
    if (snap.current() != nullptr)
        readahead_release(ra, snap.current_ordinal());
    const Entry* e = snap.next();
    if (e == nullptr)
        readahead_stop(ra);  // the readers are done too
    return e;
}

void readahead_stop(ReadAhead*& ra)
{
    if (ra == nullptr)
        return;
    ReadAhead& r = *ra;
    r.stop.store(true, std::memory_order_release);
    r.released.store(k_stopped, std::memory_order_release);
    wake_readers(r);
    for (std::size_t i = 0; i < r.started; ++i)
        r.threads[i].join();
    std::free(r.ring);
    std::free(r.order);
    r.~ReadAhead();
    std::free(ra);
    ra = nullptr;
}

bool readahead_yield_descriptors(ReadAhead*& ra)
{
    if (ra == nullptr)
        return false;
    readahead_stop(ra);
    return true;
}

}  // namespace plat

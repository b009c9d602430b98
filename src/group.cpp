// SPDX-License-Identifier: ISC
// Group commit: the selected pairs wait here until their header files are
// on stable storage, so that no pair reaches OUTPUT on the disk before its
// header does, and each step of their moves is made durable for the group
// at once. The reports written meanwhile are held (report.cpp), and each
// pair's are released at its place. The driver calls in here between two
// files only: nothing here runs in the middle of another file's handling.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <new>
#include <thread>

#include "spoolsort.h"

namespace spoolsort {

namespace {

// A batch of header syncs is begun after 5 ms at most, so that reports
// still come out as the run goes.
constexpr std::uint64_t k_batch_us = 5'000;

// Where the moves' first sync makes the headers durable (a file system
// without a journal, synced whole), no header waits for a sync of its own
// and holds no descriptor: the pairs gather for the batch's time, up to
// this many, as each group costs three syncs of the file system.
constexpr std::size_t k_group_max = 512;

// Room for the waiting pairs, oldest first. A slot is made a Pending when
// a pair first comes to it: made whole at the start, the 512 slots of a
// kilobyte each would all be in memory, though most runs fill a few.
template <std::size_t N>
class PairRoom {
public:
    Pending* data() { return std::launder(reinterpret_cast<Pending*>(m_bytes.data())); }
    Pending& operator[](std::size_t i) { return data()[i]; }
    Pending& make(std::size_t i) { return *new (m_bytes.data() + i * sizeof(Pending)) Pending; }

private:
    alignas(Pending) std::array<std::byte, N * sizeof(Pending)> m_bytes;
};
PairRoom<std::max(k_group_max, plat::k_waiting_headers_max)> group;
std::size_t group_size = 0;
std::size_t group_capacity = 0;
std::size_t batch_size = 0;
bool together = false;           // the headers are settled by the moves' sync
std::uint64_t oldest_since = 0;  // when the oldest waiting pair came
std::size_t unflushed = 0;       // headers handed over since the last batch began
std::uint64_t unflushed_since = 0;
bool moved_any = false;  // the directories need a sync at the end

// When the system ends the run soon (Windows, a console closed), a header
// not on the disk by then keeps its pair in the spool, said to be
// interrupted: one moved without its header's sync could lose it to a
// power cut. False for such a pair, once the deadline has passed.
bool synced_by_deadline(Pending& p)
{
    const std::uint64_t deadline = plat::end_deadline_us();
    HeaderFile& h = p.header;
    const auto unsynced = [&] { return h.job && !plat::header_job_done(find_record, h.ticket); };
    if (deadline == 0 || !unsynced())
        return true;
    flush_gathered();
    while (unsynced() && plat::clock_us() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!unsynced())
        return true;
    // Its sync goes on, and nothing waits for it; a helper's file is
    // waited for until made, so that the pair's back-out finds it.
    if (!settle_header_job(h, plat::JobWait::made))
        return true;  // not made after all: nothing to sync
    if (p.err == 0)
        p.err = EINTR;
    return false;
}

void begin_batch()
{
    if (unflushed == 0)
        return;
    plat::header_jobs_flush(find_record);
    unflushed = 0;
}

// A header the pair may move behind: made, and synced where it needs it.
bool header_done(const HeaderFile& h) { return !h.job || plat::header_job_done(find_record, h.ticket); }

// Moves the waiting pairs from the oldest on: the first `at_least` once
// their headers are synced, waiting for them; after them, those whose
// headers are synced already.
void move_ready(std::size_t at_least)
{
    std::size_t done = 0;
    while (done < group_size && (done < at_least || header_done(group[done].header)))
        ++done;
    // A batch under way finishes at about the same time: its pairs move
    // together, each step made durable for all of them at once.
    const auto under_way = [](const HeaderFile& h) {
        return h.job && plat::header_job_in_batch(find_record, h.ticket);
    };
    if (done == 0 || (at_least == 0 && done < group_size && under_way(group[done].header)))
        return;
    begin_release();
    for (std::size_t i = 0; i < done; ++i) {
        Pending& p = group[i];
        if (!header_done(p.header))
            begin_batch();
        static_cast<void>(synced_by_deadline(p));
        static_cast<void>(settle_header_job(p.header));
        const int err = p.header.err;
        p.header_err = err;
        // A header that finds no room waits, with its pair, for one that does.
        const int deferred = p.header.deferred != 0 ? p.header.deferred : defers_pair(err) ? err : 0;
        if (p.err == 0)
            p.err = deferred;
    }
    move_pairs({group.data(), done});
    // A move that found no room while its header had some: the group's
    // headers take the room its moves need. From now on each pair goes
    // alone, so that a nearly full disk still takes what fits.
    for (std::size_t i = 0; i < done; ++i) {
        const Pending& p = group[i];
        if (p.header.created && p.header_err == 0 && no_room(p.err)) {
            group_capacity = 1;
            batch_size = 1;
        }
    }
    for (std::size_t i = 0; i < done; ++i) {
        release_reports(group[i].text_end);
        report_header_lines(group[i].header, group[i].names);
        moved_any = report_pair(group[i]) || moved_any;
    }
    std::move(group.data() + done, group.data() + group_size, group.data());
    group_size -= done;
    // The rest waits on, with the reports that come before it.
    end_release(group_size != 0);
    if (group_size != 0)
        oldest_since = plat::clock_us();
}

}  // namespace

void queue_pair(const PairNames& names, const plat::FileFacts& execute, const Targets& targets,
                const HeaderFile& header)
{
    if (group_capacity == 0) {
        together = plat::headers_settled_together(find_record);
        group_capacity = together ? k_group_max : plat::waiting_headers_capacity();
        // Header files are synced in batches of half the group (64), so
        // that one batch syncs while the next is written.
        batch_size = std::max<std::size_t>(1, group_capacity / 2);
    }
    if (group_size == 0)
        oldest_since = plat::clock_us();
    Pending& p = group.make(group_size++);
    p.names = names;
    p.execute = execute;
    p.targets = targets;
    p.header = header;
    p.header_err = 0;
    p.err = targets.refused;
    p.data_err = 0;
    p.stuck = PairFile::execute;
    p.stuck_err = 0;
    if (header.job && unflushed++ == 0)
        unflushed_since = plat::clock_us();
    hold_reports();
    p.text_end = report_mark();
}

bool group_shares_base(const char* found)
{
    for (std::size_t i = 0; i < group_size; ++i) {
        if (plat::fold_equal(group[i].names.found.data(), found, '.'))
            return true;
    }
    return false;
}

void advance_group()
{
    if (group_size == 0)
        return;
    // The next pair needs a slot, and the next file room for its reports.
    if (group_size >= group_capacity || !report_room_left()) {
        begin_batch();
        move_ready(group_size >= group_capacity ? 1 : group_size);
        return;
    }
    if (together) {
        if (plat::clock_us() - oldest_since >= k_batch_us)
            move_ready(group_size);
        return;
    }
    if (unflushed >= batch_size || (unflushed != 0 && plat::clock_us() - unflushed_since >= k_batch_us))
        begin_batch();
    move_ready(0);
}

void commit_group()
{
    begin_batch();
    move_ready(group_size);
}

void finish_moves(const char* input)
{
    const bool ending = plat::end_deadline_us() != 0;
    if (ending) {
        begin_batch();
        for (std::size_t i = 0; i < group_size; ++i)
            static_cast<void>(synced_by_deadline(group[i]));
    }
    commit_group();
    if (!moved_any)
        return;
    // The report leaves before the last syncs, which may not end in time.
    if (ending)
        flush_gathered();
    // Every move reported OK is on the disk when the run returns.
    if (const int err = plat::sync_output(find_record); err != 0)
        report_error(plat::output_directory(find_record), err);
    if (const int err = plat::sync_directory(find_record); err != 0)
        report_error(*input != '\0' ? input : ".", err);
    moved_any = false;
}

}  // namespace spoolsort

// SPDX-License-Identifier: ISC
// The header writer, one per search: it makes the header files and, where
// the file system keeps data, syncs each one, so that a pair moves only
// behind a header that is complete and on the disk. A header's create,
// write, close and sync are most of what the run's thread would do for a
// pair: the run composes the file's bytes in a job here instead, and
// helper threads make the file while the run reads on. A header the run
// made itself (one usable CPU, a tight descriptor limit, a header larger
// than a job) is handed over open, to be synced the same way. The pair
// waits in the group until its job is done.
//
// Where no header needs a sync of its own (tmpfs keeps nothing across a
// power cut; a file system the group's sync covers whole), one helper
// makes them: a second one's creates would hold OUTPUT's lock against the
// run's links. It is woken once k_wake_at jobs wait, or when the run is
// about to wait for one: a wake-up per header costs more than it saves.
// Where each header is synced, the helpers are woken as the group's batch
// begins: one makes its files and starts their write-back, then all sync
// them. A batch whose write-back is under way shares one journal commit,
// and syncs made at once share the disk's cache flushes. Without a helper
// the run does the same itself when it asks for the batch. A create that
// finds no descriptor is made again on the run's thread, which gets one
// back from the readers first.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "platform/backend.h"
#include "platform/engine/search_state.h"
#include "platform/engine/streams.h"
#include "platform/engine/threads.h"
#include "platform/platform.h"

namespace plat {

namespace {

// Descriptors kept for what else is open while headers wait for their
// syncs: the standard three, the spool, a data file and the header being
// written, and the read-ahead ring's kept files (64) and readers (2), with
// room to spare.
constexpr std::size_t k_reserved_descriptors = 96;

// Slots: a group's worth where headers are synced (the group waits for a
// batch of them at once), else a few, used in turn; the pages of the rest
// are never touched, nor is what a job does not fill.
constexpr std::size_t k_jobs = k_waiting_headers_max;
constexpr std::size_t k_quick_jobs = 16;
constexpr std::size_t k_wake_at = 8;
// Helpers at most where headers are synced. Measured on ext4 (a virtual
// disk), batches of 64 headers synced by one thread took 110 us a file, by
// two 91, by three 68, by four 62; more did not help.
constexpr std::size_t k_max_helpers = 4;
// A header larger than this (a long header block) is made by the run.
constexpr std::size_t k_job_bytes = 8192;
constexpr std::size_t k_job_path = 512;

// A job's path and bytes, apart from the rest: left unset until used, so
// that only the slots used take memory.
struct Room {
    std::array<char, k_job_path> path;
    std::array<char, k_job_bytes> bytes;
};

struct Job {
    unsigned permissions = 0;
    std::array<FileFacts, 2> sources{};
    std::size_t source_count = 0;
    std::size_t length = 0;
    int create_err = 0;                  // before `made`
    int err = 0;                         // the write's, before `made`
    int sync_err = 0;                    // the sync's and close's, before `done`
    std::intptr_t handle = k_no_handle;  // made, to be synced
    bool handed = false;                 // made by the run: only its sync is left
    // The ticket + 1 of the job in this slot once its file is made, and
    // once it is synced and closed: stored by the helper (release), read
    // by the run (acquire).
    std::atomic<std::size_t> made{0};
    std::atomic<std::size_t> done{0};
};

// Writes all of `bytes` to `handle`: the errno of a failed write.
int write_all(std::intptr_t handle, const char* bytes, std::size_t length)
{
    while (length > 0) {
        int err = 0;
        const long long n = sys::write(handle, bytes, length, err);
        if (n < 0)
            return err;
        bytes += n;
        length -= static_cast<std::size_t>(n);
    }
    return 0;
}

// Syncs `handle` where `sync` says so, then closes it: the first errno.
int sync_and_close(std::intptr_t handle, bool sync)
{
    int err = sync ? sys::sync_data(handle) : 0;
    if (const int closed = sys::close(handle); closed != 0 && err == 0)
        err = closed;
    return err;
}

}  // namespace

struct HeaderJobs {
    const State* search = nullptr;
    bool sync = false;      // each header is synced
    bool composes = false;  // the helpers make the headers the run composes
    std::size_t limit = 0;  // jobs handed over and not yet collected, at most
    std::array<Job, k_jobs> jobs;
    std::array<Room, k_jobs> rooms;
    // Tickets handed over, those the helpers may take (asked), and those
    // one took (claimed), each counting up; a slot is written by the run
    // before `submitted` passes it.
    std::atomic<std::size_t> submitted{0};
    std::atomic<std::size_t> asked{0};
    std::atomic<std::size_t> claimed{0};
    std::atomic<std::size_t> made_upto{0};  // where files are synced: those made
    std::atomic<bool> making{false};        // a helper is making a batch
    std::size_t collected = 0;              // the run's: jobs whose results it took
    std::mutex mutex;
    std::condition_variable work;
    bool stop = false;  // under mutex
    std::array<std::thread, k_max_helpers> threads;
    std::size_t started = 0;
    WakeUp finished;  // the run waits on it for a job

    // Creates and writes the file of `j`: its handle, else none.
    std::intptr_t create_and_write(Job& j, const Room& r)
    {
        const char* name = nullptr;
        const sys::Dir* dir = at_output(search, r.path.data(), name);
        std::intptr_t handle = k_no_handle;
        j.create_err = create_replacing(dir, name, j.permissions, std::span(j.sources.data(), j.source_count), handle);
        j.err = j.create_err == 0 ? write_all(handle, r.bytes.data(), j.length) : 0;
        return handle;
    }

    // Where nothing is synced: the file of ticket `t`, made whole.
    void make(std::size_t t)
    {
        Job& j = jobs[t % limit];
        const std::intptr_t handle = create_and_write(j, rooms[t % limit]);
        j.sync_err = handle != k_no_handle ? sync_and_close(handle, false) : 0;
        j.made.store(t + 1, std::memory_order_release);
        j.done.store(t + 1, std::memory_order_release);
        finished.notify();
    }

    // Where each file is synced: makes the files of the batch asked for
    // (those the run made are made already) and starts their write-back,
    // so that the first sync's journal commit takes them all; false when
    // another helper does, or none is asked.
    bool make_batch()
    {
        if (made_upto.load(std::memory_order_acquire) == asked.load(std::memory_order_acquire) ||
            making.exchange(true, std::memory_order_acq_rel))
            return false;
        const std::size_t end = asked.load(std::memory_order_acquire);
        for (std::size_t t = made_upto.load(std::memory_order_relaxed); t < end; ++t) {
            Job& j = jobs[t % limit];
            if (!j.handed)
                j.handle = create_and_write(j, rooms[t % limit]);
            if (j.handle != k_no_handle && j.err == 0)
                sys::start_writeback(j.handle);
            j.made.store(t + 1, std::memory_order_release);
        }
        {
            const std::lock_guard lock(mutex);
            made_upto.store(end, std::memory_order_release);
            making.store(false, std::memory_order_release);
        }
        work.notify_all();
        finished.notify();  // a run out of time waits for a file made
        return true;
    }

    // Syncs and closes the file of ticket `t`, made by make_batch().
    void sync_one(std::size_t t)
    {
        Job& j = jobs[t % limit];
        j.sync_err = j.handle != k_no_handle ? sync_and_close(j.handle, j.err == 0) : 0;
        j.handle = k_no_handle;
        j.done.store(t + 1, std::memory_order_release);
        finished.notify();
    }

    void helper_main()
    {
        for (;;) {
            if (sync && make_batch())
                continue;
            // Tickets taken in order: where files are synced, those made.
            const auto takes = [&] { return (sync ? made_upto : asked).load(std::memory_order_acquire); };
            std::size_t t = claimed.load(std::memory_order_relaxed);
            if (t < takes()) {
                if (claimed.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel)) {
                    if (sync)
                        sync_one(t);
                    else
                        make(t);
                }
                continue;
            }
            std::unique_lock lock(mutex);
            work.wait(lock, [&] {
                return stop || claimed.load() < takes() || (sync && made_upto.load() < asked.load() && !making.load());
            });
            if (claimed.load() >= asked.load() && stop)
                return;  // stopped, and nothing asked for is left
        }
    }

    void ask()
    {
        const std::size_t want = submitted.load(std::memory_order_relaxed);
        if (asked.load(std::memory_order_relaxed) == want)
            return;
        if (started == 0) {
            // Alone, only headers the run made wait: their batch is synced
            // here, in the order it came.
            before_wait();
            asked.store(want, std::memory_order_relaxed);
            make_batch();
            for (std::size_t t = claimed.load(std::memory_order_relaxed); t < want; ++t)
                sync_one(t);
            claimed.store(want, std::memory_order_relaxed);
            return;
        }
        {
            // Stored under the lock, so that no helper misses it between
            // its look and its sleep.
            const std::lock_guard lock(mutex);
            asked.store(want, std::memory_order_release);
        }
        if (started > 1)
            work.notify_all();
        else
            work.notify_one();
    }

    // What was handed over is made and synced first.
    void stop_helpers()
    {
        ask();
        if (started == 0)
            return;
        {
            const std::lock_guard lock(mutex);
            stop = true;
        }
        work.notify_all();
        for (std::size_t i = 0; i < started; ++i)
            threads[i].join();
        started = 0;
    }

    // Creates the file of slot `i` on the caller's thread, as the helper
    // would have.
    int make_here(const FindState& owner, std::size_t i, std::intptr_t& handle, bool& synced)
    {
        const Job& j = jobs[i];
        return create_output_file(&owner, rooms[i].path.data(), j.permissions,
                                  std::span(j.sources.data(), j.source_count), handle, synced);
    }
};

namespace {
HeaderJobs* header_jobs_create(State& search)
{
    const bool sync = !(search.out.keeps_nothing || search.out.settled_together);
    // A tight descriptor limit leaves one slot in the group: the run makes
    // its headers itself, so that the helpers' creates never take the
    // descriptors the run's own opens need. One CPU has no room for them.
    const bool composes = waiting_headers_capacity() > 1 && sys::usable_cpus() >= 2;
    if (!sync && !composes)
        return nullptr;  // nothing to make or to sync here
    void* room = std::malloc(sizeof(HeaderJobs));
    if (room == nullptr)
        return nullptr;
    auto* jobs = new (room) HeaderJobs;
    jobs->search = &search;
    jobs->sync = sync;
    // Where headers are synced the group waits for a batch of up to half
    // its pairs, and the next is composed meanwhile: a slot for each pair.
    jobs->limit = jobs->sync ? std::min(k_jobs, waiting_headers_capacity()) : k_quick_jobs;
    // Syncs wait on the disk, not on a CPU: helpers sync even where one
    // CPU makes the run make its headers itself.
    std::size_t helpers = composes ? 1 : 0;
    if (jobs->sync)
        helpers = std::min({k_max_helpers, sys::max_syncers(), std::max<std::size_t>(2, sys::usable_cpus())});
    if (helpers != 0) {
        // Looked at here, on the run's thread, not by whichever makes a header first.
        sys::look_at_new_files(*search.out.dir);
        jobs->started = start_threads(
            std::span(jobs->threads).first(helpers), [](void* j) { static_cast<HeaderJobs*>(j)->helper_main(); }, jobs);
    }
    jobs->composes = composes && jobs->started != 0;
    return jobs;
}

// The search's header writer, made with its first header where `make`
// says so; nullptr without one.
HeaderJobs* jobs_of(const FindState& search, bool make = false)
{
    State* s = Search::of(search);
    if (s == nullptr)
        return nullptr;
    if (make && !s->jobs_tried) {
        s->jobs_tried = true;
        s->jobs = header_jobs_create(*s);
    }
    return s->jobs;
}

// Whether slot `t` may be taken: not while the group has not taken its
// last result, nor while its sync goes on for a pair that stopped waiting
// for it (the run's time ran out).
bool slot_free(const HeaderJobs& jobs, std::size_t t)
{
    return t - jobs.collected < jobs.limit &&
        (t < jobs.limit || jobs.jobs[t % jobs.limit].done.load(std::memory_order_acquire) >= t - jobs.limit + 1);
}
}  // namespace

std::size_t waiting_headers_capacity()
{
    const std::size_t limit = sys::descriptor_limit();
    if (limit <= k_reserved_descriptors)
        return 1;
    return std::min(k_waiting_headers_max, limit - k_reserved_descriptors);
}

HeaderJobs* header_jobs_for(const FindState& search, const char* path)
{
    const char* name = nullptr;
    if (at_output(Search::of(search), path, name) == nullptr)
        return nullptr;
    HeaderJobs* jobs = jobs_of(search, true);
    return jobs != nullptr && jobs->composes ? jobs : nullptr;
}

void header_jobs_destroy(HeaderJobs* jobs)
{
    if (jobs == nullptr)
        return;
    jobs->stop_helpers();
    jobs->~HeaderJobs();
    std::free(jobs);
}

char* header_job_begin(HeaderJobs& jobs, const char* path, unsigned permissions, std::span<const FileFacts> sources,
                       std::size_t& room)
{
    const std::size_t t = jobs.submitted.load(std::memory_order_relaxed);
    const std::size_t len = std::strlen(path);
    if (!slot_free(jobs, t) || len >= k_job_path || sources.size() > 2)
        return nullptr;
    Job& j = jobs.jobs[t % jobs.limit];
    Room& r = jobs.rooms[t % jobs.limit];
    std::memcpy(r.path.data(), path, len + 1);
    j.permissions = permissions;
    std::copy(sources.begin(), sources.end(), j.sources.begin());
    j.source_count = sources.size();
    j.length = 0;
    j.handed = false;
    room = r.bytes.size();
    return r.bytes.data();
}

std::size_t header_job_submit(HeaderJobs& jobs, std::size_t length)
{
    const std::size_t t = jobs.submitted.load(std::memory_order_relaxed);
    jobs.jobs[t % jobs.limit].length = length;
    jobs.submitted.store(t + 1, std::memory_order_release);
    // Where headers are synced the helpers wait for the group's batch.
    if (!jobs.sync && t + 1 - jobs.asked.load(std::memory_order_relaxed) >= k_wake_at)
        jobs.ask();
    return t;
}

int header_job_make_here(HeaderJobs& jobs, const FindState& search, std::intptr_t& handle, bool& synced)
{
    return jobs.make_here(search, jobs.submitted.load(std::memory_order_relaxed) % jobs.limit, handle, synced);
}

bool hand_over(const FindState& search, std::intptr_t handle, int write_err, std::size_t& ticket)
{
    HeaderJobs* jobs = jobs_of(search, true);
    if (jobs == nullptr || !jobs->sync)
        return false;
    const std::size_t t = jobs->submitted.load(std::memory_order_relaxed);
    if (!slot_free(*jobs, t))
        return false;
    Job& j = jobs->jobs[t % jobs->limit];
    j.handed = true;
    j.handle = handle;
    j.create_err = 0;
    j.err = write_err;
    j.made.store(t + 1, std::memory_order_relaxed);  // published with `submitted`
    jobs->submitted.store(t + 1, std::memory_order_release);
    ticket = t;
    return true;
}

void header_jobs_flush(const FindState& search)
{
    if (HeaderJobs* jobs = jobs_of(search); jobs != nullptr)
        jobs->ask();
}

bool header_job_done(const FindState& search, std::size_t ticket)
{
    const HeaderJobs* jobs = jobs_of(search);
    return jobs == nullptr || jobs->jobs[ticket % jobs->limit].done.load(std::memory_order_acquire) == ticket + 1;
}

bool header_job_in_batch(const FindState& search, std::size_t ticket)
{
    const HeaderJobs* jobs = jobs_of(search);
    // Made one by one, with no sync to share, a header finishes on its own.
    return jobs == nullptr || (jobs->sync && jobs->asked.load(std::memory_order_relaxed) > ticket);
}

HeaderJobResult header_job_wait(const FindState& search, std::size_t ticket, JobWait until)
{
    HeaderJobs* jobs = jobs_of(search);
    if (jobs == nullptr)
        return {};
    if (jobs->asked.load(std::memory_order_relaxed) <= ticket)
        jobs->ask();
    const std::size_t i = ticket % jobs->limit;
    Job& j = jobs->jobs[i];
    const auto reached = [&](const std::atomic<std::size_t>& state) {
        return state.load(std::memory_order_acquire) == ticket + 1;
    };
    jobs->finished.wait([&] { return reached(until == JobWait::made ? j.made : j.done); });
    jobs->collected = std::max(jobs->collected, ticket + 1);
    // A file made goes on to its sync; one not made is done at once.
    if (!reached(j.done) && j.create_err == 0)
        return {j.create_err, j.err, false};
    jobs->finished.wait([&] { return reached(j.done); });
    HeaderJobResult r{j.create_err, j.err != 0 ? j.err : j.sync_err, true};
    if (r.create_err == EMFILE || r.create_err == ENFILE) {
        // Made again here, where the readers give a descriptor back first.
        std::intptr_t handle = k_no_handle;
        bool synced = false;
        r.create_err = jobs->make_here(search, i, handle, synced);
        if (r.create_err == 0) {
            r.err = write_all(handle, jobs->rooms[i].bytes.data(), j.length);
            const int closed = sync_and_close(handle, synced && r.err == 0);
            r.err = r.err != 0 ? r.err : closed;
        }
    }
    return r;
}

}  // namespace plat

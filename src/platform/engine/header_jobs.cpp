// SPDX-License-Identifier: ISC
// The header writer, one per search. Where a header file needs no sync of
// its own (tmpfs keeps nothing across a power cut; a file system the
// group's sync covers whole), its create, write and close are most of
// what the run's thread does for a pair: the run composes the file's
// bytes in a job here instead, and one helper thread makes the file while
// the run reads on. The pair waits in the group until its job is done, as
// it waits for a sync elsewhere. The helper is woken once k_wake_at jobs
// wait, or when the run is about to wait for one: a wake-up per header
// costs more than it saves. A create that finds no descriptor is made
// again on the run's thread, which gets one back from the readers first.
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

constexpr std::size_t k_jobs = 16;
constexpr std::size_t k_wake_at = 8;
// A header larger than this (a long header block) is made by the run.
constexpr std::size_t k_job_bytes = 8192;
constexpr std::size_t k_job_path = 512;

struct Job {
    std::array<char, k_job_path> path{};
    unsigned permissions = 0;
    std::array<FileFacts, 2> sources{};
    std::size_t source_count = 0;
    std::array<char, k_job_bytes> bytes{};
    std::size_t length = 0;
    int create_err = 0;
    int err = 0;
    // The ticket + 1 of the job made in this slot: stored by the helper
    // last (release), read by the run first (acquire).
    std::atomic<std::size_t> done{0};
};

// Writes all of `bytes` to `handle`, then closes it: the first errno.
int write_and_close(std::intptr_t handle, const char* bytes, std::size_t length)
{
    int err = 0;
    while (length > 0) {
        const long long n = sys::write(handle, bytes, length, err);
        if (n < 0)
            break;
        err = 0;
        bytes += n;
        length -= static_cast<std::size_t>(n);
    }
    if (const int closed = sys::close(handle); closed != 0 && err == 0)
        err = closed;
    return err;
}

}  // namespace

struct HeaderJobs {
    const State* search = nullptr;
    std::array<Job, k_jobs> jobs;
    // Tickets handed to the helper, and those it may take (woken), each
    // counting up; a slot is written by the run before `submitted` passes it.
    std::atomic<std::size_t> submitted{0};
    std::atomic<std::size_t> asked{0};
    std::size_t collected = 0;  // the run's: jobs whose results it took
    std::mutex mutex;
    std::condition_variable work;
    bool stop = false;  // under mutex
    std::array<std::thread, 1> thread;
    bool running = false;
    WakeUp finished;  // the run waits on it for a job

    void make(Job& j)
    {
        const char* name = nullptr;
        const sys::Dir* dir = at_output(search, j.path.data(), name);
        std::intptr_t handle = k_no_handle;
        j.create_err = create_replacing(dir, name, j.permissions, std::span(j.sources.data(), j.source_count), handle);
        j.err = j.create_err == 0 ? write_and_close(handle, j.bytes.data(), j.length) : 0;
    }

    void helper_main()
    {
        for (std::size_t t = 0;;) {
            {
                std::unique_lock lock(mutex);
                work.wait(lock, [&] { return stop || t < asked.load(std::memory_order_acquire); });
                if (t >= asked.load(std::memory_order_acquire))
                    return;  // stopped, and nothing asked for is left
            }
            const std::size_t until = asked.load(std::memory_order_acquire);
            for (; t < until; ++t) {
                Job& j = jobs[t % k_jobs];
                make(j);
                j.done.store(t + 1, std::memory_order_release);
                finished.notify();
            }
        }
    }

    void ask()
    {
        const std::size_t want = submitted.load(std::memory_order_relaxed);
        if (asked.load(std::memory_order_relaxed) == want)
            return;
        {
            // Stored under the lock, so that the helper misses it neither
            // between its look and its sleep.
            const std::lock_guard lock(mutex);
            asked.store(want, std::memory_order_release);
        }
        work.notify_one();
    }

    void stop_helper()
    {
        if (!running)
            return;
        ask();
        {
            const std::lock_guard lock(mutex);
            stop = true;
        }
        work.notify_one();
        thread[0].join();
        running = false;
    }
};

namespace {
HeaderJobs* header_jobs_create(const State& search)
{
    // A tight descriptor limit leaves one slot in the group: the run makes
    // its headers itself, so that the helper's creates never take the
    // descriptors the run's own opens need. One CPU has no room for it.
    if (durable_capacity() <= 1 || sys::usable_cpus() < 2)
        return nullptr;
    void* room = std::malloc(sizeof(HeaderJobs));
    if (room == nullptr)
        return nullptr;
    auto* jobs = new (room) HeaderJobs;
    jobs->search = &search;
    // Looked at here, on the run's thread, not by whichever makes a header first.
    sys::look_at_new_files(*search.out.dir);
    jobs->running = start_threads(
                        jobs->thread, [](void* j) { static_cast<HeaderJobs*>(j)->helper_main(); }, jobs) == 1;
    if (!jobs->running) {
        header_jobs_destroy(jobs);
        return nullptr;
    }
    return jobs;
}
}  // namespace

HeaderJobs* header_jobs_for(const FindState& search, const char* path)
{
    State* s = Search::of(search);
    const char* name = nullptr;
    if (s == nullptr || at_output(s, path, name) == nullptr || !(s->out.keeps_nothing || s->out.settled_together))
        return nullptr;
    if (!s->jobs_tried) {
        s->jobs_tried = true;
        s->jobs = header_jobs_create(*s);
    }
    return s->jobs;
}

void header_jobs_destroy(HeaderJobs* jobs)
{
    if (jobs == nullptr)
        return;
    jobs->stop_helper();
    jobs->~HeaderJobs();
    std::free(jobs);
}

char* header_job_begin(HeaderJobs& jobs, const char* path, unsigned permissions, std::span<const FileFacts> sources,
                       std::size_t& room)
{
    const std::size_t t = jobs.submitted.load(std::memory_order_relaxed);
    const std::size_t len = std::strlen(path);
    // A slot whose result the group has not taken yet is not reused.
    if (t - jobs.collected >= k_jobs || len >= k_job_path || sources.size() > 2)
        return nullptr;
    Job& j = jobs.jobs[t % k_jobs];
    std::memcpy(j.path.data(), path, len + 1);
    j.permissions = permissions;
    std::copy(sources.begin(), sources.end(), j.sources.begin());
    j.source_count = sources.size();
    j.length = 0;
    room = j.bytes.size();
    return j.bytes.data();
}

std::size_t header_job_submit(HeaderJobs& jobs, std::size_t length)
{
    const std::size_t t = jobs.submitted.load(std::memory_order_relaxed);
    jobs.jobs[t % k_jobs].length = length;
    jobs.submitted.store(t + 1, std::memory_order_release);
    if (t + 1 - jobs.asked.load(std::memory_order_relaxed) >= k_wake_at)
        jobs.ask();
    return t;
}

int header_job_make_here(HeaderJobs& jobs, const FindState& search, std::intptr_t& handle, bool& synced)
{
    Job& j = jobs.jobs[jobs.submitted.load(std::memory_order_relaxed) % k_jobs];
    return create_output_file(&search, j.path.data(), j.permissions, std::span(j.sources.data(), j.source_count),
                              handle, synced);
}

// The search's jobs, where it has a helper: through the search's state.
namespace {
HeaderJobs* jobs_of(const FindState& search)
{
    const State* s = Search::of(search);
    return s != nullptr ? s->jobs : nullptr;
}
}  // namespace

void header_jobs_flush(const FindState& search)
{
    if (HeaderJobs* jobs = jobs_of(search); jobs != nullptr)
        jobs->ask();
}

bool header_job_done(const FindState& search, std::size_t ticket)
{
    const HeaderJobs* jobs = jobs_of(search);
    return jobs == nullptr || jobs->jobs[ticket % k_jobs].done.load(std::memory_order_acquire) == ticket + 1;
}

HeaderJobResult header_job_wait(const FindState& search, std::size_t ticket)
{
    HeaderJobs* jobs = jobs_of(search);
    if (jobs == nullptr)
        return {};
    if (jobs->asked.load(std::memory_order_relaxed) <= ticket)
        jobs->ask();
    Job& j = jobs->jobs[ticket % k_jobs];
    jobs->finished.wait([&] { return j.done.load(std::memory_order_acquire) == ticket + 1; });
    HeaderJobResult r{j.create_err, j.err};
    if (r.create_err == EMFILE || r.create_err == ENFILE) {
        // Made again here, where the readers give a descriptor back first.
        std::intptr_t handle = k_no_handle;
        bool synced = false;
        r.create_err = create_output_file(&search, j.path.data(), j.permissions,
                                          std::span(j.sources.data(), j.source_count), handle, synced);
        r.err = r.create_err == 0 ? write_and_close(handle, j.bytes.data(), j.length) : 0;
    }
    jobs->collected = std::max(jobs->collected, ticket + 1);
    return r;
}

}  // namespace plat

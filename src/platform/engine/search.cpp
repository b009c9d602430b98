// SPDX-License-Identifier: ISC
// The directory search, shared by every platform: the search's state, its
// locks and snapshot, the hand-over of loads read ahead, and the output
// directory's names reached relative to the directory opened for its
// lock. The moves made through it are moves.cpp's. The system calls are
// the backend's (platform/backend.h). No system header.
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>

#include "platform/backend.h"
#include "platform/engine/locks.h"
#include "platform/engine/readahead.h"
#include "platform/engine/search_state.h"
#include "platform/engine/snapshot.h"
#include "platform/engine/streams.h"
#include "platform/engine/threads.h"
#include "platform/platform.h"

namespace plat {

namespace {

// The directory that holds the names composed from `output`, into `dir`,
// and how many bytes of a composed name are that directory's: the output
// path itself when a '/' is put behind it; else the part of it up to its
// last separator, or the current directory (o: on POSIX names o:NAME
// there). False when it does not fit.
bool output_dir_of(const char* output, std::array<char, 4096>& dir, std::size_t& dir_len)
{
    const std::size_t len = std::strlen(output);
    std::size_t keep = len;
    if (joins_as_is(output)) {
        while (keep != 0 && !sys::is_separator(output[keep - 1]))
            --keep;
        dir_len = keep;
    } else {
        dir_len = len + 1;
    }
    if (keep >= dir.size())
        return false;
    std::memcpy(dir.data(), keep == 0 ? "." : output, keep == 0 ? 1 : keep);
    dir[keep == 0 ? 1 : keep] = '\0';
    return true;
}

// Reads the locked directory into the snapshot and sorts it; then the
// first name as find_next gives it.
int read_snapshot(FindState& state, const char*& name)
{
    State& s = *Search::of(state);
    finish_earlier_copies(s);
    if (const int err = sys::list_dir(*s.dir, s.snap); err != 0)
        return err;
    s.snap.sort();
    // Without it (no memory) every target is looked at, as before.
    if (s.out.dir != nullptr && s.out.dir != s.dir && !sys::listed_names_only() &&
        sys::list_dir(*s.out.dir, s.out_snap) == 0) {
        s.out_snap.sort();
        s.out_read = true;
    }
    s.readahead = readahead_start(s.snap, *s.dir, &s.select);
    return find_next(state, name);
}

// The output directory's lock, beside the spool's. A missing one needs
// none: its files fail one by one later. One that is there but cannot be
// opened (mode 0300, say) cannot be locked, and a run into it beside
// another would mix their messages: the errno, and the run stays out.
int add_output_lock(State& s, const char* output, std::size_t dir_len)
{
    sys::Dir* dir = nullptr;
    sys::DirId id{};
    sys::DirLock lock{};
    const char* path = s.output_path.data();
    if (const int err = sys::open_dir(path, dir); err != 0)
        return err == ENOENT ? 0 : err;
    if (const int err = sys::dir_lock(*dir, id, lock, sys::LockOf::output); err != 0) {
        sys::close_dir(dir);
        return err;
    }
    sys::Dir* names = dir;
    if (s.locks.add(id, lock, path)) {
        s.output = dir;
    } else {
        // The spool itself: one lock, and its names reached through it.
        sys::release_dir_lock(lock, sys::Held::no);
        sys::close_dir(dir);
        names = s.dir;
    }
    const bool nothing = sys::keeps_nothing(*names);
    s.out = {names,
             output,
             std::strlen(output),
             !joins_as_is(output),
             dir_len,
             nothing,
             nothing || sys::journals_metadata(*names)};
    s.out.settled_together = !s.out.ordered && sys::sync_fs_covers_files(*names);
    return 0;
}

}  // namespace

FindState::Impl::~Impl()
{
    readahead_stop(readahead);
    // The headers composed are made, and those handed over synced and
    // closed, before the locks and the directories go.
    header_jobs_destroy(jobs);
    // The locks go first: on POSIX a lock is its directory's descriptor.
    locks.release();
    sys::close_dir(copies.dir);
    sys::close_dir(output);
    sys::close_dir(dir);
}

State* Search::renew(FindState& state)
{
    state.m_impl.reset();
    void* room = std::malloc(sizeof(State));
    if (room == nullptr)
        return nullptr;
    state.m_impl.reset(new (room) State);
    return state.m_impl.get();
}

void end_search(FindState& state) { state.m_impl.reset(); }

void on_wait(void (*hook)()) { g_before_wait = hook; }

FindState::FindState() = default;
FindState::~FindState() = default;

void FindState::Free::operator()(Impl* impl) const
{
    impl->~Impl();
    std::free(impl);
}

int find_first(const char* pattern, FindState& state, const char*& name, const char* output, const Selection* select)
{
    State* s = Search::renew(state);
    if (s == nullptr)
        return ENOMEM;
    if (select != nullptr)
        s->select = *select;
    // The logic only ever searches DIR/*.x; anything in front of the '*'
    // that is not a separator (a backslash on POSIX) is part of the name,
    // and no 8.3 name can hold it.
    const char* wild = pattern + std::strlen(pattern);
    while (wild != pattern && !sys::is_separator(wild[-1]))
        --wild;
    if (std::strcmp(wild, "*.x") != 0)
        return ENOENT;
    // The directory's path, cut from the pattern, separator kept: static
    // storage, since the run's stack is kept small.
    static std::array<char, 4096> dir;
    const auto len = static_cast<std::size_t>(wild - pattern);
    if (len >= dir.size())
        return ENAMETOOLONG;
    std::memcpy(dir.data(), len == 0 ? "." : pattern, len == 0 ? 1 : len);
    dir[len == 0 ? 1 : len] = '\0';
    if (const int err = sys::open_dir(dir.data(), s->dir); err != 0)
        return err;
    sys::DirId id{};
    sys::DirLock lock{};
    if (const int err = sys::dir_lock(*s->dir, id, lock, sys::LockOf::spool); err != 0)
        return err;
    s->locks.add(id, lock, pattern);
    s->spool_ordered = sys::keeps_nothing(*s->dir) || sys::journals_metadata(*s->dir);
    std::size_t dir_len = 0;
    if (output != nullptr && output_dir_of(output, s->output_path, dir_len)) {
        if (const int err = add_output_lock(*s, output, dir_len); err != 0) {
            s->busy = s->output_path.data();
            return err;
        }
    }
    if (const int err = s->locks.take(0, s->busy); err != 0)
        return err;
    return read_snapshot(state, name);
}

int find_first_waiting(FindState& state, const char*& name, int max_ms)
{
    State* s = Search::of(state);
    if (s == nullptr || s->dir == nullptr)
        return ENOENT;
    if (const int err = s->locks.take(max_ms, s->busy); err != 0)
        return err;
    return read_snapshot(state, name);
}

const char* busy_lock(const FindState& state)
{
    const State* s = Search::of(state);
    return s != nullptr ? s->busy : nullptr;
}

// The search advances behind m_impl, which constness does not reach.
// cppcheck-suppress constParameter
int find_next(FindState& state, const char*& name)
{
    State* s = Search::of(state);
    const Entry* e = s != nullptr ? readahead_next(s->readahead, s->snap) : nullptr;
    if (e == nullptr)
        return ENOENT;
    name = e->name.data();
    return 0;
}

bool take_verdict(const FindState& dir, const char* name, Verdict& verdict)
{
    State* s = Search::of(dir);
    if (s == nullptr || s->readahead == nullptr || s->snap.current() == nullptr ||
        s->snap.lookup(name) != s->snap.current())
        return false;
    const FirstLoad* load = readahead_take(s->readahead, s->snap.current_ordinal());
    if (load == nullptr || load->judged == FirstLoad::Judged::no)
        return false;
    verdict.selected = load->judged == FirstLoad::Judged::selected;
    verdict.text = load->text;
    verdict.length = load->text_length;
    verdict.facts = load->facts;
    return true;
}

int open_output_file(const FindState& dir, const char* path, std::intptr_t& handle)
{
    State* s = Search::of(dir);
    const char* name = nullptr;
    const sys::Dir* out = at_output(s, path, name);
    int err = 0;
    FileFacts facts;
    handle = k_no_handle;
    const int open_err = with_descriptor(s, [&] {
        handle = sys::open_data(out, name, err, facts);
        return err;
    });
    return handle == k_no_handle ? open_err : 0;
}

int remove_output_file(const FindState& search, const char* path)
{
    const char* name = nullptr;
    const sys::Dir* dir = at_output(Search::of(search), path, name);
    const int err = sys::remove_made_file(dir, name);
    return err == ENOENT ? 0 : err;
}

int sync_output(const FindState& dir)
{
    State* s = Search::of(dir);
    if (s == nullptr || s->output_path[0] == '\0')
        return 0;
    if (s->out.dir != nullptr)
        return sys::sync_dir(*s->out.dir);
    return with_descriptor(s, [&] { return sys::sync_dir_path(s->output_path.data()); });
}

const char* output_directory(const FindState& dir)
{
    const State* s = Search::of(dir);
    return s != nullptr && s->output_path[0] != '\0' ? s->output_path.data() : ".";
}

int sync_directory(const FindState& dir)
{
    const State* s = Search::of(dir);
    return s != nullptr && s->dir != nullptr ? sys::sync_dir(*s->dir) : 0;
}

int open_spool_file(const FindState& dir, const char* name, FileRole role, SpoolFile& file)
{
    State* s = Search::of(dir);
    if (s == nullptr || s->dir == nullptr)
        return ENOENT;
    const Snapshot& snap = s->snap;
    const Entry* e = s->snap.lookup(name);
    const char* listed = listed_name(e, name);
    if (listed == nullptr)
        return ENOENT;
    const FirstLoad* load = nullptr;
    if (role == FileRole::execute && e != nullptr && e == snap.current())
        load = readahead_take(s->readahead, snap.current_ordinal());
    else if (role == FileRole::data && e != nullptr && snap.current() != nullptr)
        load = readahead_take_data(s->readahead, snap.current_ordinal(), e);
    // The slot goes back once the next name is handed out.
    if (load != nullptr && !may_go_on(*load)) {
        file.load = load;
        return load->open_err;
    }
    int err = 0;
    file.handle = k_no_handle;
    const int open_err = with_descriptor(s, [&] {
        file.handle = role == FileRole::execute ? sys::open_execute(*s->dir, listed, err)
                                                : sys::open_data(s->dir, listed, err, file.facts);
        return err;
    });
    return file.handle == k_no_handle ? open_err : 0;
}

// Always a new file: an old one is removed first, never truncated, so
// that no descriptor opened on it earlier reads the new message, and its
// other names keep their bytes.
int create_replacing(const sys::Dir* dir, const char* name, unsigned permissions, std::span<const FileFacts> sources,
                     std::intptr_t& handle)
{
    bool replaced = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int err = sys::create_new_text(dir, name, permissions, sources, handle);
        // Taken again since the old file went: whoever took it keeps it.
        if (err != EEXIST || replaced)
            return err;
        const int old = sys::replaceable(dir, name);
        if (old == ENOENT)
            continue;  // removed since: create it after all
        if (old != 0)
            return old;
        if (const int gone = sys::remove_replaced(dir, name); gone != 0)
            return gone;
        replaced = true;
    }
    return EEXIST;
}

int create_output_file(const FindState* search, const char* path, unsigned permissions,
                       std::span<const FileFacts> sources, std::intptr_t& handle, bool& synced)
{
    const char* name = nullptr;
    State* s = search != nullptr ? Search::of(*search) : nullptr;
    const sys::Dir* dir = at_output(s, path, name);
    synced = dir == nullptr || !(s->out.keeps_nothing || s->out.settled_together);
    return with_descriptor(s, [&] { return create_replacing(dir, name, permissions, sources, handle); });
}

}  // namespace plat

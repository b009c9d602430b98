// SPDX-License-Identifier: ISC
// The directory search and the files reached through it, shared by every
// platform: the search's state, its locks and snapshot, the lookups that
// turn a composed name into the file the search listed, the hand-over of
// loads read ahead, and the output directory's names reached relative to
// the directory opened for its lock. The system calls are the backend's
// (platform/backend.h). No system header.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string_view>

#include "platform/backend.h"
#include "platform/locks.h"
#include "platform/platform.h"
#include "platform/readahead.h"
#include "platform/snapshot.h"
#include "platform/streams.h"
#include "platform/threads.h"

namespace plat {

// The output directory of a search: names in it are reached
// relative to it, without walking its path on every call. dir is nullptr
// when it could not be opened.
struct OutputDir {
    sys::Dir* dir = nullptr;
    const char* prefix = nullptr;  // the output path, as find_first was given it
    std::size_t prefix_len = 0;
    bool adds_slash = false;     // composed names put a '/' behind it
    std::size_t dir_len = 0;     // the bytes of a composed name that name the directory
    bool keeps_nothing = false;  // tmpfs: its headers need no sync
    bool ordered = false;        // a power cut keeps its changes in order (a journal, or tmpfs)
    // Without that order a group's moves begin with a sync of the whole
    // file system; where it covers file data too, its headers need none
    // of their own.
    bool settled_together = false;
};
// The copies a group's moves made in place of renames (see
// finish_copies), in a directory of OUTPUT's own: a copy is made there
// under NAME.part, renamed to NAME once whole and durable, and given its
// OUTPUT name only once its spool name is durably gone. NAME is the
// target, '+', the spool name, which a rerun after a cut needs.
constexpr const char* k_copies_dir = ".spoolsort-copies";
constexpr std::string_view k_part = ".part";
constexpr std::size_t k_copies_max = 1024;  // a group's files
struct Copy {
    FileMove* move = nullptr;
    std::array<char, 40> name{};  // target '+' spool name
    std::size_t to_len = 0;       // the target's bytes of it
    sys::DirId want{};
    bool checked = false;  // want is the file read
};
struct Copies {
    sys::Dir* dir = nullptr;  // OUTPUT's k_copies_dir, while in use
    std::array<Copy, k_copies_max> list{};
    std::size_t count = 0;
    // A copy that could not be named in OUTPUT, for the run to report.
    std::array<char, 4096 + 64> left{};
    int left_err = 0;
};

struct FindState::Impl {
    sys::Dir* dir = nullptr;     // the searched directory
    sys::Dir* output = nullptr;  // the output directory, when it was opened as a second lock
    LockSet locks;
    const char* busy = nullptr;  // the path whose lock another run holds
    Snapshot snap;
    // The names of the output directory, read once under its lock, where
    // they are all its names can be reached by (not Windows, where a name
    // may be another file's 8.3 alias): a target they lack is free.
    Snapshot out_snap;
    bool out_read = false;
    // The directory that holds the names composed from the output path.
    std::array<char, 4096> output_path{};
    // Moves placed by a second name, or released, since their last settle.
    bool placed = false;
    bool released = false;
    bool spool_ordered = false;  // as OutputDir::ordered, for the spool
    OutputDir out;
    ReadAhead* readahead = nullptr;   // while readers read ahead of the run
    Selection select{};               // what the readers judge by, when test is set
    DurableFiles* durable = nullptr;  // with the first header handed over
    Copies copies;

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl();
};

// The one reader of FindState's state.
struct Search {
    using State = FindState::Impl;
    static State* of(const FindState& state) { return state.m_impl.get(); }
    static State* renew(FindState& state);
};
using State = Search::State;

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

// Where `path` names a file of the output directory as the logic composes
// it (the output path, a '/' unless it ends in one, then a name), that
// name in `name`, and the directory; else nullptr, with `name` the path.
sys::Dir* at_output(const State* s, const char* path, const char*& name)
{
    name = path;
    if (s == nullptr)
        return nullptr;
    const OutputDir& out = s->out;
    if (out.dir == nullptr || std::strncmp(path, out.prefix, out.prefix_len) != 0)
        return nullptr;
    const char* rest = path + out.prefix_len;
    if (out.adds_slash && *rest++ != '/')
        return nullptr;
    if (*rest == '\0')
        return nullptr;
    for (const char* p = rest; *p != '\0'; ++p) {
        if (sys::is_separator(*p))
            return nullptr;
    }
    name = path + out.dir_len;
    return out.dir;
}

// The run's own opens: a descriptor that a reader holds for the moment is
// given back first, so that a run under a tight limit fares as it would
// without read-ahead. Never for a reader's open.
template <typename Open>
int with_descriptor(State* s, Open open)
{
    int err = open();
    if ((err == EMFILE || err == ENFILE) && s != nullptr && readahead_yield_descriptors(s->readahead))
        err = open();
    return err;
}

// The name to open or move for `wanted` in the searched directory, or
// nullptr: never a name the listing did not give where the system would
// resolve it as another file's alias.
const char* listed_name(const Entry* e, const char* wanted)
{
    if (e != nullptr)
        return e->name.data();
    return sys::listed_names_only() ? nullptr : wanted;
}

// Copies: the path of the copy `name` for the report, kept once.
void leave_copy(State& s, const char* name, int err)
{
    Copies& c = s.copies;
    if (c.left_err != 0)
        return;
    c.left_err = err;
    static_cast<void>(std::snprintf(c.left.data(), c.left.size(), "%s%s%s/%s", s.out.prefix,
                                    s.out.adds_slash ? "/" : "", k_copies_dir, name));
}

bool is_part(std::string_view name)
{
    return name.size() > k_part.size() && name.substr(name.size() - k_part.size()) == k_part;
}

// A copy's name split into its target and its spool name: false for a
// name no run makes.
bool split_copy(const char* name, std::array<char, 40>& to, const char*& from)
{
    const char* plus = std::strchr(name, '+');
    const auto len = static_cast<std::size_t>(plus != nullptr ? plus - name : 0);
    if (plus == nullptr || len == 0 || len >= to.size() || plus[1] == '\0' || std::strlen(plus + 1) >= 16)
        return false;
    std::memcpy(to.data(), name, len);
    to[len] = '\0';
    from = plus + 1;
    return true;
}

bool same_entry(const sys::Dir* a_dir, const char* a, const sys::Dir* b_dir, const char* b)
{
    sys::DirId ia{}, ib{};
    return sys::file_id(a_dir, a, ia) && sys::file_id(b_dir, b, ib) && sys::same_file_id(ia, ib);
}

struct Recovery {
    State& s;
    sys::Dir& dir;
    bool named = false;  // a copy got its OUTPUT name: sync before its own goes
};

// A cut in the middle of copies: a part copy was never whole, and its
// file is still in the spool; a whole one goes to its OUTPUT name, and
// its spool file, where it still holds the same bytes, goes.
void recover_copy(void* context, std::string_view listed, bool /*regular*/)
{
    Recovery& r = *static_cast<Recovery*>(context);
    const char* name = listed.data();  // NUL-terminated
    if (is_part(name)) {
        static_cast<void>(sys::unlink_name(&r.dir, name));
        return;
    }
    std::array<char, 40> to{};
    const char* from = nullptr;
    if (!split_copy(name, to, from)) {
        leave_copy(r.s, name, EINVAL);
        return;
    }
    sys::Dir* out = r.s.out.dir;
    sys::DirId there{};
    if (!sys::file_id(out, to.data(), there)) {
        int err = sys::link_noreplace(&r.dir, name, out, to.data());
        if (err == ENOTSUP)
            err = sys::move_noreplace(&r.dir, name, out, to.data());  // FAT: no second names
        if (err != 0) {
            leave_copy(r.s, name, err);
            return;
        }
        r.named = true;
    } else if (!same_entry(&r.dir, name, out, to.data())) {
        leave_copy(r.s, name, EEXIST);
        return;
    }
    // Its spool file, where the cut kept it, goes while it holds the bytes
    // copied: one that holds others is another message, and stays.
    bool same = false;
    if (sys::same_bytes(*out, to.data(), *r.s.dir, from, same) == 0 && same)
        static_cast<void>(sys::unlink_name(r.s.dir, from));
}

void drop_named_copy(void* context, std::string_view listed, bool /*regular*/)
{
    Recovery& r = *static_cast<Recovery*>(context);
    const char* name = listed.data();  // NUL-terminated
    std::array<char, 40> to{};
    const char* from = nullptr;
    if (!is_part(name) && split_copy(name, to, from) && same_entry(&r.dir, name, r.s.out.dir, to.data()))
        static_cast<void>(sys::unlink_name(&r.dir, name));
}

// What a run cut in the middle of its copies left, finished before the
// spool is listed.
void finish_earlier_copies(State& s)
{
    if (s.out.dir == nullptr || s.out.dir == s.dir)
        return;
    sys::Dir* dir = nullptr;
    if (sys::open_dir_at(*s.out.dir, k_copies_dir, dir) != 0)
        return;  // none: the common case, one failed open
    Recovery r{s, *dir};
    int err = sys::each_name(*dir, recover_copy, &r);
    if (err == 0 && r.named)
        err = sys::sync_fs(*s.out.dir);
    if (err == 0)
        err = sys::each_name(*dir, drop_named_copy, &r);
    if (err != 0)
        leave_copy(s, "", err);
    sys::close_dir(dir);
    static_cast<void>(sys::remove_dir(*s.out.dir, k_copies_dir));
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
        sys::release_dir_lock(lock, false);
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
    // The header files still handed over are synced and closed before the
    // locks go.
    durable_destroy(durable);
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

// cppcheck-suppress constParameter
void drop_holds(FindState& dir)
{
    if (State* s = Search::of(dir); s != nullptr && s->dir != nullptr)
        sys::drop_holds(*s->dir);
}

// cppcheck-suppress constParameter
int hold_for_move(FindState& dir, const char* name)
{
    State* s = Search::of(dir);
    const Entry* e = s != nullptr ? s->snap.lookup(name) : nullptr;
    // A missing file's move says so itself.
    return e != nullptr ? sys::hold_for_move(*s->dir, e->name.data()) : 0;
}

namespace {
// The spool file a move is of: the execute file handed out as `name`, or
// the file reading would open for it.
Entry* spool_entry(State& s, const char* name, SpoolName named)
{
    return named == SpoolName::handed_out ? s.snap.exact(name) : s.snap.lookup(name);
}

bool remember(FileMove& move, Entry* e, const char* from)
{
    if (std::strlen(from) >= move.from.size())
        return false;
    std::memcpy(move.from.data(), from, std::strlen(from) + 1);
    move.entry = e;
    return true;
}

void mark_gone(const FileMove& move, bool gone)
{
    if (move.entry != nullptr)
        static_cast<Entry*>(move.entry)->gone = gone;
}
}  // namespace

// cppcheck-suppress constParameter
Target look_at_target(FindState& dir, const char* name, SpoolName named, const char* to, FileMove& move)
{
    move = {};
    State* s = Search::of(dir);
    const char* to_name = nullptr;
    const sys::Dir* to_dir = at_output(s, to, to_name);
    // Known free without a look: OUTPUT had no such name in any letter
    // case, and no twin of the pair in hand can have moved there since.
    // Another program that adds the name meanwhile meets the link's
    // refusal to replace it instead.
    const Entry* pair = s != nullptr ? s->snap.current() : nullptr;
    if (pair != nullptr && s->out_read && to_dir == s->out.dir && !pair->twin &&
        (s->out_snap.size() == 0 || s->out_snap.lookup_listed(to_name, nullptr) == nullptr))
        return Target::free;
    sys::DirId there{};
    if (s == nullptr || !sys::file_id(to_dir, to_name, there))
        return Target::free;
    Entry* e = spool_entry(*s, name, named);
    const char* from = listed_name(e, name);
    sys::DirId here{};
    if (from == nullptr || !sys::file_id(s->dir, from, here))
        return Target::only_there;
    // Only another entry is a move made: where OUTPUT is the spool, the
    // target may be the spool file's own name, in another letter case
    // where the file system ignores case.
    if (!sys::same_file_id(here, there) || to_dir == nullptr || (to_dir == s->dir && fold_equal(from, to_name)) ||
        !remember(move, e, from))
        return Target::taken;
    move.step = FileMove::Step::linked;
    move.inherited = true;
    s->placed = true;
    return Target::same_file;
}

namespace {
// 0 when `name` of `dir` is the file of identity `want` (not known: any
// file); ENOENT when there is none; k_changed when it is another.
int same_file(const sys::Dir* dir, const char* name, const sys::DirId* want)
{
    sys::DirId id{};
    if (want == nullptr)
        return 0;
    if (!sys::file_id(dir, name, id))
        return ENOENT;
    return sys::same_file_id(id, *want) ? 0 : k_changed;
}

// What a swap brought into OUTPUT under `to_name` never stays there: back
// to its spool name, or, where the swapper has taken that again, to a
// name no one holds (no execute file's: nothing reads it there).
int put_back(sys::Dir* to_dir, const char* to_name, sys::Dir* spool, const char* from)
{
    int err = sys::move_noreplace(to_dir, to_name, spool, from);
    std::array<char, 300> aside{};
    for (int n = 1; err == EACCES && n <= 9; ++n) {
        if (std::snprintf(aside.data(), aside.size(), "%s-swapped-%d", from, n) >= static_cast<int>(aside.size()))
            break;
        err = sys::move_noreplace(to_dir, to_name, spool, aside.data());
    }
    return err == 0 ? k_changed : k_stranded;
}
}  // namespace

namespace {
// A rename changes two directories, and without a journal the spool's
// may reach the disk first: the file is then in neither (the file system
// check puts it in lost+found). There a copy goes instead.
bool copies_instead(const State& s, const sys::Dir* to_dir)
{
    return to_dir != nullptr && to_dir == s.out.dir && to_dir != s.dir && !(s.out.ordered && s.spool_ordered);
}

// The part copy's name of `c`.
const char* part_name(const Copy& c, std::array<char, 48>& part)
{
    static_cast<void>(std::snprintf(part.data(), part.size(), "%s%.*s", c.name.data(), static_cast<int>(k_part.size()),
                                    k_part.data()));
    return part.data();
}

// Makes the copy of spool file `from` for its move to `to_name`: ENOTSUP
// where the platform makes none (the file is renamed).
int start_copy(State& s, const char* from, const sys::DirId* want, const char* to_name, FileMove& move)
{
    Copies& c = s.copies;
    if (c.count == c.list.size())
        return ENOBUFS;
    if (c.dir == nullptr) {
        if (const int err = sys::make_dir(*s.out.dir, k_copies_dir); err != 0 && err != EEXIST)
            return err;
        if (const int err = with_descriptor(&s, [&] { return sys::open_dir_at(*s.out.dir, k_copies_dir, c.dir); });
            err != 0)
            return err;
    }
    Copy& k = c.list[c.count];
    k = {};
    const int len = std::snprintf(k.name.data(), k.name.size(), "%s+%s", to_name, from);
    if (len < 0 || static_cast<std::size_t>(len) >= k.name.size())
        return ENAMETOOLONG;
    k.to_len = std::strlen(to_name);
    k.checked = want != nullptr;
    if (want != nullptr)
        k.want = *want;
    std::array<char, 48> part{};
    int err = with_descriptor(&s, [&] { return sys::copy_file(*s.dir, from, want, *c.dir, part_name(k, part)); });
    if (err == EEXIST && sys::unlink_name(c.dir, part.data()) == 0)
        err = with_descriptor(&s, [&] { return sys::copy_file(*s.dir, from, want, *c.dir, part.data()); });
    if (err != 0)
        return err;
    k.move = &move;
    ++c.count;
    move.step = FileMove::Step::copying;
    s.placed = true;
    return 0;
}
}  // namespace

// cppcheck-suppress constParameter
int place(FindState& dir, const char* name, SpoolName named, const char* to, FileMove& move, const FileFacts* read,
          Placing how)
{
    move = {};
    State* s = Search::of(dir);
    if (s == nullptr)
        return ENOENT;
    Entry* e = spool_entry(*s, name, named);
    const char* from = listed_name(e, name);
    if (from == nullptr || !remember(move, e, from))
        return ENOENT;
    const char* to_name = nullptr;
    sys::Dir* to_dir = at_output(s, to, to_name);
    // The file to move: the one read, or what the entry is now. Only a
    // regular file goes: a directory, link or FIFO moved into OUTPUT would
    // let whoever put it in the spool in there too.
    sys::DirId want{};
    bool read_known = read != nullptr && read->file != 0;
    if (read_known) {
        want = {read->volume, read->file, 0, read->birth, sys::k_kind_regular};
    } else if (const int kind = sys::entry_kind(s->dir, from, want, read_known); kind != 0) {
        return kind;
    }
    const sys::DirId* check = read_known ? &want : nullptr;
    // Where nothing outlives a power cut, a rename of the data file is as
    // good: the execute file's second name, taken first and given up
    // last, still lets a rerun after a kill finish the pair.
    const bool link =
        how == Placing::second_name || (how == Placing::any && (to_dir == nullptr || !s->out.keeps_nothing));
    if (link) {
        const int err = sys::link_noreplace(s->dir, from, to_dir, to_name);
        if (err == 0) {
            // A second name of whatever the entry became is no move of the
            // file read: that name goes again at once.
            if (same_file(to_dir, to_name, check) != 0)
                return sys::unlink_name(to_dir, to_name) == 0 ? k_changed : k_stranded;
            move.step = FileMove::Step::linked;
            s->placed = true;
            return 0;
        }
        if (err != ENOTSUP || how == Placing::second_name)
            return err;
    }
    if (const int err = same_file(s->dir, from, check); err != 0)
        return err;
    if (copies_instead(*s, to_dir)) {
        if (const int err = start_copy(*s, from, check, to_name, move); err != ENOTSUP)
            return err;
    }
    const int err = sys::move_noreplace(s->dir, from, to_dir, to_name);
    if (err != 0)
        return err;
    // Swapped between the look and the rename: put back what came.
    if (same_file(to_dir, to_name, check) != 0)
        return put_back(to_dir, to_name, s->dir, from);
    move.step = FileMove::Step::renamed;
    mark_gone(move, true);
    // In OUTPUT, and out of the spool, durably before anything depends on it.
    s->placed = true;
    s->released = true;
    return 0;
}

// Where a file system journals its metadata, a power cut keeps its
// changes in the order they were made, and no step needs a sync of its
// own. Without a journal nothing orders them but a sync of the whole file
// system, allocation maps and all: a file's own sync leaves its inode
// where the file system check takes it for unused.
namespace {
int settle_output(const State& s)
{
    if (s.out.dir == nullptr || s.out.ordered)
        return 0;
    before_wait();
    return sys::sync_fs(*s.out.dir);
}
}  // namespace

bool headers_settled_together(const FindState& dir)
{
    const State* s = Search::of(dir);
    return s != nullptr && s->out.dir != nullptr && s->out.settled_together;
}

int settle_headers(const FindState& dir)
{
    const State* s = Search::of(dir);
    return s != nullptr ? settle_output(*s) : 0;
}

// cppcheck-suppress constParameter
int settle_placed(FindState& dir)
{
    State* s = Search::of(dir);
    if (s == nullptr || !s->placed)
        return 0;
    s->placed = false;
    return settle_output(*s);
}

// cppcheck-suppress constParameter
int release(FindState& dir, FileMove& move)
{
    State* s = Search::of(dir);
    if (s == nullptr || move.step != FileMove::Step::linked)
        return 0;
    if (const int err = sys::unlink_name(s->dir, move.from.data()); err != 0)
        return err;
    move.step = FileMove::Step::released;
    mark_gone(move, true);
    s->released = true;
    return 0;
}

// cppcheck-suppress constParameter
int settle_released(FindState& dir)
{
    State* s = Search::of(dir);
    if (s == nullptr || !s->released)
        return 0;
    s->released = false;
    if (s->spool_ordered)
        return 0;
    before_wait();
    return sys::sync_fs(*s->dir);
}

namespace {
// Between the steps of the copies: each durable before the next begins.
int copies_barrier(const State& s)
{
    before_wait();
    return sys::sync_fs(*s.out.dir);
}

// A copy given up before its spool name went: the file stays there alone.
void undo_copy(Copies& c, Copy& k, int err, bool whole)
{
    std::array<char, 48> part{};
    static_cast<void>(sys::unlink_name(c.dir, whole ? k.name.data() : part_name(k, part)));
    k.move->failed = err;
    k.move->step = FileMove::Step::none;
}

// The target's part of a copy's name.
const char* target_of_copy(const Copy& k, std::array<char, 40>& to)
{
    std::memcpy(to.data(), k.name.data(), k.to_len);
    to[k.to_len] = '\0';
    return to.data();
}
}  // namespace

// cppcheck-suppress constParameter
int finish_copies(FindState& dir)
{
    State* s = Search::of(dir);
    if (s == nullptr || s->copies.count == 0)
        return 0;
    Copies& c = s->copies;
    const auto copies = std::span<Copy>(c.list.data(), c.count);
    auto live = [](const Copy& k) { return k.move->step == FileMove::Step::copying; };
    // 1. Each copy whole and durable under its part name.
    int err = 0;
    if (s->placed) {
        s->placed = false;
        err = copies_barrier(*s);
    }
    // 2. Whole: a rerun finishes it from here.
    std::array<char, 48> part{};
    for (Copy& k : copies) {
        if (!live(k))
            continue;
        if (err == 0) {
            if (const int moved = sys::move_noreplace(c.dir, part_name(k, part), c.dir, k.name.data()); moved != 0)
                undo_copy(c, k, moved, false);
        } else {
            undo_copy(c, k, err, false);
        }
    }
    err = copies_barrier(*s);
    // 3. The spool names go, where they are still the files copied.
    for (Copy& k : copies) {
        if (!live(k))
            continue;
        if (err != 0) {
            undo_copy(c, k, err, true);
            continue;
        }
        if (same_file(s->dir, k.move->from.data(), k.checked ? &k.want : nullptr) == 0) {
            if (const int gone = sys::unlink_name(s->dir, k.move->from.data()); gone != 0 && gone != ENOENT) {
                undo_copy(c, k, gone, true);
                continue;
            }
        }
        // Removed or replaced since: the copy is the file read all the same.
        mark_gone(*k.move, true);
        k.move->step = FileMove::Step::copied;
    }
    int report = copies_barrier(*s);
    // 4. Their names in OUTPUT; then, with those durable, their own go.
    bool named = false;
    std::array<char, 40> to{};
    for (Copy& k : copies) {
        if (k.move->step != FileMove::Step::copied)
            continue;
        target_of_copy(k, to);
        int linked = sys::link_noreplace(c.dir, k.name.data(), s->out.dir, to.data());
        if (linked == ENOTSUP)
            linked = sys::move_noreplace(c.dir, k.name.data(), s->out.dir, to.data());  // FAT: no second names
        named = named || linked == 0;
        if (linked == 0)
            continue;
        // The name taken meanwhile (by OUTPUT's own user): the copy goes
        // back under its spool name, and the pair stays.
        if (sys::link_noreplace(c.dir, k.name.data(), s->dir, k.move->from.data()) == 0) {
            mark_gone(*k.move, false);
            k.move->step = FileMove::Step::none;
            k.move->failed = linked;
            named = true;
        } else {
            leave_copy(*s, k.name.data(), linked);
        }
    }
    if (const int synced = named ? copies_barrier(*s) : 0; report == 0)
        report = synced;
    for (Copy& k : copies) {
        const bool in_output = k.move->step == FileMove::Step::copied &&
            same_entry(c.dir, k.name.data(), s->out.dir, target_of_copy(k, to));
        if (in_output || (k.move->failed != 0 && same_entry(c.dir, k.name.data(), s->dir, k.move->from.data())))
            static_cast<void>(sys::unlink_name(c.dir, k.name.data()));
    }
    c.count = 0;
    sys::close_dir(c.dir);
    c.dir = nullptr;
    static_cast<void>(sys::remove_dir(*s->out.dir, k_copies_dir));
    return report;
}

// cppcheck-suppress constParameter
const char* copy_left(FindState& dir, int& err)
{
    State* s = Search::of(dir);
    if (s == nullptr || s->copies.left_err == 0)
        return nullptr;
    err = s->copies.left_err;
    s->copies.left_err = 0;
    return s->copies.left.data();
}

// cppcheck-suppress constParameter
int unplace(FindState& dir, const char* to, FileMove& move)
{
    State* s = Search::of(dir);
    if (s == nullptr)
        return ENOENT;
    const char* to_name = nullptr;
    sys::Dir* to_dir = at_output(s, to, to_name);
    int err = 0;
    if (move.inherited) {
        // An earlier run's: it keeps its name in OUTPUT, and a spool name
        // this run took from it comes back.
        if (move.step == FileMove::Step::released) {
            if (const int back = sys::link_noreplace(to_dir, to_name, s->dir, move.from.data()); back != 0)
                return back;
            mark_gone(move, false);
            move.step = FileMove::Step::linked;
        }
        return 0;
    }
    switch (move.step) {
    case FileMove::Step::none:
        return 0;
    case FileMove::Step::renamed:
        err = sys::move_noreplace(to_dir, to_name, s->dir, move.from.data());
        break;
    case FileMove::Step::copying:
        // Not yet named anywhere but in the copies' directory.
        for (Copy& k : std::span<Copy>(s->copies.list.data(), s->copies.count)) {
            if (k.move == &move)
                undo_copy(s->copies, k, 0, false);
        }
        move.failed = 0;
        return 0;
    case FileMove::Step::copied:
        // The copy back under its spool name, durably, before its OUTPUT
        // name goes: never in neither place.
        err = sys::link_noreplace(to_dir, to_name, s->dir, move.from.data());
        if (err == ENOTSUP) {
            err = sys::move_noreplace(to_dir, to_name, s->dir, move.from.data());
            break;
        }
        if (err == 0 && !s->spool_ordered)
            err = sys::sync_fs(*s->dir);
        if (err != 0)
            return err;
        err = sys::unlink_name(to_dir, to_name);
        break;
    case FileMove::Step::released:
        // Its spool name first, so that it is never in neither place.
        err = sys::link_noreplace(to_dir, to_name, s->dir, move.from.data());
        if (err != 0)
            return err;
        [[fallthrough]];
    case FileMove::Step::linked:
        err = sys::unlink_name(to_dir, to_name);
        break;
    }
    if (err == 0) {
        mark_gone(move, false);
        move.step = FileMove::Step::none;
    }
    return err;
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

DurableFiles* durable_files(const FindState& search, bool create)
{
    State* s = Search::of(search);
    if (s == nullptr)
        return nullptr;
    if (s->durable == nullptr && create)
        s->durable = durable_create();
    return s->durable;
}

int create_output_file(const FindState* search, const char* path, unsigned permissions,
                       std::span<const FileFacts> sources, std::intptr_t& handle, bool& synced)
{
    const char* name = nullptr;
    State* s = search != nullptr ? Search::of(*search) : nullptr;
    const sys::Dir* dir = at_output(s, path, name);
    synced = dir == nullptr || !(s->out.keeps_nothing || s->out.settled_together);
    return with_descriptor(s, [&] { return sys::create_text(dir, name, permissions, sources, handle); });
}

}  // namespace plat

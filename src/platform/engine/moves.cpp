// SPDX-License-Identifier: ISC
// The move protocol, shared by every platform: a spool file's target
// looked at, the file placed in OUTPUT (a second name, a rename, or a copy
// where no journal orders a rename's two changes), its spool name
// released, each step made durable as the file system needs, and every
// step undone when its pair cannot move whole. Every file moved is the
// file read: an entry swapped on the way never stays in OUTPUT. The
// system calls are the backend's (platform/backend.h). No system header.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "platform/backend.h"
#include "platform/engine/search_state.h"
#include "platform/engine/snapshot.h"
#include "platform/engine/threads.h"
#include "platform/platform.h"

namespace plat {

namespace {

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

// Two names of one file: `a` of `a_dir` and `b` of `b_dir`.
bool same_entry(const sys::Dir* a_dir, const char* a, const sys::Dir* b_dir, const char* b)
{
    sys::DirId ia{};
    return sys::file_id(a_dir, a, ia) && same_file(b_dir, b, &ia) == 0;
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

}  // namespace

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

// The snapshot's entry of a move out of the spool, or back in it.
void mark_gone(const FileMove& move)
{
    if (move.entry != nullptr)
        static_cast<Entry*>(move.entry)->gone = true;
}
void mark_back(const FileMove& move)
{
    if (move.entry != nullptr)
        static_cast<Entry*>(move.entry)->gone = false;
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
    mark_gone(move);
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
// OUTPUT's file system synced whole, the report said first: the run may
// wait here for seconds.
int sync_output_fs(const State& s)
{
    before_wait();
    return sys::sync_fs(*s.out.dir);
}

int settle_output(const State& s) { return s.out.dir == nullptr || s.out.ordered ? 0 : sync_output_fs(s); }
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
    mark_gone(move);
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
    // Each step durable before the next begins.
    // 1. Each copy whole and durable under its part name.
    int err = 0;
    if (s->placed) {
        s->placed = false;
        err = sync_output_fs(*s);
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
    err = sync_output_fs(*s);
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
        mark_gone(*k.move);
        k.move->step = FileMove::Step::copied;
    }
    int report = sync_output_fs(*s);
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
            mark_back(*k.move);
            k.move->step = FileMove::Step::none;
            k.move->failed = linked;
            named = true;
        } else {
            leave_copy(*s, k.name.data(), linked);
        }
    }
    if (const int synced = named ? sync_output_fs(*s) : 0; report == 0)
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
            mark_back(move);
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
        mark_back(move);
        move.step = FileMove::Step::none;
    }
    return err;
}

}  // namespace plat

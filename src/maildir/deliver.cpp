// SPDX-License-Identifier: ISC
// The delivery. A message's Maildir name is new for every message (time,
// process, random bits), never made of what the file system hands out
// again. Before the name can be in new/, output-path records it: the
// execute file gets a second name (or, where the kernel refuses a link to
// another user's file, is renamed) NAME.X.UNIQUE, its claim, and
// output-path is synced. So for every message:
//
//   1. write MAILDIR/tmp/UNIQUE from NAME.d and sync it;
//   2. claim: NAME.X.UNIQUE in output-path, synced;
//   3. link tmp/UNIQUE to new/UNIQUE, sync new/;
//   4. remove tmp/UNIQUE, NAME.h, NAME.d, NAME.X; (without a journal: sync
//      output-path, so that no claim goes before them;) then the claim.
//
// A run that finds a claim knows the message's name: found in new/ or cur/
// (with any flags a reader added), only the removals are left; else, with
// the data file still its own, it is delivered under that name. Claims
// are settled before any new message is taken, and NAME.d is the claim's
// only while no other NAME.X is there: spoolsort brings no pair while
// NAME.d is in output-path. No host name, device or inode number takes
// part, so a rerun on another host or device finds what the last run did.
#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "maildir/maildir.h"
#include "lock_wait.h"

namespace maildir {

namespace {

// Room for a message's NAME, the base of its files' names: a longer one
// in output-path is no pair spoolsort brought.
constexpr std::size_t k_base_name_max = 64;
constexpr std::string_view k_claim = ".X.";
constexpr std::string_view k_aside_dir = "undeliverable";

using Name = std::array<char, k_base_name_max>;
using Unique = std::array<char, k_unique_max>;

const char* output_arg = "";
const char* maildir_arg = "";
char host[48];

// The report: whole lines, each group's written at once.
std::string report;

void say(std::string_view text) { report.append(text); }
void flush_report()
{
    dplat::write_stderr(report);
    report.clear();
}
void say_error(std::string_view what, int err)
{
    say(what);
    say(": ");
    say(dplat::error_text(err));
    say("\n");
}

std::string joined(std::string_view dir, std::string_view name)
{
    std::string s(dir);
    if (!s.empty() && s.back() != '/')
        s += '/';
    s += name;
    return s;
}

// The data file's message goes out through this buffer into the file in tmp/.
struct Writer {
    std::intptr_t handle = dplat::k_no_handle;
    std::array<char, 65536> buf{};
    std::size_t len = 0;
};
Writer writer;
std::array<char, 65536> read_buf;

int write_out(void* context, std::string_view bytes)
{
    auto* w = static_cast<Writer*>(context);
    while (!bytes.empty()) {
        if (w->len == w->buf.size()) {
            if (const int err = dplat::write_all(w->handle, {w->buf.data(), w->len}); err != 0)
                return err;
            w->len = 0;
        }
        const std::size_t n = std::min(bytes.size(), w->buf.size() - w->len);
        std::memcpy(w->buf.data() + w->len, bytes.data(), n);
        w->len += n;
        bytes.remove_prefix(n);
    }
    return 0;
}

// A message of the group, on its way into the Maildir.
struct Delivery {
    Name base{};  // NAME, without its extension
    Unique unique{};
    std::intptr_t handle = dplat::k_no_handle;  // tmp/UNIQUE, written, not yet synced
    std::uint64_t planned = 0;                  // bytes it may take in the Maildir
    int err = 0;
    bool x_is_claim = false;   // NAME.X is a second name of the claim: it goes too
    bool data_ours = true;     // NAME.d and NAME.h are this message's
    bool redeliver = true;     // the message goes into the Maildir in this run
    bool keep_claim = false;   // the execute file has names beyond output-path's
    bool data_fault = false;   // err: the data file's, which no rerun mends
    bool aside = false;        // err: its files set aside, out of every later run's way
    bool claimed_now = false;  // its claim, NAME.X.UNIQUE, made by this run
};

struct Run {
    dplat::Dir out, box, tmp, fresh, cur;
    std::vector<std::string> in_box;  // Maildir names in new/ and cur/, flags cut off, sorted
    std::vector<Delivery> group;
    bool journal = false;
    int status = k_exit_ok;
};

// What output-path holds: execute files and claims, by base name.
struct Listing {
    std::vector<Name> executes;
    std::vector<std::pair<Name, Unique>> claims;
};

void add_box_name(void* context, std::string_view name, bool /*regular*/)
{
    auto* names = static_cast<std::vector<std::string>*>(context);
    names->emplace_back(name.substr(0, name.find(':')));
}

// A Maildir name this program makes: SECONDS.MMICROS PPID RRANDOM _NAME.HOST.
bool is_unique(std::string_view u)
{
    std::size_t i = 0;
    const auto digits = [&](std::size_t min, std::size_t max, bool hex) {
        std::size_t n = 0;
        while (i < u.size() && n < max && ((u[i] >= '0' && u[i] <= '9') || (hex && u[i] >= 'a' && u[i] <= 'f'))) {
            ++i;
            ++n;
        }
        return n >= min;
    };
    const auto mark = [&](char c) { return i < u.size() && u[i++] == c; };
    return digits(1, 20, false) && mark('.') && mark('M') && digits(6, 6, false) && mark('P') && digits(1, 20, false) &&
        mark('R') && digits(16, 16, true) && mark('_') && u.size() < k_unique_max &&
        u.find('/') == std::string_view::npos;
}

void add_name(void* context, std::string_view name, bool regular)
{
    auto* l = static_cast<Listing*>(context);
    const std::size_t dot = name.find('.');
    if (!regular || dot == 0 || dot == std::string_view::npos || dot >= k_base_name_max)
        return;
    Name base{};
    std::memcpy(base.data(), name.data(), dot);
    if (name.substr(dot) == ".X") {
        l->executes.push_back(base);
    } else if (name.substr(dot, k_claim.size()) == k_claim && is_unique(name.substr(dot + k_claim.size()))) {
        Unique u{};
        const std::string_view rest = name.substr(dot + k_claim.size());
        std::memcpy(u.data(), rest.data(), rest.size());
        l->claims.emplace_back(base, u);
    }
}

bool out_of_descriptors(int err) { return err == EMFILE || err == ENFILE; }

bool in_box(const Run& r, const char* unique) { return std::binary_search(r.in_box.begin(), r.in_box.end(), unique); }

std::string with_extension(const Name& base, char letter)
{
    std::string s(base.data());
    s += '.';
    s += letter;
    return s;
}

std::string claim_of(const Delivery& e)
{
    std::string s(e.base.data());
    s += k_claim;
    s += e.unique.data();
    return s;
}

void say_line(const Delivery& e, int err)
{
    say("Deliver ");
    say(joined(output_arg, with_extension(e.base, 'X')));
    say(" ");
    say(joined(joined(maildir_arg, "new"), e.unique.data()));
    if (err == 0) {
        say("\tOK\n");
    } else {
        say("\t\a: ");
        say(dplat::error_text(err));
        say("\n");
    }
}

void say_aside(const Delivery& e)
{
    const std::string stamp = e.unique.data();
    say("Deliver ");
    say(joined(output_arg, with_extension(e.base, 'X')));
    say("\t\a: ");
    say(joined(output_arg, with_extension(e.base, 'd')));
    say(": ");
    say(dplat::error_text(e.err));
    say(": set aside as ");
    say(joined(joined(output_arg, k_aside_dir), stamp.substr(0, stamp.find('_') + 1) + with_extension(e.base, 'X')));
    say(" (mend it, then move its files back)\n");
}

// A message the Maildir's file system cannot hold with room to spare
// (a sparse data file, a disk nearly full) is not begun.
int check_room(const Run& r, std::uint64_t size, std::uint64_t planned_before)
{
    std::uint64_t free_bytes = 0, total = 0;
    if (dplat::room(r.tmp, free_bytes, total) != 0)
        return 0;  // no answer: the writes will say
    const std::uint64_t spare = std::min<std::uint64_t>(total / 100, std::uint64_t{64} << 20);
    const std::uint64_t need = size + k_path_max + spare + planned_before;
    return need > free_bytes || size > free_bytes ? ENOSPC : 0;
}

// The claim: NAME.X gets the name NAME.X.UNIQUE, as a second name where
// the kernel allows one, else by a rename.
int claim(const Run& r, Delivery& e)
{
    const std::string x = with_extension(e.base, 'X'), c = claim_of(e);
    int err = dplat::link_name(r.out, x.c_str(), r.out, c.c_str());
    if (err == 0) {
        e.x_is_claim = true;
    } else if (err == EPERM || err == EMLINK || err == ENOTSUP) {
        err = dplat::rename_name(r.out, x.c_str(), r.out, c.c_str());
    }
    e.claimed_now = err == 0;
    return err;
}

// Takes a claim made now back: the message stays as it was. False when
// the claim stays, and the next run delivers under it.
bool unclaim(const Run& r, Delivery& e)
{
    const std::string x = with_extension(e.base, 'X'), c = claim_of(e);
    const int err =
        e.x_is_claim ? dplat::remove_name(r.out, c.c_str()) : dplat::rename_name(r.out, c.c_str(), r.out, x.c_str());
    if (err != 0)
        return false;
    e.claimed_now = false;
    e.x_is_claim = false;
    return true;
}

// Before a claim: the data file can be read, and its message fits.
int check_data(const Run& r, Delivery& e)
{
    std::intptr_t data = dplat::k_no_handle;
    dplat::Identity data_id;
    if (const int err = dplat::open_read(r.out, with_extension(e.base, 'd').c_str(), data, data_id); err != 0) {
        e.data_fault = true;
        return err;
    }
    dplat::close(data);
    const std::uint64_t planned = std::accumulate(r.group.begin(), r.group.end(), std::uint64_t{0},
                                                  [](std::uint64_t sum, const Delivery& o) { return sum + o.planned; });
    const int err = check_room(r, data_id.size, planned);
    // Only what is written counts against the room of the rest.
    e.planned = err == 0 ? data_id.size + k_path_max : 0;
    return err;
}

// The files of the group written into tmp/ and still open, synced and
// closed: their descriptors are wanted.
void settle_open(Run& r)
{
    for (Delivery& e : r.group) {
        if (e.handle == dplat::k_no_handle)
            continue;
        e.err = dplat::sync_data(e.handle);
        const int close_err = dplat::close(e.handle);
        e.handle = dplat::k_no_handle;
        e.err = e.err != 0 ? e.err : close_err;
        if (e.err != 0)
            static_cast<void>(dplat::remove_name(r.tmp, e.unique.data()));
    }
}

// Writes the claimed message of `e` into tmp/, left open for the group's
// sync.
int write_message(Run& r, Delivery& e)
{
    std::intptr_t data = dplat::k_no_handle;
    dplat::Identity data_id;
    if (const int err = dplat::open_read(r.out, with_extension(e.base, 'd').c_str(), data, data_id); err != 0) {
        e.data_fault = true;
        return err;
    }
    int err = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        err = dplat::create_new(r.tmp, e.unique.data(), writer.handle);
        if (err == EEXIST) {
            // Left by a run cut off while writing it: this run writes it anew.
            err = dplat::remove_name(r.tmp, e.unique.data());
            if (err == 0)
                continue;
        } else if (out_of_descriptors(err) && attempt == 0) {
            settle_open(r);
            continue;
        }
        break;
    }
    if (err != 0) {
        dplat::close(data);
        return err;
    }
    writer.len = 0;
    Message m(write_out, &writer);
    for (;;) {
        int read_err = 0;
        const long long n = dplat::read(data, read_buf.data(), read_buf.size(), read_err);
        if (n < 0) {
            err = read_err;
            e.data_fault = true;
            break;
        }
        if (n == 0) {
            err = m.finish();
            break;
        }
        if ((err = m.feed({read_buf.data(), static_cast<std::size_t>(n)})) != 0)
            break;
    }
    dplat::close(data);
    if (err == 0 && writer.len != 0)
        err = dplat::write_all(writer.handle, {writer.buf.data(), writer.len});
    if (err != 0) {
        dplat::close(writer.handle);
        static_cast<void>(dplat::remove_name(r.tmp, e.unique.data()));
        return err;
    }
    e.handle = writer.handle;
    writer.handle = dplat::k_no_handle;
    return 0;
}

int remove_in_out(const Run& r, const std::string& name)
{
    const int err = dplat::remove_name(r.out, name.c_str());
    if (err != 0 && err != ENOENT) {
        say_error(joined(output_arg, name), err);
        return err;
    }
    return 0;
}

bool set_aside(Run& r, Delivery& e);

// The group's messages made durable in the Maildir, then taken out of
// output-path, and their lines said in order.
void commit(Run& r)
{
    const auto pending = [](const Delivery& e) { return e.err == 0 && e.redeliver; };
    // Every claim on the disk before a byte is in tmp/: every file there
    // is a claim's. A claim found may not be there yet (a kill, not a cut,
    // ended the run that made it): synced with the new ones.
    if (std::any_of(r.group.begin(), r.group.end(), pending)) {
        if (const int err = dplat::sync_dir(r.out); err != 0) {
            for (Delivery& e : r.group)
                e.err = pending(e) ? err : e.err;  // the claims stay: the next run delivers under them
        }
    }
    for (Delivery& e : r.group) {
        if (!pending(e) || (e.err = write_message(r, e)) == 0 || !e.claimed_now)
            continue;
        // Only a message whose claim is taken back is as it was, and may go
        // aside: with its claim left, the next run delivers under it.
        if (unclaim(r, e) && e.data_fault)
            e.aside = set_aside(r, e);
    }
    for (const Delivery& e : r.group) {
        if (e.handle != dplat::k_no_handle)
            dplat::start_writeback(e.handle);
    }
    settle_open(r);
    bool linked = false;
    for (Delivery& e : r.group) {
        if (!pending(e))
            continue;
        // The name in new/ never replaces anything: it is new.
        e.err = dplat::link_name(r.tmp, e.unique.data(), r.fresh, e.unique.data());
        if (e.err != 0)
            static_cast<void>(dplat::remove_name(r.tmp, e.unique.data()));
        linked = linked || e.err == 0;
    }
    if (linked) {
        if (const int err = dplat::sync_dir(r.fresh); err != 0) {
            // Not known to be on the disk: the files stay in output-path,
            // and the next run, by the claim, finds the messages in new/.
            for (Delivery& e : r.group)
                e.err = pending(e) ? err : e.err;
        }
    }
    bool removed = false;
    for (Delivery& e : r.group) {
        if (e.err != 0)
            continue;
        static_cast<void>(dplat::remove_name(r.tmp, e.unique.data()));
        for (const char letter : {'h', 'd'}) {
            if (e.data_ours && remove_in_out(r, with_extension(e.base, letter)) != 0)
                e.err = -1;
        }
        if (e.err == 0 && e.x_is_claim && remove_in_out(r, with_extension(e.base, 'X')) != 0)
            e.err = -1;
        removed = true;
    }
    // Without a journal the claims' removal may reach the disk before the
    // data files', and the space freed may be handed out at once: both
    // settled first.
    if (removed && !r.journal)
        static_cast<void>(dplat::sync_fs(r.out));
    for (Delivery& e : r.group) {
        // A claim whose file has other names (a sort cut between its link
        // and its unlink left one in the spool) stays: when the sort
        // brings the file back, it is known by it.
        if (e.err == 0 && !e.keep_claim && remove_in_out(r, claim_of(e)) != 0)
            e.err = -1;
        if (e.aside)
            say_aside(e);
        else if (e.err > 0)
            say_line(e, e.err);
        else if (e.err == 0)
            say_line(e, 0);
        if (e.err != 0)
            r.status = k_exit_some_left;
    }
    if (removed && !r.journal)
        static_cast<void>(dplat::sync_fs(r.out));
    r.group.clear();
    flush_report();
}

// A message whose data file is missing or cannot be read fails every
// run alike: its files go into output-path/undeliverable, said once.
bool set_aside(Run& r, Delivery& e)
{
    if (!e.data_fault || (e.err != ENOENT && e.err != EACCES && e.err != EPERM))
        return false;
    dplat::Dir aside;
    if (dplat::open_or_make_dir(&r.out, std::string(k_aside_dir).c_str(), aside) != 0)
        return false;
    const std::string stamp = e.unique.data();
    const std::string prefix = stamp.substr(0, stamp.find('_') + 1);
    for (const char letter : {'X', 'd', 'h'}) {
        const std::string name = with_extension(e.base, letter);
        const int err = dplat::rename_name(r.out, name.c_str(), aside, (prefix + name).c_str());
        if (err != 0 && err != ENOENT && letter == 'X')
            return false;
    }
    e.aside = true;
    return true;
}

void new_unique(Delivery& e) { unique_name(e.unique, dplat::stamp(), e.base.data(), host); }

// A message not yet claimed: its name made now.
void handle_new(Run& r, const Name& base)
{
    for (int attempt = 0;; ++attempt) {
        Delivery& e = r.group.emplace_back();
        e.base = base;
        new_unique(e);
        dplat::Identity id;
        e.err = dplat::identity(r.out, with_extension(base, 'X').c_str(), id);
        if (e.err == ENOENT) {
            r.group.pop_back();  // a claim's second name, gone with it
            return;
        }
        e.keep_claim = id.links > 1;
        if (e.err == 0)
            e.err = check_data(r, e);
        // Out of descriptors: the group so far goes first.
        if (attempt == 0 && out_of_descriptors(e.err) && r.group.size() > 1) {
            r.group.pop_back();
            commit(r);
            continue;
        }
        if (e.err == 0)
            e.err = claim(r, e);
        if (e.err != 0)
            set_aside(r, e);
        break;
    }
    if (r.group.size() == k_group_max)
        commit(r);
}

// A claim found: the message it names is delivered, or is delivered now
// under that name, and its files go.
void handle_claim(Run& r, const Name& base, const Unique& unique)
{
    Delivery& e = r.group.emplace_back();
    e.base = base;
    e.unique = unique;
    dplat::Identity claim_id, x_id, d_id;
    e.err = dplat::identity(r.out, claim_of(e).c_str(), claim_id);
    const int x_err = dplat::identity(r.out, with_extension(base, 'X').c_str(), x_id);
    // Both names there at once: one file, if one number.
    e.x_is_claim = e.err == 0 && x_err == 0 && dplat::same_file(claim_id, x_id);
    // NAME.h and NAME.d are the claim's while no other NAME.X is there.
    e.data_ours = x_err == ENOENT || e.x_is_claim;
    const bool has_data = e.data_ours && dplat::identity(r.out, with_extension(base, 'd').c_str(), d_id) == 0;
    const bool delivered = in_box(r, unique.data());
    e.keep_claim = claim_id.links > (e.x_is_claim ? 2U : 1U);
    if (e.err == 0 && e.keep_claim && delivered && !has_data && !e.x_is_claim) {
        r.group.pop_back();  // kept for the sort's rerun: nothing to do yet
        return;
    }
    // Not in the Maildir: delivered now under its name; or, with its data
    // file gone (which goes only once the name in new/ was on the disk),
    // delivered and since taken away by a reader.
    e.redeliver = has_data && !delivered;
    if (r.group.size() == k_group_max)
        commit(r);
}

int open_box(Run& r)
{
    const auto fail = [](std::string_view what, int err) {
        say_error(what, err);
        flush_report();
        return k_exit_nothing;
    };
    if (const int err = dplat::open_or_make_dir(nullptr, maildir_arg, r.box); err != 0)
        return fail(maildir_arg, err);
    const struct {
        const char* name;
        dplat::Dir* dir;
    } parts[] = {{"tmp", &r.tmp}, {"new", &r.fresh}, {"cur", &r.cur}};
    for (const auto& p : parts) {
        if (const int err = dplat::open_or_make_dir(&r.box, p.name, *p.dir); err != 0)
            return fail(joined(maildir_arg, p.name), err);
    }
    for (dplat::Dir* d : {&r.fresh, &r.cur}) {
        if (const int err = dplat::list_dir(*d, add_box_name, &r.in_box); err != 0)
            return fail(joined(maildir_arg, d == &r.fresh ? "new" : "cur"), err);
    }
    std::sort(r.in_box.begin(), r.in_box.end());
    return k_exit_ok;
}

bool name_less(const Name& a, const Name& b) { return std::strcmp(a.data(), b.data()) < 0; }

}  // namespace

int deliver(const char* output, const char* maildir)
{
    output_arg = output;
    maildir_arg = maildir;
    dplat::host_name(host, sizeof host);
    Run r;
    r.group.reserve(k_group_max);
    if (const int err = dplat::open_output(output, r.out); err != 0) {
        say_error(output, err);
        flush_report();
        return k_exit_nothing;
    }
    // spoolsort's own lock on its output directory: a sort and a delivery
    // into one directory never interleave.
    int err = dplat::lock_dir(r.out, 0);
    if (err == EAGAIN) {
        say(output);
        say(lock_wait::k_waiting);
        flush_report();
        err = dplat::lock_dir(r.out, lock_wait::k_max_ms);
    }
    if (err != 0) {
        say_error(output, err);
        flush_report();
        return k_exit_nothing;
    }
    if (const int status = open_box(r); status != k_exit_ok)
        return status;
    r.journal = dplat::journals(r.out);
    Listing l;
    if (const int list_err = dplat::list_dir(r.out, add_name, &l); list_err != 0) {
        say_error(output, list_err);
        flush_report();
        return k_exit_nothing;
    }
    std::sort(l.claims.begin(), l.claims.end(), [](const auto& a, const auto& b) {
        const int c = std::strcmp(a.first.data(), b.first.data());
        return c != 0 ? c < 0 : std::strcmp(a.second.data(), b.second.data()) < 0;
    });
    std::sort(l.executes.begin(), l.executes.end(), name_less);
    // Claims first, each settled and gone before a new message is claimed.
    for (const auto& [base, unique] : l.claims)
        handle_claim(r, base, unique);
    commit(r);
    for (const Name& base : l.executes)
        handle_new(r, base);
    commit(r);
    return r.status;
}

}  // namespace maildir

// SPDX-License-Identifier: ISC
// The delivery: for every NAME.X in output-path with its NAME.d, in byte
// order of the names, the message is written into MAILDIR/tmp, synced,
// given its name in MAILDIR/new, that directory synced, and only then are
// NAME.h, NAME.d and NAME.X removed, the execute file last. The message's
// Maildir name comes from the execute file (its identity and spool name),
// so a run after a kill or a power cut that finds it in new/ or cur/ (with
// any flags a reader added) only finishes the removal: no message is ever
// in the Maildir twice, and none is in neither place.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "maildir/maildir.h"

namespace maildir {

namespace {

constexpr int k_lock_wait_ms = 60'000;
constexpr std::string_view k_waiting = ": waiting up to 60 seconds for another run on this spool\n";
constexpr std::size_t k_name_max = 64;

using Name = std::array<char, k_name_max>;
using Unique = std::array<char, k_unique_max>;

const char* output_arg = "";
const char* maildir_arg = "";
char host[256];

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

// A message of the group: written into tmp/ and open, or failed (err), or
// found delivered already (done).
struct Entry {
    Name base{};  // NAME, without its extension
    Unique unique{};
    std::intptr_t handle = dplat::k_no_handle;
    int err = 0;
    bool delivered_before = false;
};

struct Run {
    dplat::Dir out, box, tmp, fresh, cur;
    std::vector<std::string> in_box;  // Maildir names in new/ and cur/, flags cut off, sorted
    std::vector<Entry> group;
    int status = k_exit_ok;
};

void add_box_name(void* context, std::string_view name, bool /*regular*/)
{
    auto* names = static_cast<std::vector<std::string>*>(context);
    names->emplace_back(name.substr(0, name.find(':')));
}

void add_execute(void* context, std::string_view name, bool regular)
{
    auto* names = static_cast<std::vector<Name>*>(context);
    if (!regular || name.size() < 3 || name.size() >= k_name_max || name.substr(name.size() - 2) != ".X")
        return;
    Name n{};
    std::memcpy(n.data(), name.data(), name.size() - 2);
    names->push_back(n);
}

bool in_box(const Run& r, const char* unique) { return std::binary_search(r.in_box.begin(), r.in_box.end(), unique); }

std::string with_extension(const Name& base, char letter)
{
    std::string s(base.data());
    s += '.';
    s += letter;
    return s;
}

void say_line(const Entry& e, int err)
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

// Writes the message of `e` into tmp/, left open for the group's sync.
int write_message(Run& r, Entry& e)
{
    std::intptr_t data = dplat::k_no_handle;
    dplat::Identity data_id;
    if (const int err = dplat::open_read(r.out, with_extension(e.base, 'd').c_str(), data, data_id); err != 0)
        return err;
    int err = dplat::create_new(r.tmp, e.unique.data(), writer.handle);
    if (err == EEXIST) {
        // Left by a run cut off while writing it: this run writes it anew.
        err = dplat::remove_name(r.tmp, e.unique.data());
        if (err == 0)
            err = dplat::create_new(r.tmp, e.unique.data(), writer.handle);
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

// Removes the message's files from output-path, the execute file last: a
// cut in between leaves the execute file, by which the next run finds the
// message delivered.
int remove_triple(const Run& r, const Entry& e)
{
    for (const char letter : {'h', 'd', 'X'}) {
        const std::string name = with_extension(e.base, letter);
        if (const int err = dplat::remove_name(r.out, name.c_str()); err != 0 && err != ENOENT) {
            say_error(joined(output_arg, name), err);
            return err;
        }
    }
    return 0;
}

// The group's messages made durable in the Maildir, then taken out of
// output-path, and their lines said in order.
void commit(Run& r)
{
    bool linked = false;
    for (const Entry& e : r.group) {
        if (e.handle != dplat::k_no_handle)
            dplat::start_writeback(e.handle);
    }
    for (Entry& e : r.group) {
        if (e.handle == dplat::k_no_handle)
            continue;
        int err = dplat::sync_data(e.handle);
        const int close_err = dplat::close(e.handle);
        e.handle = dplat::k_no_handle;
        err = err != 0 ? err : close_err;
        // The name in new/ never replaces anything. It was not there when
        // the run began: whatever took it since is not this message, which
        // stays in output-path, said.
        if (err == 0)
            err = dplat::link_name(r.tmp, e.unique.data(), r.fresh, e.unique.data());
        if (err != 0)
            static_cast<void>(dplat::remove_name(r.tmp, e.unique.data()));
        e.err = err;
        linked = linked || err == 0;
    }
    if (linked) {
        if (const int err = dplat::sync_dir(r.fresh); err != 0) {
            // Not known to be on the disk: the files stay in output-path,
            // and the next run finds the messages in new/.
            for (Entry& e : r.group)
                e.err = e.err != 0 || e.delivered_before ? e.err : err;
        }
    }
    for (Entry& e : r.group) {
        // Also for a message delivered before: a cut may have come between
        // its link into new/ and this removal.
        if (e.err == 0)
            static_cast<void>(dplat::remove_name(r.tmp, e.unique.data()));
        if (e.err != 0) {
            say_line(e, e.err);
            r.status = k_exit_some_left;
            continue;
        }
        say_line(e, 0);
        if (remove_triple(r, e) != 0)
            r.status = k_exit_some_left;
    }
    r.group.clear();
    flush_report();
}

void handle(Run& r, const Name& base)
{
    Entry& e = r.group.emplace_back();
    e.base = base;
    dplat::Identity id;
    const std::string x = with_extension(base, 'X');
    e.err = dplat::identity(r.out, x.c_str(), id);
    if (e.err == 0) {
        unique_name(e.unique, id, base.data(), host);
        if (in_box(r, e.unique.data()))
            e.delivered_before = true;
        else
            e.err = write_message(r, e);
    }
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

}  // namespace

int deliver(const char* output, const char* maildir)
{
    output_arg = output;
    maildir_arg = maildir;
    dplat::host_name(host, sizeof host);
    Run r;
    r.group.reserve(k_group_max);
    if (const int err = dplat::open_dir(output, r.out); err != 0) {
        say_error(output, err);
        flush_report();
        return k_exit_nothing;
    }
    // spoolsort's own lock on its output directory: a sort and a delivery
    // into one directory never interleave.
    int err = dplat::lock_dir(r.out, 0);
    if (err == EAGAIN) {
        say(output);
        say(k_waiting);
        flush_report();
        err = dplat::lock_dir(r.out, k_lock_wait_ms);
    }
    if (err != 0) {
        say_error(output, err);
        flush_report();
        return k_exit_nothing;
    }
    if (const int status = open_box(r); status != k_exit_ok)
        return status;
    std::vector<Name> names;
    if (const int list_err = dplat::list_dir(r.out, add_execute, &names); list_err != 0) {
        say_error(output, list_err);
        flush_report();
        return k_exit_nothing;
    }
    std::sort(names.begin(), names.end(),
              [](const Name& a, const Name& b) { return std::strcmp(a.data(), b.data()) < 0; });
    for (const Name& base : names)
        handle(r, base);
    commit(r);
    return r.status;
}

}  // namespace maildir

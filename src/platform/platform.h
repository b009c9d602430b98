// SPDX-License-Identifier: ISC
// The platform seam: directory search, no-replace rename, text streams, the
// standard error stream, signals and error descriptions. Nothing here names a
// system type; each platform implements these signatures in a file of its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/text_rule.h"

namespace plat {

/// ASCII letter case folded away (to lower case); every other byte stays.
/// The one fold of letter case, for names and accounts alike.
constexpr char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
/// A directory text that names are joined to as they are, without a '/'
/// put between: an empty one, or one that ends in '\\', '/' or ':'.
constexpr bool joins_as_is(std::string_view dir)
{
    return dir.empty() || std::string_view("\\/:").find(dir.back()) != std::string_view::npos;
}
/// Two NUL-terminated names are equal but for ASCII letter case up to
/// their ends, or up to a `stop` both have in one place ('.': the base names).
constexpr bool fold_equal(const char* a, const char* b, char stop = '\0')
{
    for (;; ++a, ++b) {
        const char x = fold(*a), y = fold(*b);
        if (x != y)
            return false;
        if (x == '\0' || x == stop)
            return true;
    }
}

// Error codes are errno values (<cerrno>); 0 is success. A platform maps its
// own failures onto them. This one has no errno of its own.
inline constexpr int k_not_regular = 4096;   // "Not a regular file"
inline constexpr int k_changed = 4097;       // "Replaced since it was read"
inline constexpr int k_no_lock_file = 4098;  // "No lock file can be made" (Windows)
inline constexpr int k_no_medium = 4099;     // "No medium found" (Windows: a drive without one)
// What came in the place of a file read could not be put back out of OUTPUT.
inline constexpr int k_stranded = 4100;  // "Replaced since it was read, and what came stays in output-path"

// A backend's handle of an open file, opaque above the platform (a file
// descriptor, a Windows HANDLE); k_no_handle when none is open.
inline constexpr std::intptr_t k_no_handle = -1;

// Stream buffers are the caller's fixed storage, never the stack's: a run
// must fit a small stack limit. One load of a reader is one read call.
inline constexpr std::size_t k_read_buffer_size = 16384;
inline constexpr std::size_t k_write_buffer_size = 32768;

// ---- The search (engine/search.cpp) --------------------------------------

/// The search of one directory: a snapshot of its names, taken once by
/// find_first, and the lock that keeps other runs out of it while this one
/// lives. The destructor releases both.
class FindState {
public:
    FindState();
    ~FindState();
    FindState(const FindState&) = delete;
    FindState& operator=(const FindState&) = delete;

private:
    friend struct Search;  // the shared search code, the one reader of it
    friend void end_search(FindState& state);
    struct Impl;
    // The state is malloc'd and freed here: a failed `new`, even a nothrow
    // one, throws inside the C++ runtime, which with no memory left ends
    // the process instead of letting the search say ENOMEM.
    struct Free {
        void operator()(Impl* impl) const;
    };
    std::unique_ptr<Impl, Free> m_impl;
};

/// Ends the search: its readers stop, its headers are made and synced, its
/// locks and directories are let go, as when the FindState itself goes.
void end_search(FindState& state);

/// Searches the directory of `pattern` (a directory path, then "*.x") for
/// regular files with an 8.3 name whose extension is x or X, in byte order.
/// Takes an exclusive lock on the directory first (other runs on it), and
/// on the output directory too when `output` is given and it can be opened
/// (other runs into it; none when it is missing, and when it is there but
/// cannot be opened, that errno with busy_lock naming it, nothing read): both in one order, the same
/// for every run, and one lock when they are one directory. `output` is the
/// output path as names are composed from it ('/' added unless it ends in
/// '\\', '/' or ':'); the directory is the one that holds those names. EAGAIN, with
/// nothing read, while another process holds one (busy_lock tells which).
/// Sets `name` to the first match. Missing directory, not a directory, no
/// match -> ENOENT; no memory for the snapshot -> ENOMEM; other failures
/// (unreadable directory) keep their errno.
/// `select`, when given, is the logic's selection, which the threads that
/// read ahead run on what they read (see take_verdict).
struct Selection;
[[nodiscard]] int find_first(const char* pattern, FindState& state, const char*& name, const char* output = nullptr,
                             const Selection* select = nullptr);
/// After find_first said EAGAIN: waits at most `max_ms` milliseconds for
/// the lock busy_lock names, takes the rest if they are free, then
/// searches as find_first; EAGAIN when a lock is still held: the same one
/// when the wait ran out, or one after it.
[[nodiscard]] int find_first_waiting(FindState& state, const char*& name, int max_ms);
/// After EAGAIN: the `pattern` or `output` given to find_first whose lock
/// another process holds; after another error, the output directory when
/// it was its lock that could not be had.
[[nodiscard]] const char* busy_lock(const FindState& state);
/// The next match of the snapshot; ENOENT when there is none.
[[nodiscard]] int find_next(FindState& state, const char*& name);

/// No group to compare a header's group with (Windows keeps none); no
/// owner either.
inline constexpr unsigned k_any_group = ~0U;
inline constexpr unsigned k_any_owner = ~0U;

/// What a spool file's own open descriptor says of it: who may read it
/// (its header is to be no more readable), and which file it is (the file
/// moved must be the file read). volume and file 0: not known.
struct FileFacts {
    unsigned perms = 0600;  // permission bits (0777)
    unsigned owner = k_any_owner;
    unsigned group = k_any_group;
    bool acl = false;  // an access ACL beyond its bits: who may read it is not told by them
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    std::uint64_t birth = 0;  // nanoseconds, where the file system keeps it: no reused number has it
};

/// The selection as a thread that reads ahead may run it: a pure test of
/// an execute file's text (NUL-terminated, as a TextReader translates it,
/// at most `max` bytes of it) for `account`.
struct Selection {
    bool (*test)(const char* text, std::string_view account);
    std::string_view account;
    std::size_t max;
};
/// What a reader found for the execute file find_next handed out last,
/// when it read the whole file without a failure and ran the selection on
/// it: the run takes the verdict instead of reading the file again.
struct Verdict {
    bool selected;
    const char* text;    // a selected file's text, NUL-terminated
    std::size_t length;  // without the NUL
    FileFacts facts;     // a selected file's
};
/// True, with `verdict`, when the file the search `dir` looks up for `name`
/// is the one handed out last and a reader judged it; false, and the run
/// reads and judges the file itself.
[[nodiscard]] bool take_verdict(const FindState& dir, const char* name, Verdict& verdict);

/// Opens the file `path` of the output directory for reading, as a data
/// file is opened (regular files only, no link followed); the errno.
[[nodiscard]] int open_output_file(const FindState& dir, const char* path, std::intptr_t& handle);
/// Removes the file `path` of the output directory (a header file whose
/// pair stays in the spool); ENOENT counts as removed.
[[nodiscard]] int remove_output_file(const FindState& search, const char* path);

// ---- The move protocol (engine/moves.cpp) --------------------------------

/// Before a pair's moves: holds the file `name` of the searched directory
/// (looked up as reading looks it up) so that no other process that opens
/// it can refuse its move later: EBUSY when one has it open now so that it
/// could not be moved; 0 otherwise (a missing file's move says so). The
/// next place() of that name moves the file held. Where an open
/// file never refuses a rename (POSIX) nothing is held.
[[nodiscard]] int hold_for_move(FindState& dir, const char* name);
/// Lets go of the files held for moves that were not made (a pair that
/// stayed in the spool), so that no other program's open is refused.
void drop_holds(FindState& dir);

/// What OUTPUT holds under the target name of a spool file.
enum class Target {
    free,        // nothing (or nothing that can be looked at)
    taken,       // another file, or the spool file's own entry (OUTPUT is the spool)
    same_file,   // another name of the spool file itself: a move made before a cut
    only_there,  // an entry, while the spool holds no such file
};

/// One file's move in two steps, so that both files of a pair are in OUTPUT
/// before either leaves the spool: place() gives the file its name in
/// OUTPUT (a second name where the file system has them, else the rename
/// itself), release() removes its spool name. The caller's storage; what
/// it holds is the platform's.
struct FileMove {
    // copying: a copy made in place of a rename, its spool name kept;
    // copied: the copy named in OUTPUT, the spool name gone.
    enum class Step : unsigned char { none, linked, renamed, released, copying, copied };
    std::array<char, 16> from{};  // the spool name moved, as listed
    void* entry = nullptr;        // its snapshot entry, when listed
    Step step = Step::none;
    int failed = 0;  // the errno that undid its copy (finish_copies)
    // Made by an earlier run (look_at_target): never undone here, so that
    // nobody can have a run take a delivered file out of OUTPUT.
    bool inherited = false;
};
/// How place() gives a file its name in OUTPUT.
enum class Placing : unsigned char {
    second_name,  // a second name only: ENOTSUP where none can be had
    any,          // a second name, else the rename (the rename alone where
                  // OUTPUT keeps nothing across a power cut)
    rename,       // the rename
};

/// How a spool file's name is taken: as the search handed the execute
/// file out, or looked up as reading looks a name up (any case).
enum class SpoolName : unsigned char { handed_out, looked_up };

/// Looks at `to` for the spool file `name` (taken as `named` says). For same_file, `move` is made a placed move of it, whose
/// release() finishes the move.
[[nodiscard]] Target look_at_target(FindState& dir, const char* name, SpoolName named, const char* to, FileMove& move);
/// Places the spool file (as look_at_target names it) at `to` as `how`
/// says, never replacing anything: target exists -> EACCES; other file
/// system -> EXDEV; missing -> ENOENT. A file system without second names,
/// or one that refuses this one (a file of another user under protected
/// hard links), has no second name for it. The file placed is the file
/// `read` says was read, or for a file not read the regular file the
/// entry is now: an entry that is not regular is not moved (EISDIR, ELOOP,
/// k_not_regular), and one that is found or becomes another file on the
/// way is not moved or is put back (k_changed), never left in OUTPUT.
[[nodiscard]] int place(FindState& dir, const char* name, SpoolName named, const char* to, FileMove& move,
                        const FileFacts* read, Placing how);
/// Before a group's moves: makes its header files durable where their own
/// syncs do not (a file system without a journal).
[[nodiscard]] int settle_headers(const FindState& dir);
/// True where settle_headers alone makes the output directory's header
/// files durable, which then are not synced one by one (a file system
/// without a journal, synced whole): their pairs wait to move together.
[[nodiscard]] bool headers_settled_together(const FindState& dir);
/// Makes the names placed since the last call durable in OUTPUT before any
/// spool name goes, where a power cut could reorder the two (one sync for
/// a group; none where a journal keeps the order).
[[nodiscard]] int settle_placed(FindState& dir);
/// Where nothing orders a rename's two directory changes (no journal), a
/// power cut can keep the old name's removal and lose the new name: a
/// file place() would rename is copied instead (Step::copying).
/// finish_copies() then names the copies in OUTPUT and removes their spool
/// names, each step durable before the next; a copy it undoes (the pair
/// stays) has the errno in its move's `failed`. Returns the errno of a
/// sync once spool names went (the moves stand: report it).
[[nodiscard]] int finish_copies(FindState& dir);
/// A copy an earlier run (or this one) left that could not be named in
/// OUTPUT, its name taken: its path, the errno in `err`; then forgotten.
/// nullptr when there is none.
const char* copy_left(FindState& dir, int& err);
/// Removes the spool name of a placed move; the move is then made. ENOENT
/// when another process removed that name meanwhile.
[[nodiscard]] int release(FindState& dir, FileMove& move);
/// Makes the spool names released since the last call durable as removed,
/// where a power cut could reorder them with later ones.
[[nodiscard]] int settle_released(FindState& dir);
/// Undoes a move placed or released at `to`: the file keeps its spool name
/// alone. An inherited move keeps its OUTPUT name: a released one gets its
/// spool name back beside it. 0, or the errno that kept it from going back.
[[nodiscard]] int unplace(FindState& dir, const char* to, FileMove& move);
// ---- Text streams (engine/text_stream.cpp) -------------------------------

/// What a file read from the searched directory is to the run: an execute
/// file the search handed out (its type vouched for by the search), or a
/// data file (its type checked on the opened file, which also gives its
/// permissions).
enum class FileRole { execute, data };

/// A text stream for reading: CR LF reads as LF, any other CR stays, 0x1A
/// ends the text. Opening never blocks and accepts regular files only.
class TextReader {
public:
    /// Reads through `buffer` (k_read_buffer_size bytes), which outlives it.
    explicit TextReader(std::span<char> buffer) : m_buf(buffer) {}
    ~TextReader();
    TextReader(const TextReader&) = delete;
    TextReader& operator=(const TextReader&) = delete;

    /// Opens `name`, a file of the searched directory, looked up among the
    /// snapshot's names equal to it but for ASCII case: the name itself if it is a regular file,
    /// else the first regular file in byte order, else the name itself,
    /// else the first in byte order. Missing -> ENOENT; a directory ->
    /// EISDIR; a symbolic link -> ELOOP; another file that is not regular
    /// (a device, FIFO or socket) -> k_not_regular. Never blocks.
    [[nodiscard]] int open(const FindState& dir, const char* name, FileRole role);
    /// Opens `path`, a file of the search's output directory, as open()
    /// opens a data file.
    [[nodiscard]] int open_output(const FindState& dir, const char* path);
    /// What the open file says of itself (a data file's; an execute
    /// file's once file_permissions() has run).
    [[nodiscard]] const FileFacts& facts() const { return m_facts; }
    /// Reads up to `max` translated bytes into `out`; returns the count.
    std::size_t read_block(char* out, std::size_t max);
    /// Reads the next line, up to and including its LF, at most `size` - 1
    /// bytes, into `out` and puts a NUL behind it; returns the count read,
    /// 0 at the end of the text.
    std::size_t read_line(char* out, std::size_t size);
    /// Takes the facts of the open execute file from the file itself
    /// (0600, no identity, when they cannot be had); call before close().
    void file_permissions();
    /// Starts the text of a whole file already read into the buffer:
    /// `count` bytes (less than the buffer holds). For the threads that
    /// read ahead, which translate as the run would.
    void open_load(long long count);
    /// The errno of the first failed read, 0 when all reads succeeded.
    [[nodiscard]] int error() const { return m_error; }
    void close();

private:
    // Where read_text stops: after `max` bytes, or after an LF too.
    enum class Until { count, line_end };

    void reset();
    // Starts the text of the open file `handle` (k_no_handle: the file was
    // read whole already) whose first read gave `count` bytes in m_buf or
    // failed (-1) with `err`: 0, or what that read says of the file's type.
    [[nodiscard]] int begin(std::intptr_t handle, long long count, int err);
    bool take_load(long long n, int err);
    bool fill();
    std::size_t read_text(char* out, std::size_t max, Until until);

    std::intptr_t m_handle = k_no_handle;
    int m_error = 0;
    FileFacts m_facts;
    bool m_perms_known = false;
    bool m_eof = false;
    bool m_end = false;  // 0x1A or the end of the file was reached
    TextRule m_rule;
    std::size_t m_pos = 0;
    std::size_t m_len = 0;
    std::size_t m_offset = 0;  // of the next load in the file
    std::span<char> m_buf;     // filled before it is read: no clearing per file
};

struct HeaderJobs;

/// A text stream for writing: each LF is written as CR LF.
class TextWriter {
public:
    /// Writes through `buffer` (k_write_buffer_size bytes), which outlives it.
    explicit TextWriter(std::span<char> buffer) : m_buf(buffer), m_own(buffer) {}
    ~TextWriter();
    TextWriter(const TextWriter&) = delete;
    TextWriter& operator=(const TextWriter&) = delete;

    /// Creates `path` (in the output directory of `search`, reached through
    /// the directory it holds open, when it is one there; a search not begun
    /// holds none), always as a new file, with the permission bits
    /// `permissions` less the umask, and no more: no access ACL (a default
    /// ACL of the directory would give one), and of the bits of its group
    /// and of others only those every user of that class could have read
    /// each of `sources` (the files it copies) by: their owners, groups,
    /// bits and ACLs weighed against the new file's own owner and group.
    /// An old file of that name is removed first, so that its other names
    /// keep their bytes and its owner reads nothing new; a name taken
    /// again between the old file's removal and the new one's creation ->
    /// EEXIST. A read-only file (no write permission bit) -> EACCES, even
    /// for root, and it is left untouched; a symbolic link -> ELOOP; a
    /// directory -> EISDIR; another file that is not regular ->
    /// k_not_regular; missing directory -> ENOENT. A failure leaves no new
    /// file behind. Not synced where its file system keeps nothing across
    /// a power cut (see close_durable).
    [[nodiscard]] int create(const FindState& search, const char* path, unsigned permissions,
                             std::span<const FileFacts> sources = {});
    /// Where the search's header writer makes the files at `path` (helper
    /// threads), begins the file as create() would, but only in memory:
    /// its bytes are composed for the helpers, which create, write and,
    /// as close_durable() would, sync the file once submit() hands it
    /// over. True when begun; false, with nothing begun, where the
    /// caller creates the file itself. A file that outgrows the memory is
    /// created on the spot, as create() does, and written on from there:
    /// create_error() is then that create's errno.
    [[nodiscard]] bool compose(const FindState& search, const char* path, unsigned permissions,
                               std::span<const FileFacts> sources = {});
    /// True while the file is composed in memory, not yet created.
    [[nodiscard]] bool composing() const { return m_jobs != nullptr; }
    [[nodiscard]] int create_error() const { return m_create_err; }
    /// Hands the file composed over to the helpers; its ticket for
    /// header_job_wait.
    [[nodiscard]] std::size_t submit();
    /// Buffers `text`; a failure is kept for close().
    void write(std::string_view text);
    /// Writes what is buffered and closes; the errno of the first failed
    /// write or of the close (ENOSPC, EFBIG, EIO), 0 when all succeeded.
    [[nodiscard]] int close();
    /// Writes what is buffered and hands the open file over to be made
    /// durable by the header writer, with its ticket for header_job_wait in
    /// `ticket`; the errno of the first failed write, 0 when all
    /// succeeded. The file is handed over, and needs its header_job_wait,
    /// only when this returns true in `awaits_sync`; a writer that never
    /// opened hands nothing over. A file in the search's output directory
    /// on a file system that keeps nothing across a power cut (tmpfs), or
    /// on one that settle_headers syncs whole (headers_settled_together),
    /// is closed at once, as close() does, and not handed over: no sync of
    /// its own could make it more durable. A file created by path alone,
    /// or one no slot can be had for, is synced and closed here, and its
    /// sync's errno returned.
    [[nodiscard]] int close_durable(std::size_t& ticket, bool& awaits_sync);

private:
    void flush();
    void write_out(const char* bytes, std::size_t length);
    void make_now();

    std::intptr_t m_handle = k_no_handle;
    int m_error = 0;
    int m_create_err = 0;
    HeaderJobs* m_jobs = nullptr;  // composing for it
    std::size_t m_len = 0;
    bool m_synced = true;                 // false: no sync of its own makes it more durable
    const FindState* m_search = nullptr;  // whose header writer takes it over
    std::span<char> m_buf;                // the own buffer, or a job's while composing
    std::span<char> m_own;
};

// ---- The header writer (engine/header_jobs.cpp) --------------------------

// Header files made, and synced where their file system keeps data, in
// batches: composed in memory (TextWriter::compose) for helper threads to
// create, write and sync, or made by the run and handed over open
// (TextWriter::close_durable) to be synced. Once header_jobs_flush() has
// been called, the headers handed over until then are made and have their
// write-back started together, then are synced and closed, on threads of
// the platform's own where they can be had, or else within
// header_jobs_flush() itself. At most waiting_headers_capacity() wait at
// once; each holds its descriptor from its create until synced.
inline constexpr std::size_t k_waiting_headers_max = 128;
/// How many headers may wait at once: k_waiting_headers_max, fewer under
/// a tight descriptor limit, 1 at least.
std::size_t waiting_headers_capacity();

/// What became of a header handed over: the errno of its create, where
/// the file was not made (as TextWriter::create says), else that of its
/// write, sync or close; `synced` false where it was waited for until made
/// only, and its sync goes on.
struct HeaderJobResult {
    int create_err = 0;
    int err = 0;
    bool synced = true;
};
/// True once the header of `ticket` (TextWriter::submit, close_durable)
/// is made, and synced where the file system keeps data.
[[nodiscard]] bool header_job_done(const FindState& search, std::size_t ticket);
/// True once it was asked for as part of a batch where headers are
/// synced: a batch under way, whose files finish at about the same time.
[[nodiscard]] bool header_job_in_batch(const FindState& search, std::size_t ticket);
/// Waits until it is done, or until its file is made (`made`: a run out of
/// time takes the pair back without its sync), asking for it first where
/// it was not yet asked for: its result. A create that found no
/// descriptor is made again on the caller's thread.
enum class JobWait : unsigned char { done, made };
[[nodiscard]] HeaderJobResult header_job_wait(const FindState& search, std::size_t ticket,
                                              JobWait until = JobWait::done);
/// Asks for every header handed over so far. The headers of two searches
/// are two sets, with tickets of their own.
void header_jobs_flush(const FindState& search);

// ---- The output directory, the clock, the process (search.cpp, backends)

/// Makes the entries of the output directory durable (the names a move
/// added or removed); 0, or the errno of its open or sync.
[[nodiscard]] int sync_output(const FindState& dir);
/// The same for the searched directory.
[[nodiscard]] int sync_directory(const FindState& dir);
/// Before the run's thread blocks for a helper thread, or syncs files:
/// `hook` writes the reports the logic has gathered, so that a run that
/// waits has said what it did so far.
void on_wait(void (*hook)());

/// The output directory as find_first was given it: the directory that
/// holds the names composed from the output path (".", for "o:" on POSIX).
[[nodiscard]] const char* output_directory(const FindState& dir);
/// A monotonic clock in microseconds, for bounding a group's age.
std::uint64_t clock_us();

/// Writes all of `text` to the standard error stream, waiting while a
/// non-blocking one is full; an errno when it is gone (EPIPE and the like).
int write_stderr(std::string_view text);

/// Run by the superuser, becomes the owner of `output_path` (of the link,
/// where it is a symbolic link; else of what it names), as mail delivery
/// agents become their recipient, before anything is made: no link takes
/// root's reach into a place of its choosing, and what is made is the
/// user's. Root's own output-path keeps root; nothing on Windows.
[[nodiscard]] int act_as_output_owner(const char* output_path);
/// Sets up the process: closed descriptors 0, 1 and 2 are opened on the
/// null device; a closed standard error pipe (SIGPIPE) and a file size limit
/// (SIGXFSZ) become write errors instead of killing the run.
void init_process();
/// From now on every catchable signal whose default action ends the
/// process (INT, TERM, HUP, QUIT, USR1, USR2, ALRM and the like) is only
/// noted, not acted on.
void defer_signals();
/// The signal noted since defer_signals(), 0 when none.
int pending_signal();
/// When the system ends the process a while after the noted signal
/// (Windows, a console closed or a session ending), the clock_us() by
/// which the run must be done; 0 when it waits for the run.
std::uint64_t end_deadline_us();
/// Ends the process as the noted signal `sig` would have.
[[noreturn]] void end_by_signal(int sig);

/// The description of errno value `err`.
const char* error_text(int err);

}  // namespace plat

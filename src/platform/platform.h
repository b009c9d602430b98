// The platform seam: directory search, no-replace rename, text streams, the
// standard error stream, signals and error descriptions. Nothing here names a
// system type; each platform implements these signatures in a file of its own.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>

namespace plat {

// Error codes are errno values (<cerrno>); 0 is success. A platform maps its
// own failures onto them. This one has no errno of its own.
inline constexpr int k_not_regular = 4096;  // "Not a regular file"

/// The search of one directory: a snapshot of its names, taken once by
/// find_first, and the lock that keeps other runs out of it while this one
/// lives. Move-only; the destructor releases both.
class FindState {
public:
    FindState();
    ~FindState();
    FindState(const FindState&) = delete;
    FindState& operator=(const FindState&) = delete;

    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

/// Searches the directory of `pattern` (a directory path, then "*.x") for
/// regular files with an 8.3 name whose extension is x or X, in byte order.
/// Waits for an exclusive lock on the directory first (other runs on it).
/// Sets `name` to the first match. Missing directory, not a directory, no
/// match -> ENOENT; other failures (unreadable directory) keep their errno.
[[nodiscard]] int find_first(const char* pattern, FindState& state, const char*& name);
/// The next match of the snapshot; ENOENT when there is none.
[[nodiscard]] int find_next(FindState& state, const char*& name);
/// True when `name` has the 8.3 form with the one-letter extension x or X.
bool is_execute_name(std::string_view name);

/// Moves `from` to the path `to` without replacing anything: target exists
/// -> EACCES; other file system -> EXDEV; missing source -> ENOENT.
[[nodiscard]] int rename_noreplace(const char* from, const char* to);
/// The same for `name`, a file of the searched directory, looked up as
/// reading looks it up (below); a moved name is no longer found.
[[nodiscard]] int rename_noreplace(FindState& dir, const char* name, const char* to);

/// A text stream for reading: CR LF reads as LF, any other CR stays, 0x1A
/// ends the text. Opening never blocks and accepts regular files only.
class TextReader {
public:
    TextReader() = default;
    ~TextReader();
    TextReader(const TextReader&) = delete;
    TextReader& operator=(const TextReader&) = delete;

    /// Opens `path`. Missing -> ENOENT; a directory -> EISDIR; a symbolic
    /// link -> ELOOP; another non-regular file -> k_not_regular.
    [[nodiscard]] int open(const char* path);
    /// Opens `name`, a file of the searched directory: the name itself when
    /// the snapshot holds it, else the first of the names equal to it but
    /// for ASCII case, in byte order.
    [[nodiscard]] int open(const FindState& dir, const char* name);
    /// Reads up to `max` translated bytes into `out`; returns the count.
    std::size_t read_block(char* out, std::size_t max);
    /// Reads the next line, up to and including its LF, at most `size` - 1
    /// bytes, into `out` and puts a NUL behind it; returns the count read,
    /// 0 at the end of the text.
    std::size_t read_line(char* out, std::size_t size);
    /// The errno of the first failed read, 0 when all reads succeeded.
    [[nodiscard]] int error() const { return m_error; }
    void close();

private:
    [[nodiscard]] int open_at(int dir, const char* name);
    bool fill();
    int next();
    std::size_t read_text(char* out, std::size_t max, bool line);

    int m_fd = -1;
    int m_error = 0;
    bool m_eof = false;
    bool m_end = false;  // 0x1A or the end of the file was reached
    std::size_t m_pos = 0;
    std::size_t m_len = 0;
    std::size_t m_offset = 0;  // of the next load in the file
    std::array<char, 16384> m_buf;  // filled before it is read: no clearing per file
};

/// A text stream for writing: each LF is written as CR LF.
class TextWriter {
public:
    TextWriter() = default;
    ~TextWriter();
    TextWriter(const TextWriter&) = delete;
    TextWriter& operator=(const TextWriter&) = delete;

    /// Creates `path`, or truncates the regular file of that name. A
    /// read-only file (no write permission bit) -> EACCES, even for root,
    /// and it is left untouched; a symbolic link -> ELOOP; missing
    /// directory -> ENOENT.
    [[nodiscard]] int create(const char* path);
    /// Buffers `text`; a failure is kept for close().
    void write(std::string_view text);
    /// Writes what is buffered and closes; the errno of the first failed
    /// write or of the close (ENOSPC, EFBIG, EIO), 0 when all succeeded.
    [[nodiscard]] int close();

private:
    void flush();

    int m_fd = -1;
    int m_error = 0;
    std::size_t m_len = 0;
    std::array<char, 32768> m_buf;
};

/// Writes all of `text` to the standard error stream; an errno on failure.
int write_stderr(std::string_view text);

/// Sets up the process: a closed standard error pipe (SIGPIPE) and a file
/// size limit (SIGXFSZ) become write errors instead of killing the run.
void init_process();
/// From now on SIGINT, SIGTERM and SIGHUP are only noted, not acted on.
void defer_signals();
/// The signal noted since defer_signals(), 0 when none.
int pending_signal();
/// Ends the process as the noted signal `sig` would have.
[[noreturn]] void end_by_signal(int sig);

/// The description of errno value `err`.
const char* error_text(int err);

}  // namespace plat

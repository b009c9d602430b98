// SPDX-License-Identifier: ISC
// The platform seam on POSIX (Linux): directory snapshot and lock, no-replace
// rename, text streams over file descriptors, signals, error descriptions.
// Only POSIX/Linux code here; nothing above this layer includes a system header.
#include "platform/platform.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <new>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

namespace plat {

namespace {

// Names the logic can compose and look up: an 8.3 base, '.', one letter.
constexpr std::size_t k_entry_name = 11;  // ten bytes and a NUL

struct Entry {
    std::array<char, k_entry_name> name;  // NUL-padded: compares as strcmp would
    bool regular;                         // a regular file when the search saw it
    bool candidate;                       // a regular file with an execute-file name
    bool gone;                            // moved away by this run
};

bool fold_equal(const Entry& a, const Entry& b)
{
    for (std::size_t i = 0; i < k_entry_name; ++i) {
        char x = a.name[i], y = b.name[i];
        x = (x >= 'A' && x <= 'Z') ? static_cast<char>(x | 0x20) : x;
        y = (y >= 'A' && y <= 'Z') ? static_cast<char>(y | 0x20) : y;
        if (x != y)
            return false;
    }
    return true;
}

// Byte order of two NUL-padded names, bytes compared unsigned as strcmp
// does: as two big-endian numbers, since the snapshot's sort and lookups
// spend their time here.
bool name_less(const Entry& a, const Entry& b)
{
    std::uint64_t ha = 0, hb = 0, la = 0, lb = 0;
    std::memcpy(&ha, a.name.data(), 8);
    std::memcpy(&hb, b.name.data(), 8);
    if (ha != hb)
        return __builtin_bswap64(ha) < __builtin_bswap64(hb);
    std::memcpy(&la, a.name.data() + 8, k_entry_name - 8);
    std::memcpy(&lb, b.name.data() + 8, k_entry_name - 8);
    return __builtin_bswap64(la) < __builtin_bswap64(lb);
}

// The bytes an 8.3 name may hold: not a control byte, blank, dot or one of
// the characters the DOS file system reserved.
constexpr std::array<bool, 256> k_name_byte = [] {
    std::array<bool, 256> ok{};
    for (int c = 0x21; c < 0x100; ++c)
        ok[static_cast<std::size_t>(c)] = c != 0x7f;
    for (const char c : std::string_view("\"*+,/:;<=>?[\\]|."))
        ok[static_cast<unsigned char>(c)] = false;
    return ok;
}();

// The 8.3 form with the one-letter extension x or X, or with `data_too`
// also d or D.
bool is_dos_name(std::string_view name, bool data_too)
{
    if (name.size() < 3 || name.size() > 10)
        return false;
    const std::size_t base = name.size() - 2;
    const char ext = static_cast<char>(name[base + 1] | 0x20);
    if (name[base] != '.' || (ext != 'x' && !(data_too && ext == 'd')))
        return false;
    for (std::size_t i = 0; i < base; ++i) {
        if (!k_name_byte[static_cast<unsigned char>(name[i])])
            return false;
    }
    return true;
}

// Retries a call interrupted by a signal; the deferring handlers use
// SA_RESTART, but a caller may have installed its own.
template <typename Call>
auto retry_eintr(Call call)
{
    for (;;) {
        auto rc = call();
        if (rc != -1 || errno != EINTR)
            return rc;
    }
}

// d_type tells the type without a system call; only file systems that
// leave it unknown cost an lstat.
bool is_regular_entry(int dir_fd, const dirent& ent)
{
    if (ent.d_type != DT_UNKNOWN)
        return ent.d_type == DT_REG;
    struct stat st{};
    return fstatat(dir_fd, ent.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// The process's umask, read once and only where a rewritten header file
// needs it: a new file gets it from the kernel.
mode_t process_umask()
{
    static mode_t mask = [] {
        const mode_t m = umask(022);
        umask(m);
        return m;
    }();
    return mask;
}

// What becomes of an existing header file.
enum class Existing { reuse, replace };

// The read-only rule: a file without any write permission bit is read-only,
// as the DOS attribute was, even for root, whose open ignores the mode.
// A writable regular file is truncated and given `perms`, unless it has
// other names (writing would change them) or will not take the bits: then
// it is to be replaced by a new file.
int truncate_writable(int fd, mode_t perms, Existing& what)
{
    struct stat st{};
    if (fstat(fd, &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return k_not_regular;
    if ((st.st_mode & 0222) == 0)
        return EACCES;
    what = Existing::replace;
    if (st.st_nlink > 1)
        return 0;
    if ((st.st_mode & 07777) != perms && fchmod(fd, perms) != 0)
        return 0;
    what = Existing::reuse;
    return ftruncate(fd, 0) != 0 ? errno : 0;
}

// renameat2(RENAME_NOREPLACE) refuses to replace a target atomically. A
// file system without the flag gets link then unlink: a kill between the
// two leaves a second name for the file, never a loss.
int move_noreplace(int from_dir, const char* from, const char* to)
{
    if (renameat2(from_dir, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return 0;
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
        if (linkat(from_dir, from, AT_FDCWD, to, 0) != 0) {
            err = errno;
        } else if (unlinkat(from_dir, from, 0) != 0) {
            err = errno;
            unlinkat(AT_FDCWD, to, 0);  // keep the file at its one old name
        } else {
            return 0;
        }
    }
    // The platform's Rename File said "access denied" for an existing target.
    return err == EEXIST ? EACCES : err;
}

}  // namespace

struct FindState::Impl {
    DIR* dir = nullptr;  // holds the descriptor that carries the lock
    int fd = -1;
    // The snapshot, in byte order of the names: malloc'd storage, so that a
    // tight memory limit is an ENOMEM to report, never an exception.
    Entry* entries = nullptr;
    std::size_t count = 0;
    std::size_t capacity = 0;
    std::size_t next = 0;
    Entry* current = nullptr;    // the name find_next handed out last

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl()
    {
        std::free(entries);
        if (dir != nullptr)
            closedir(dir);
        else if (fd >= 0)
            ::close(fd);
    }
    [[nodiscard]] bool push(const Entry& e);
    Entry* find(const Entry& key);
    Entry* lookup(const char* wanted);
};

FindState::FindState() = default;
FindState::~FindState() = default;

// The entry of exactly `key`'s name, unless moved away by this run.
Entry* FindState::Impl::find(const Entry& key)
{
    Entry* const end = entries + count;
    Entry* const it = std::lower_bound(entries, end, key, name_less);
    return it != end && !it->gone && it->name == key.name ? it : nullptr;
}

// The snapshot's entry for `wanted`; names moved away do not count. The
// execute file just handed out is itself under any letter case: the file
// selected is the file moved. Among the other names equal to `wanted` but
// for ASCII case a regular file wins over one that is not (a directory or
// link planted beside a data file), the exact name over its case variants.
// The variants are tried in byte order (each letter, first to last, upper
// case before lower); an 8.3 name has at most ten letters. Other names
// were never kept: nothing can look them up.
Entry* FindState::Impl::lookup(const char* wanted)
{
    Entry key{};
    const std::size_t len = std::strlen(wanted);
    if (len >= k_entry_name)
        return nullptr;
    std::memcpy(key.name.data(), wanted, len);
    if (current != nullptr && !current->gone && fold_equal(*current, key))
        return current;
    Entry* const exact = find(key);
    if (exact != nullptr && exact->regular)
        return exact;
    Entry* first = nullptr;
    std::array<std::size_t, k_entry_name> letters{};
    std::size_t n_letters = 0;
    for (std::size_t i = 0; i < len; ++i) {
        const char c = key.name[i];
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
            letters[n_letters++] = i;
    }
    Entry variant = key;
    for (std::uint32_t bits = 0; bits < (1U << n_letters); ++bits) {
        for (std::size_t i = 0; i < n_letters; ++i) {
            const bool lower = ((bits >> (n_letters - 1 - i)) & 1U) != 0;
            char& c = variant.name[letters[i]];
            c = static_cast<char>(lower ? (c | 0x20) : (c & ~0x20));
        }
        if (variant.name == key.name)
            continue;
        Entry* e = find(variant);
        if (e != nullptr && e->regular)
            return e;
        if (first == nullptr)
            first = e;
    }
    return exact != nullptr ? exact : first;
}

bool is_execute_name(std::string_view name) { return is_dos_name(name, false); }

// Appends to the snapshot, doubling its room; false when memory runs out.
bool FindState::Impl::push(const Entry& e)
{
    if (count == capacity) {
        const std::size_t room = capacity == 0 ? 1024 : capacity * 2;
        void* grown = std::realloc(entries, room * sizeof(Entry));
        if (grown == nullptr)
            return false;
        entries = static_cast<Entry*>(grown);
        capacity = room;
    }
    std::memcpy(entries + count++, &e, sizeof e);
    return true;
}

namespace {

// A directory's size is only a hint to its number of entries (tmpfs counts
// 20 bytes an entry): ext4 never shrinks a directory that once held many,
// so the first room taken from it is bounded.
constexpr std::size_t k_entries_hint_max = 65536;

std::size_t entries_hint(int fd)
{
    struct stat st{};
    if (fstat(fd, &st) != 0 || st.st_size <= 0)
        return 0;
    return std::min<std::size_t>(static_cast<std::size_t>(st.st_size) / 16, k_entries_hint_max);
}

// Reads the locked directory into the snapshot and sorts it; then the
// first name as find_next gives it.
int read_snapshot(FindState& state, const char*& name)
{
    FindState::Impl& s = *state.m_impl;
    if (const std::size_t hint = entries_hint(s.fd); hint > 0) {
        s.entries = static_cast<Entry*>(std::malloc(hint * sizeof(Entry)));
        s.capacity = s.entries != nullptr ? hint : 0;
    }
    s.dir = fdopendir(s.fd);
    if (s.dir == nullptr)
        return errno;
    for (;;) {
        errno = 0;
        const dirent* ent = readdir(s.dir);
        if (ent == nullptr) {
            if (errno != 0)
                return errno;
            break;
        }
        const std::string_view n = ent->d_name;
        if (!is_dos_name(n, true))
            continue;
        Entry e{};
        std::memcpy(e.name.data(), n.data(), n.size());
        e.regular = is_regular_entry(s.fd, *ent);
        e.candidate = e.regular && (n.back() | 0x20) == 'x';
        if (!s.push(e))
            return ENOMEM;
    }
    std::sort(s.entries, s.entries + s.count, name_less);
    return find_next(state, name);
}

// One attempt at the spool's lock: 0, or EAGAIN while another process
// holds it. The kernel drops the lock on any exit, so it never goes stale.
int try_lock(int fd)
{
    if (retry_eintr([&] { return flock(fd, LOCK_EX | LOCK_NB); }) == 0)
        return 0;
    return errno == EWOULDBLOCK ? EAGAIN : errno;
}

}  // namespace

int find_first(const char* pattern, FindState& state, const char*& name)
{
    state.m_impl.reset(new (std::nothrow) FindState::Impl);
    if (!state.m_impl)
        return ENOMEM;
    FindState::Impl& s = *state.m_impl;
    const char* slash = std::strrchr(pattern, '/');
    const char* wild = slash != nullptr ? slash + 1 : pattern;
    // The logic only ever searches DIR/*.x; anything in front of the '*'
    // (a drive "a:", a backslash) is part of the name here and no 8.3 name
    // can hold it.
    if (std::strcmp(wild, "*.x") != 0)
        return ENOENT;
    // The directory's path, cut from the pattern: static storage, since the
    // run's stack is kept small.
    static std::array<char, 4096> dir;
    std::size_t len = slash == nullptr ? 0 : slash == pattern ? 1 : static_cast<std::size_t>(slash - pattern);
    if (len >= dir.size())
        return ENAMETOOLONG;
    if (len == 0)
        dir[len++] = '.';
    else
        std::memcpy(dir.data(), pattern, len);
    dir[len] = '\0';
    s.fd = retry_eintr([&] { return ::open(dir.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (s.fd < 0)
        return errno == ENOTDIR ? ENOENT : errno;
    if (const int err = try_lock(s.fd); err != 0)
        return err;
    return read_snapshot(state, name);
}

int find_first_waiting(FindState& state, const char*& name, int max_ms)
{
    if (!state.m_impl || state.m_impl->fd < 0)
        return ENOENT;
    timespec start{}, now{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        const timespec pause{0, 20'000'000};  // 20 ms: prompt, and cheap while it lasts
        nanosleep(&pause, nullptr);
        const int err = try_lock(state.m_impl->fd);
        if (err == 0)
            return read_snapshot(state, name);
        if (err != EAGAIN)
            return err;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long waited = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1'000'000;
        if (waited >= max_ms)
            return EAGAIN;
    }
}

// The search advances behind m_impl, which constness does not reach.
// cppcheck-suppress constParameter
int find_next(FindState& state, const char*& name)
{
    if (!state.m_impl)
        return ENOENT;
    FindState::Impl& s = *state.m_impl;
    while (s.next < s.count) {
        Entry& e = s.entries[s.next++];
        if (e.candidate) {
            s.current = &e;
            name = e.name.data();
            return 0;
        }
    }
    return ENOENT;
}

bool path_taken(const char* path)
{
    struct stat st{};
    return fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

unsigned execute_permissions(const FindState& dir)
{
    struct stat st{};
    const FindState::Impl* s = dir.m_impl.get();
    if (s == nullptr || s->current == nullptr ||
        fstatat(s->fd, s->current->name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return 0600;
    return st.st_mode & 0777;
}

int rename_noreplace(const char* from, const char* to) { return move_noreplace(AT_FDCWD, from, to); }

int rename_noreplace(FindState& dir, const char* name, const char* to)
{
    Entry* e = dir.m_impl ? dir.m_impl->lookup(name) : nullptr;
    const int fd = dir.m_impl ? dir.m_impl->fd : AT_FDCWD;
    const int err = move_noreplace(fd, e != nullptr ? e->name.data() : name, to);
    if (err == 0 && e != nullptr)
        e->gone = true;
    return err;
}

TextReader::~TextReader() { close(); }

int TextReader::open(const char* path) { return open_at(AT_FDCWD, path, TypeCheck::by_file); }

int TextReader::open(const FindState& dir, const char* name, TypeCheck check)
{
    if (!dir.m_impl)
        return open_at(AT_FDCWD, name, check);
    const Entry* e = dir.m_impl->lookup(name);
    return open_at(dir.m_impl->fd, e != nullptr ? e->name.data() : name, check);
}

int TextReader::open_at(int dir, const char* name, TypeCheck check)
{
    close();
    m_error = 0;
    m_eof = m_end = false;
    m_pos = m_len = 0;
    m_offset = 0;
    m_permissions = 0;
    // Without blocking (a FIFO planted in the spool) and without following a
    // symbolic link.
    m_fd = retry_eintr([&] {
        return openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    });
    if (m_fd < 0)
        return errno;
    // A device reads happily (forever, for /dev/zero): only the file's own
    // type tells. The search already vouched for an execute file.
    if (check == TypeCheck::by_file) {
        struct stat st{};
        if (fstat(m_fd, &st) != 0) {
            const int err = errno;
            close();
            return err;
        }
        if (!S_ISREG(st.st_mode)) {
            close();
            return S_ISDIR(st.st_mode) ? EISDIR : k_not_regular;
        }
        m_permissions = st.st_mode & 0777;
    }
    // The first load is read at once: pread refuses a FIFO (ESPIPE) and a
    // directory (EISDIR), so a file replaced since the search is still
    // caught, at no call of its own.
    fill();
    if (m_error == ESPIPE)
        m_error = k_not_regular;
    if (m_error == k_not_regular || m_error == EISDIR) {
        close();
        return m_error;
    }
    return 0;
}

// Refills the buffer; false at the end of the file or on a read error.
bool TextReader::fill()
{
    if (m_eof || m_fd < 0)
        return false;
    const ssize_t n = retry_eintr([&] {
        return ::pread(m_fd, m_buf.data(), m_buf.size(), static_cast<off_t>(m_offset));
    });
    if (n <= 0) {
        if (n < 0)
            m_error = errno;
        m_eof = true;
        return false;
    }
    // A short read of a regular file is its end: no second read to hear it.
    m_eof = static_cast<std::size_t>(n) < m_buf.size();
    m_offset += static_cast<std::size_t>(n);
    m_pos = 0;
    m_len = static_cast<std::size_t>(n);
    // 0x1A ends the text: the load ends there, and nothing after it is read.
    if (const void* eof = std::memchr(m_buf.data(), 0x1a, m_len)) {
        m_len = static_cast<std::size_t>(static_cast<const char*>(eof) - m_buf.data());
        m_eof = true;
    }
    return m_len > 0;
}

// The next translated byte, or -1 at the end of the text.
int TextReader::next()
{
    if (m_end)
        return -1;
    if (m_pos == m_len && !fill()) {
        m_end = true;
        return -1;
    }
    const int c = static_cast<unsigned char>(m_buf[m_pos++]);
    if (c == '\r') {
        // The LF of a CR LF pair may lie in the next buffer load.
        if (m_pos == m_len && !fill())
            return c;
        if (m_buf[m_pos] == '\n') {
            ++m_pos;
            return '\n';
        }
    }
    return c;
}

// Up to `max` translated bytes into `out`; with `line`, stops after an LF.
// Runs of bytes that need no translation go over in one copy; only a CR
// takes the byte-by-byte path (fill has cut the text at 0x1A already).
std::size_t TextReader::read_text(char* out, std::size_t max, bool line)
{
    std::size_t n = 0;
    while (n < max && !m_end) {
        if (m_pos == m_len && !fill()) {
            m_end = true;
            break;
        }
        const char* from = m_buf.data() + m_pos;
        std::size_t run = std::min(m_len - m_pos, max - n);
        if (const void* cr = std::memchr(from, '\r', run))
            run = static_cast<std::size_t>(static_cast<const char*>(cr) - from);
        const void* lf = line ? std::memchr(from, '\n', run) : nullptr;
        if (lf != nullptr)
            run = static_cast<std::size_t>(static_cast<const char*>(lf) - from) + 1;
        std::memcpy(out + n, from, run);
        n += run;
        m_pos += run;
        if (lf != nullptr)
            break;
        // A CR LF pair within the load, the common case, needs no lookahead.
        if (n < max && m_pos + 1 < m_len && m_buf[m_pos] == '\r' && m_buf[m_pos + 1] == '\n') {
            out[n++] = '\n';
            m_pos += 2;
            if (line)
                break;
            continue;
        }
        if (n < max && m_pos < m_len) {
            const int c = next();
            if (c < 0)
                break;
            out[n++] = static_cast<char>(c);
            if (line && c == '\n')
                break;
        }
    }
    return n;
}

std::size_t TextReader::read_block(char* out, std::size_t max) { return read_text(out, max, false); }

std::size_t TextReader::read_line(char* out, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t n = read_text(out, size - 1, true);
    out[n] = '\0';
    return n;
}

void TextReader::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

TextWriter::~TextWriter()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

int TextWriter::create(const char* path, unsigned permissions)
{
    m_error = 0;
    m_len = 0;
    const auto perms = static_cast<mode_t>(permissions & 0777);
    // A new file needs one call; only an existing one is checked for the
    // read-only rule, which root's open would ignore.
    for (int attempt = 0; attempt < 3; ++attempt) {
        m_fd = retry_eintr([&] {
            return ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perms);
        });
        if (m_fd >= 0)
            return 0;
        if (errno != EEXIST)
            return errno;
        m_fd = retry_eintr([&] {
            return ::open(path, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        });
        if (m_fd < 0) {
            if (errno == ENOENT)
                continue;  // removed since: create it after all
            // A FIFO without a reader refuses a non-blocking writer.
            return errno == ENXIO ? k_not_regular : errno;
        }
        Existing what = Existing::reuse;
        const int err = truncate_writable(m_fd, perms & ~process_umask(), what);
        if (err == 0 && what == Existing::reuse)
            return 0;
        ::close(m_fd);
        m_fd = -1;
        if (err != 0)
            return err;
        // Only this name goes; the file's other names keep their bytes.
        if (unlink(path) != 0 && errno != ENOENT)
            return errno;
    }
    return EEXIST;
}

void TextWriter::write(std::string_view text)
{
    while (!text.empty()) {
        if (m_buf.size() - m_len <= 2)
            flush();
        // Copy up to the next LF in one piece, keeping room for its CR LF.
        const std::size_t span = std::min(text.size(), m_buf.size() - m_len - 2);
        const void* lf = std::memchr(text.data(), '\n', span);
        const std::size_t run = lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) : span;
        std::memcpy(m_buf.data() + m_len, text.data(), run);
        m_len += run;
        text.remove_prefix(run);
        if (lf != nullptr) {
            m_buf[m_len++] = '\r';
            m_buf[m_len++] = '\n';
            text.remove_prefix(1);
        }
    }
}

void TextWriter::flush()
{
    const char* p = m_buf.data();
    std::size_t left = m_len;
    m_len = 0;
    while (left > 0 && m_error == 0 && m_fd >= 0) {
        const ssize_t n = retry_eintr([&] { return ::write(m_fd, p, left); });
        if (n < 0) {
            m_error = errno;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

int TextWriter::close()
{
    if (m_fd < 0)
        return m_error;
    flush();
    if (::close(m_fd) != 0 && m_error == 0)
        m_error = errno;
    m_fd = -1;
    return m_error;
}

int write_stderr(std::string_view text)
{
    while (!text.empty()) {
        const ssize_t n = retry_eintr([&] { return ::write(STDERR_FILENO, text.data(), text.size()); });
        if (n >= 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        // A non-blocking stream that is full for now (a supervisor's pipe)
        // takes the rest once it drains; only a stream gone for good loses it.
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return errno;
        pollfd p{STDERR_FILENO, POLLOUT, 0};
        if (retry_eintr([&] { return poll(&p, 1, -1); }) < 0)
            return errno;
    }
    return 0;
}

namespace {
volatile std::sig_atomic_t g_pending_signal = 0;

extern "C" void note_signal(int sig)
{
    if (g_pending_signal == 0)
        g_pending_signal = sig;
}
}  // namespace

void init_process()
{
    // A descriptor 0, 1 or 2 left closed would be taken by the spool
    // directory or a header file, and the reports would go into it.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0 && null_fd != fd) {
            dup2(null_fd, fd);
            ::close(null_fd);
        }
    }
    // Neither call can fail for these signals.
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
    static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
}

void defer_signals()
{
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old{};
        sigaction(sig, nullptr, &old);
        if (old.sa_handler == SIG_IGN)
            continue;  // nohup and the like asked for it to be ignored
        struct sigaction sa{};
        sa.sa_handler = note_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(sig, &sa, nullptr);
    }
}

int pending_signal() { return g_pending_signal; }

void end_by_signal(int sig)
{
    static_cast<void>(std::signal(sig, SIG_DFL));
    static_cast<void>(std::raise(sig));
    _exit(128 + sig);  // not reached: the signal ends the process
}

const char* error_text(int err)
{
    if (err == k_not_regular)
        return "Not a regular file";
    // glibc says "Invalid cross-device link"; the platform said this.
    if (err == EXDEV)
        return "Cross-device link";
    return std::strerror(err);
}

}  // namespace plat

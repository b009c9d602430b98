// SPDX-License-Identifier: ISC
// Test support for every platform: temporary directories, files and trees
// read and written byte for byte, and the texts the reports are made of.
// Paths are UTF-8 bytes, as they cross the platform seam.
#include "run_tool.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#ifndef _WIN32
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace spooltest {

// On Windows a path built from a narrow string is read in the system's own encoding, so the bytes
// pass through u8string to be taken as UTF-8. Elsewhere the bytes are the path as they stand,
// valid UTF-8 or not.
fs::path native_path(const std::string& utf8)
{
#ifdef _WIN32
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
#else
    return fs::path(utf8);
#endif
}

std::string utf8_path(const fs::path& path)
{
#ifdef _WIN32
    // The generic form has forward slashes, so paths compare alike on every platform.
    const std::u8string u = path.generic_u8string();
    return std::string(u.begin(), u.end());
#else
    return path.string();
#endif
}

TempDir::TempDir(const std::string& base)
{
    const fs::path parent = base.empty() ? fs::temp_directory_path() : native_path(base);
    std::random_device seed;
    std::mt19937_64 pick(seed());
    // create_directory returns false without an error when the name is already there, so a
    // directory made by someone else is never adopted; the loop draws another name, up to 100
    // times.
    for (int attempt = 0; attempt < 100 && m_path.empty(); ++attempt) {
        char name[32];
        // The shift leaves 48 bits, at most 12 hex digits: 10 + 12 characters and the NUL fit in
        // the 32 bytes.
        std::snprintf(name, sizeof name, "spoolsort-%012llx", static_cast<unsigned long long>(pick() >> 16));
        std::error_code ec;
        if (fs::create_directory(parent / name, ec))
            m_path = utf8_path(parent / name);
    }
    if (m_path.empty())
        throw std::runtime_error("no temporary directory in " + utf8_path(parent));
    // Reachable by the unprivileged user of the permission tests.
    fs::permissions(native_path(m_path), fs::perms::all);
}

// Returns the first candidate that is writable, not memory-backed and not mounted nodev, or ""
// when none qualifies. On Windows the first candidate is returned unchecked.
std::string disk_dir()
{
    const char* env = std::getenv("TMPDIR");
    const std::string candidates[] = {env != nullptr && *env != '\0' ? env : "/tmp", "/var/tmp", utf8_path(fs::current_path())};
#ifdef _WIN32
    return candidates[0];
#else
    for (const std::string& dir : candidates) {
        struct statfs fs_info = {};
        struct statvfs vfs = {};
        if (statfs(dir.c_str(), &fs_info) != 0 || statvfs(dir.c_str(), &vfs) != 0 || access(dir.c_str(), W_OK) != 0)
            continue;
        // <linux/magic.h>: TMPFS_MAGIC, RAMFS_MAGIC.
        const auto type = static_cast<unsigned long>(fs_info.f_type);
        // Device files cannot be opened on a nodev mount, so such a directory is passed over as
        // well.
        if (type == 0x01021994 || type == 0x858458f6 || (vfs.f_flag & ST_NODEV) != 0)
            continue;
        return dir;
    }
    return "";
#endif
}

TempDir::~TempDir()
{
    // Errors go into ec because an exception leaving a destructor would end the test program.
    std::error_code ec;
    // Read-only and unreadable leftovers must not keep the tree alive.
    const fs::path root = native_path(m_path);
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it); it.increment(ec)) {
        // Changing permissions follows a symbolic link and would alter its target, perhaps outside
        // the tree. A directory gets its bits here before the increment steps into it.
        if (!it->is_symlink())
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(root, ec);
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string read_file(const std::string& path)
{
    std::ifstream in(native_path(path), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(native_path(path), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// Lists one level only: a subdirectory appears as "NAME/" without its contents. The last character
// marks the kind: "@" a link with its target as the value, "/" a directory, "|" anything else that
// is not a regular file. A directory that cannot be opened gives an empty tree.
Tree read_tree(const std::string& dir)
{
    Tree tree;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(native_path(dir), ec)) {
        const std::string name = utf8_path(e.path().filename());
        // Asked first, because the later questions follow links: a link to a directory would
        // otherwise be listed as a directory.
        if (e.is_symlink())
            tree[name + "@"] = utf8_path(fs::read_symlink(e.path()));
        else if (e.is_directory())
            tree[name + "/"] = "";
        else if (!e.is_regular_file())
            tree[name + "|"] = "";  // a FIFO: never read, it could block
        else
            tree[name] = read_file(utf8_path(e.path()));
    }
    return tree;
}

// The inverse of read_tree, with the same marks. Names must not be empty, since the last character
// is always looked at.
void write_tree(const std::string& dir, const Tree& tree)
{
    fs::create_directories(native_path(dir));
    for (const auto& [name, bytes] : tree) {
        // Drops the mark, so "A0001.D|" becomes "A0001.D"; a plain file has none and uses its full
        // name below.
        const std::string path = dir + "/" + name.substr(0, name.size() - 1);
        if (name.back() == '/') {
            fs::create_directory(native_path(path));
        } else if (name.back() == '@') {
            fs::create_symlink(native_path(bytes), native_path(path));
        } else if (name.back() == '|') {
#ifdef _WIN32
            throw std::runtime_error("no FIFO on Windows: " + path);
#else
            mkfifo(path.c_str(), 0666);
#endif
        } else {
            write_file(dir + "/" + name, bytes);
        }
    }
}

std::string visible(const std::string& bytes)
{
    std::string s;
    for (const char c : bytes) {
        // Where char is signed, 0xe9 would be negative and print as ffffffe9 instead of e9.
        const auto u = static_cast<unsigned char>(c);
        if (c == '\n') {
            // The real line break after the escape keeps a failed comparison readable line by
            // line.
            s += "\\n\n";
        } else if (u < 0x20 || u >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            s += hex;
        } else {
            s += c;
        }
    }
    return s;
}

// Returns "" when the trees are equal, so tests compare the result with "" and a failure prints
// the differences.
std::string tree_diff(const Tree& want, const Tree& got)
{
    std::string d;
    for (const auto& [name, bytes] : want) {
        const auto it = got.find(name);
        if (it == got.end()) {
            d += "missing: " + name + "\n";
        } else if (it->second != bytes) {
            // Ends at the first differing byte, or at the shorter size when one text begins the
            // other.
            std::size_t i = 0;
            while (i < bytes.size() && i < it->second.size() && bytes[i] == it->second[i])
                ++i;
            // Shows up to 16 bytes before the difference: at byte 20 the excerpt covers bytes 4 to
            // 51. As from never exceeds either size, substr cannot throw.
            const std::size_t from = i < 16 ? 0 : i - 16;
            d += "differs: " + name + " at byte " + std::to_string(i) + " (sizes " +
                 std::to_string(bytes.size()) + " wanted, " + std::to_string(it->second.size()) +
                 " got)\n  wanted: " + visible(bytes.substr(from, 48)) +
                 "\n  got:    " + visible(it->second.substr(from, 48)) + "\n";
        }
    }
    for (const auto& [name, bytes] : got) {
        if (want.find(name) == want.end())
            d += "unexpected: " + name + "\n";
    }
    return d;
}

std::string crlf(const std::string& text)
{
    std::string s;
    for (const char c : text) {
        if (c == '\n')
            s += '\r';
        s += c;
    }
    return s;
}

// in and out are put straight before the base, so they must end in a slash: "in/" and "A0001" give
// "in/A0001.X".
std::string moved(const std::string& base, const std::string& in, const std::string& out)
{
    return "Rename " + in + base + ".X " + out + base + ".X\tOK\n" + "Rename " + in + base + ".d " + out + base +
           ".d\tOK\n";
}

// The report of a pair whose execute file moved while its data file failed for the reason in why.
std::string moved_alone(const std::string& base, const std::string& why)
{
    return "Rename in/" + base + ".X out/" + base + ".X\tOK\nRename in/" + base + ".d out/" + base + ".d\t\a: " + why +
           "\n";
}

// Returns what is lacking, as text for a skip message, or "" when the test can run.
std::string strace_on_disk_missing()
{
#ifndef _WIN32
    if (access("/usr/bin/strace", X_OK) != 0)
        return "needs /usr/bin/strace (apt install strace)";
#endif
    if (disk_dir().empty())
        return "needs a directory on a disk (TMPDIR, /var/tmp or the current one), not a tmpfs";
    return "";
}

// Returns "" once an ext4 image without a journal is mounted at dir/mnt, otherwise the reason it
// could not be.
std::string NoJournal::mount(const std::string& dir)
{
#ifdef _WIN32
    static_cast<void>(dir);
    return "no loop mounts on Windows";
#else
    auto sh = [](const std::string& c) { return std::system((c + " >/dev/null 2>&1").c_str()); };
    if (sh("command -v mkfs.ext4") != 0)
        return "mkfs.ext4 not found (apt install e2fsprogs)";
    // The order matters: only in a namespace of its own may the process make its mounts private,
    // which keeps the loop mount from spreading to the rest of the system. The shells started
    // below inherit that namespace.
    if (unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return "no mount namespace of its own to be had";
    const std::string img = dir + "/img", at = dir + "/mnt";
    if (sh("truncate -s 64M " + img) != 0 || sh("mkfs.ext4 -q -F -O ^has_journal " + img) != 0 ||
        sh("mkdir -p " + at) != 0 || sh("mount -o loop " + img + " " + at) != 0)
        return "no loop mount to be had";
    // Set only after the mount succeeded, so the destructor unmounts nothing after a failure.
    mnt = at;
    return "";
#endif
}

NoJournal::~NoJournal()
{
    if (!mnt.empty())
        [[maybe_unused]] const int rc = std::system(("umount " + mnt).c_str());
}

}  // namespace spooltest

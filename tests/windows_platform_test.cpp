// SPDX-License-Identifier: ISC
// The Windows backend on its own, cross-built and run under wine: the 8.3
// filter on long names and their short aliases, the snapshot's byte order,
// the mapping of Windows errors, the read-only rule for an administrator.
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace fs = std::filesystem;

namespace {

// Paths cross the seam as UTF-8 bytes.
fs::path from_utf8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }
std::string to_utf8(const fs::path& p)
{
    const std::u8string u = p.generic_u8string();
    return std::string(u.begin(), u.end());
}

class TempDir {
public:
    TempDir()
    {
        m_path = fs::temp_directory_path() / ("spoolsort-" + std::to_string(++s_count) + "-" +
                                              std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        fs::create_directories(m_path);
    }
    ~TempDir()
    {
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(m_path, ec))
            fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add, ec);
        fs::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    // A path the logic would compose: UTF-8, '/' separated.
    std::string operator/(const std::string& name) const { return to_utf8(m_path) + "/" + name; }

private:
    fs::path m_path;
    static inline int s_count = 0;
};

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream(from_utf8(path), std::ios::binary) << bytes;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(from_utf8(path), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> search(const TempDir& t)
{
    plat::FindState s;
    const char* name = nullptr;
    std::vector<std::string> names;
    if (plat::find_first((t / "*.x").c_str(), s, name) != 0)
        return names;
    do
        names.emplace_back(name);
    while (plat::find_next(s, name) == 0);
    return names;
}

TEST(WindowsSearch, LongNamesOnlyInByteOrder)
{
    TempDir t;
    // LONGNAME9.X has the short alias LONGNA~1.X: the search judges the
    // long name and never hands out the alias.
    for (const char* n : {"b.x", "A.X", "_.X", "a1.X", "LONGNAME9.X", "A0001.XX", "A.D"})
        write_file(t / n, "");
    fs::create_directory(from_utf8(t / "DIR.X"));
    EXPECT_EQ((std::vector<std::string>{"A.X", "_.X", "a1.X", "b.x"}), search(t));
}

TEST(WindowsSearch, MissingOrEmptyDirectoryIsNoSuchFile)
{
    TempDir t;
    plat::FindState s;
    const char* name = nullptr;
    EXPECT_EQ(ENOENT, plat::find_first((t / "none/*.x").c_str(), s, name));
    EXPECT_EQ(ENOENT, plat::find_first((t / "*.x").c_str(), s, name));
}

TEST(WindowsErrors, MappedOntoTheReportsErrno)
{
    TempDir t;
    write_file(t / "a", "a");
    write_file(t / "b", "b");
    EXPECT_EQ(EACCES, plat::rename_noreplace((t / "a").c_str(), (t / "b").c_str())) << "a taken target";
    EXPECT_EQ("b", read_file(t / "b"));
    EXPECT_EQ(ENOENT, plat::rename_noreplace((t / "none").c_str(), (t / "c").c_str()));
    EXPECT_EQ(0, plat::rename_noreplace((t / "a").c_str(), (t / "c").c_str()));

    std::vector<char> buf(plat::k_read_buffer_size);
    plat::TextReader r(buf);
    fs::create_directory(from_utf8(t / "dir"));
    EXPECT_EQ(EISDIR, r.open((t / "dir").c_str()));
    EXPECT_EQ(plat::k_not_regular, r.open("NUL")) << "a device under any name";
    EXPECT_EQ(ENOENT, r.open((t / "none").c_str()));
    EXPECT_STREQ("Permission denied", plat::error_text(EACCES));
    EXPECT_STREQ("Cross-device link", plat::error_text(EXDEV));
    EXPECT_STREQ("No such file or directory", plat::error_text(ENOENT));
    EXPECT_STREQ("Is a directory", plat::error_text(EISDIR));
    EXPECT_STREQ("No space left on device", plat::error_text(ENOSPC));
}

// The read-only attribute stops the header file even for an administrator,
// who could clear it; a writable one is written anew.
TEST(WindowsText, ReadOnlyRuleAndCrLf)
{
    TempDir t;
    write_file(t / "ro.h", "kept");
    fs::permissions(from_utf8(t / "ro.h"), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    std::vector<char> wbuf(plat::k_write_buffer_size);
    plat::TextWriter w(wbuf);
    EXPECT_EQ(EACCES, w.create((t / "ro.h").c_str(), 0644));
    EXPECT_EQ("kept", read_file(t / "ro.h"));

    write_file(t / "old.h", std::string(1000, 'o'));
    ASSERT_EQ(0, w.create((t / "old.h").c_str(), 0644));
    w.write("a\nb\n");
    ASSERT_EQ(0, w.close());
    EXPECT_EQ("a\r\nb\r\n", read_file(t / "old.h"));

    std::vector<char> rbuf(plat::k_read_buffer_size);
    plat::TextReader r(rbuf);
    ASSERT_EQ(0, r.open((t / "old.h").c_str()));
    char text[16];
    EXPECT_EQ(4u, r.read_block(text, sizeof text));
    EXPECT_EQ("a\nb\n", std::string(text, 4));
}

}  // namespace

// SPDX-License-Identifier: ISC
// What only the Windows backend shows, cross-built and run under wine: the
// read-only rule for an administrator, the spool lock's DACL, 8.3 aliases,
// moves onto themselves and data files held open by another program. The
// contract both backends keep is platform_test.cpp's.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/backend.h"
#include "platform/platform.h"
#include "run_tool.h"
#include "spoolsort.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>
#include <sddl.h>

using namespace spooltest;
namespace fs = std::filesystem;

// Files made outside any search: one not begun holds no directory.
const plat::FindState no_search;

// The read-only attribute stops the header file even for an administrator,
// who could clear it; a writable one is written anew.
TEST(WindowsText, ReadOnlyRuleAndCrLf)
{
    TempDir t;
    write_file(t / "RO.H", "kept");
    fs::permissions(native_path(t / "RO.H"), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    std::vector<char> wbuf(plat::k_write_buffer_size);
    plat::TextWriter w(wbuf);
    EXPECT_EQ(EACCES, w.create(no_search, (t / "RO.H").c_str(), 0644));
    EXPECT_EQ("kept", read_file(t / "RO.H"));

    write_file(t / "OLD.D", std::string(1000, 'o'));
    ASSERT_EQ(0, w.create(no_search, (t / "OLD.D").c_str(), 0644));
    w.write("a\nb\n");
    ASSERT_EQ(0, w.close());
    EXPECT_EQ("a\r\nb\r\n", read_file(t / "OLD.D"));
}

namespace {

// The name of the mutex that locks the directory `dir`: its volume serial
// number and 128-bit file ID.
std::wstring lock_name(const TempDir& dir)
{
    const fs::path p = native_path(dir / "");
    const HANDLE h = CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    FILE_ID_INFO info{};
    GetFileInformationByHandleEx(h, FileIdInfo, &info, sizeof info);
    CloseHandle(h);
    std::uint64_t halves[2];
    std::memcpy(halves, info.FileId.Identifier, sizeof halves);
    wchar_t name[96];
    std::swprintf(name, 96, L"Global\\spoolsort-spool-%016llx-%016llx%016llx",
                  static_cast<unsigned long long>(info.VolumeSerialNumber), static_cast<unsigned long long>(halves[1]),
                  static_cast<unsigned long long>(halves[0]));
    return name;
}

}  // namespace

// The spool's lock lets others wait for it, and nobody take its DACL or
// owner; a mutex of its name that another user made first, which this one
// may not open, is a lock held: the run waits, then gives up.
TEST(WindowsLock, NoUserCanSeizeIt)
{
    TempDir t;
    write_file(t / "A.X", "U x\r\nC rmail j\r\n");
    {
        plat::FindState s;
        const char* name = nullptr;
        ASSERT_EQ(0, plat::find_first((t / "*.x").c_str(), s, name));
        const std::wstring lock = lock_name(t);
        const HANDLE waiter = OpenMutexW(SYNCHRONIZE, FALSE, lock.c_str());
        EXPECT_NE(nullptr, waiter) << "another run may wait for it";
        if (waiter != nullptr)
            CloseHandle(waiter);
        // Windows denies its creator READ_CONTROL too (the OWNER RIGHTS
        // entry); wine keeps the owner's implicit rights, so there the DACL
        // is read back and checked instead.
        const HANDLE h = OpenMutexW(READ_CONTROL, FALSE, lock.c_str());
        if (h != nullptr) {
            PACL dacl = nullptr;
            PSECURITY_DESCRIPTOR sd = nullptr;
            ASSERT_EQ(ERROR_SUCCESS, GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                                     &dacl, nullptr, &sd));
            ASSERT_NE(nullptr, dacl) << "a NULL DACL grants everyone everything";
            EXPECT_EQ(2, dacl->AceCount);
            for (DWORD i = 0; i < dacl->AceCount; ++i) {
                void* ace = nullptr;
                ASSERT_NE(0, GetAce(dacl, i, &ace));
                const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
                EXPECT_EQ(ACCESS_ALLOWED_ACE_TYPE, allowed->Header.AceType);
                EXPECT_EQ(DWORD{SYNCHRONIZE | MUTEX_MODIFY_STATE}, allowed->Mask) << "entry " << i;
            }
            LocalFree(sd);
            CloseHandle(h);
        }
    }

    TempDir squatted;
    write_file(squatted / "A.X", "U x\r\nC rmail j\r\n");
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_NE(0, ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:", SDDL_REVISION_1, &sd, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    const HANDLE squatter = CreateMutexW(&sa, FALSE, lock_name(squatted).c_str());
    LocalFree(sd);
    ASSERT_NE(nullptr, squatter);
    {
        plat::FindState s;
        const char* name = nullptr;
        const std::string pattern = squatted / "*.x";
        EXPECT_EQ(EAGAIN, plat::find_first(pattern.c_str(), s, name));
        EXPECT_EQ(EAGAIN, plat::find_first_waiting(s, name, 100));
    }
    CloseHandle(squatter);
}

namespace {

// The 8.3 alias Windows made for `path`'s file, or "" when it made none.
std::string short_name(const std::string& path)
{
    const fs::path p = native_path(path);
    wchar_t buf[1024];
    const DWORD n = GetShortPathNameW(p.c_str(), buf, 1024);
    if (n == 0 || n >= 1024)
        return "";
    const std::string alias = utf8_path(fs::path(buf).filename());
    return alias == utf8_path(p.filename()) ? "" : alias;
}

}  // namespace

// Another file reached through its 8.3 alias is never written, read or
// moved: a header under that name fails "File exists", a data file that
// the search did not list is not there.
TEST(WindowsAlias, NoFileIsReachedThroughAnAlias)
{
    TempDir t;
    write_file(t / "MAILBOXNOTES.h", "notes");
    write_file(t / "SOMELONGNAME.D", "From: x\r\n\r\n");
    write_file(t / "A.X", "U x\r\nC rmail j\r\n");
    const std::string header_alias = short_name(t / "MAILBOXNOTES.h");
    const std::string data_alias = short_name(t / "SOMELONGNAME.D");
    if (header_alias.empty() || data_alias.empty())
        GTEST_SKIP() << "this volume makes no 8.3 aliases";

    std::vector<char> w_buf(plat::k_write_buffer_size);
    plat::TextWriter w(w_buf);
    EXPECT_EQ(EEXIST, w.create(no_search, (t / header_alias).c_str(), 0666));
    EXPECT_EQ("notes", read_file(t / "MAILBOXNOTES.h"));

    plat::FindState s;
    const char* name = nullptr;
    ASSERT_EQ(0, plat::find_first((t / "*.x").c_str(), s, name));
    std::vector<char> r_buf(plat::k_read_buffer_size);
    plat::TextReader r(r_buf);
    EXPECT_EQ(ENOENT, r.open(s, data_alias.c_str(), plat::FileRole::data));
    plat::FileMove move;
    EXPECT_EQ(ENOENT, plat::place(s, data_alias.c_str(), plat::SpoolName::looked_up, (t / "moved.d").c_str(), move, nullptr, plat::Placing::any));
    EXPECT_EQ("From: x\r\n\r\n", read_file(t / "SOMELONGNAME.D"));
}

// Runs on two machines sharing a spool share no mutex: the spool's lock
// file, opened with no sharing at all, keeps them apart. Held by another
// process (the test, as another machine's run would hold it), the search
// waits and gives up; once it is let go the search goes ahead, and the
// file goes with the search.
TEST(WindowsLock, TheSpoolsLockFileKeepsOtherMachinesOut)
{
    TempDir t;
    write_file(t / "A.X", "U x\r\nC rmail j\r\n");
    const fs::path lock_file = native_path(t / "spoolsort-lock");
    // Held as another machine's run holds it: made by it, gone when it lets go.
    const HANDLE other = CreateFileW(lock_file.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                     FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, other);
    {
        plat::FindState s;
        const char* name = nullptr;
        const std::string pattern = t / "*.x";
        EXPECT_EQ(EAGAIN, plat::find_first(pattern.c_str(), s, name));
        EXPECT_EQ(EAGAIN, plat::find_first_waiting(s, name, 100));
        CloseHandle(other);
        ASSERT_EQ(0, plat::find_first_waiting(s, name, 100));
        EXPECT_STREQ("A.X", name) << "the lock file is no spool file";
        EXPECT_EQ(INVALID_HANDLE_VALUE,
                  CreateFileW(lock_file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr))
            << "held with no sharing while the search lasts";
    }
    EXPECT_FALSE(fs::exists(lock_file)) << "gone with the search";
}

// A lock file no run holds is never waited for: one left read-only, or a
// file of that name someone keeps there, is held for the search and stays
// when it ends (a run deletes only the lock file it made).
TEST(WindowsLock, ALockFileNoOneHoldsIsTakenAndKept)
{
    for (const DWORD attrs : {DWORD{FILE_ATTRIBUTE_READONLY}, DWORD{FILE_ATTRIBUTE_NORMAL}}) {
        SCOPED_TRACE(attrs == FILE_ATTRIBUTE_READONLY ? "read-only" : "writable");
        TempDir t;
        write_file(t / "A.X", "U x\r\nC rmail j\r\n");
        write_file(t / "spoolsort-lock", "kept\r\n");
        const fs::path lock_file = native_path(t / "spoolsort-lock");
        ASSERT_NE(0, SetFileAttributesW(lock_file.c_str(), attrs));
        {
            plat::FindState s;
            const char* name = nullptr;
            const std::uint64_t from = GetTickCount64();
            ASSERT_EQ(0, plat::find_first((t / "*.x").c_str(), s, name));
            EXPECT_LT(GetTickCount64() - from, 5000U) << "taken at once";
            EXPECT_STREQ("A.X", name);
            EXPECT_EQ(INVALID_HANDLE_VALUE,
                      CreateFileW(lock_file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, 0, nullptr))
                << "held with no sharing while the search lasts";
        }
        SetFileAttributesW(lock_file.c_str(), FILE_ATTRIBUTE_NORMAL);
        EXPECT_EQ("kept\r\n", read_file(t / "spoolsort-lock"));
    }
}

// A lock file that cannot be had is never passed over: with a directory of
// its name in the spool the search says so and reads nothing, whoever
// asks, as a run on another machine would meet the same.
TEST(WindowsLock, NoLockFileNoSearch)
{
    TempDir t;
    write_file(t / "A.X", "U x\r\nC rmail j\r\n");
    fs::create_directory(native_path(t / "spoolsort-lock"));
    plat::FindState s;
    const char* name = nullptr;
    const std::string pattern = t / "*.x";
    EXPECT_EQ(plat::k_no_lock_file, plat::find_first(pattern.c_str(), s, name));
    EXPECT_STREQ("No lock file can be made", plat::error_text(plat::k_no_lock_file));
}

// A volume that keeps no journal (FAT32, exFAT; here through the fault
// table, as wine names every volume NTFS) gets the ordered steps: the
// moves still come out whole, and a journaled one needs none.
TEST(WindowsVolume, OnlyNtfsAndRefsJournal)
{
    TempDir t;
    plat::sys::Dir* dir = nullptr;
    ASSERT_EQ(0, plat::sys::open_dir(t.path().c_str(), dir));
    plat::sys::DirId id{};
    plat::sys::DirLock lock{};
    ASSERT_EQ(0, plat::sys::dir_lock(*dir, id, lock, plat::sys::LockOf::output));
    EXPECT_TRUE(plat::sys::journals_metadata(*dir)) << "wine's volumes read as NTFS";
    plat::sys::faults[static_cast<std::size_t>(plat::sys::Fault::no_journal)] = 1;
    EXPECT_FALSE(plat::sys::journals_metadata(*dir));
    EXPECT_EQ(0, plat::sys::sync_fs(*dir)) << "a directory's flush";
    plat::sys::faults[static_cast<std::size_t>(plat::sys::Fault::no_journal)] = 0;
    plat::sys::release_dir_lock(lock, plat::sys::Held::no);
    plat::sys::close_dir(dir);
}

// A file system that keeps no file IDs (every ID 0: FAT, some redirected
// drives; through the fault table, as wine gives IDs everywhere) still
// tells two directories apart, by their final paths, and one directory
// reached by two paths is still one: else every pair would be a move onto
// itself and unrelated spools would share one lock.
TEST(WindowsLock, DirectoriesWithoutFileIdsAreToldApart)
{
    using plat::sys::Fault;
    struct NoIds {
        NoIds() { plat::sys::faults[static_cast<std::size_t>(Fault::file_id)] = 1; }
        ~NoIds() { plat::sys::faults = {}; }
        NoIds(const NoIds&) = delete;
        NoIds& operator=(const NoIds&) = delete;
    } no_ids;
    TempDir t;
    write_tree(t / "in", {{"A.X", "U x\r\nC rmail j\r\n"}, {"A.D", "From: x\r\n\r\nbody\r\n"}});
    write_tree(t / "out", {});
    std::vector<plat::sys::DirId> ids;
    for (const std::string& path : {t / "in", t / "out", t / "out/../in"}) {
        plat::sys::Dir* dir = nullptr;
        ASSERT_EQ(0, plat::sys::open_dir(path.c_str(), dir)) << path;
        plat::sys::DirId id{};
        plat::sys::DirLock lock{};
        ASSERT_EQ(0, plat::sys::dir_lock(*dir, id, lock, plat::sys::LockOf::output)) << path;
        ids.push_back(id);
        plat::sys::release_dir_lock(lock, plat::sys::Held::no);
        plat::sys::close_dir(dir);
    }
    EXPECT_NE(ids[0], ids[1]) << "two directories";
    EXPECT_EQ(ids[0], ids[2]) << "one directory by two paths";
    // And a search into OUTPUT finds its target free, not the spool file.
    plat::FindState s;
    const char* name = nullptr;
    const std::string out = t / "out";
    ASSERT_EQ(0, plat::find_first((t / "in/*.x").c_str(), s, name, out.c_str()));
    plat::FileMove move;
    EXPECT_EQ(plat::Target::free, plat::look_at_target(s, name, plat::SpoolName::handed_out, (out + "/A.X").c_str(), move));
}

// A move onto itself, input-path and output-path one directory, fails as
// a taken target does on Linux.
TEST(WindowsRename, OntoItselfIsATakenTarget)
{
    TempDir t;
    write_file(t / "A.X", "x");
    plat::FindState s;
    const char* name = nullptr;
    ASSERT_EQ(0, plat::find_first((t / "*.x").c_str(), s, name));
    plat::FileMove move;
    EXPECT_EQ(EACCES, plat::place(s, name, plat::SpoolName::handed_out, (t / "A.X").c_str(), move, nullptr, plat::Placing::any));
    EXPECT_EQ("x", read_file(t / "A.X"));
}

// A data file another process holds open without delete sharing cannot be
// held for its move (EBUSY: the pair stays whole); once held, nobody can
// open it so as to refuse the move, and the move is made by that handle.
TEST(WindowsRename, AHeldDataFileMovesOrNeitherDoes)
{
    TempDir t;
    write_file(t / "A.X", "x");
    write_file(t / "A.D", "d");
    plat::FindState s;
    const char* name = nullptr;
    ASSERT_EQ(0, plat::find_first((t / "*.x").c_str(), s, name));
    const fs::path data = native_path(t / "A.D");
    HANDLE blocker = CreateFileW(data.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, blocker);
    EXPECT_EQ(EBUSY, plat::hold_for_move(s, "A.d"));
    CloseHandle(blocker);
    ASSERT_EQ(0, plat::hold_for_move(s, "A.d"));
    blocker = CreateFileW(data.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(INVALID_HANDLE_VALUE, blocker) << "an open refusing deletion, once the file is held";
    if (blocker != INVALID_HANDLE_VALUE)
        CloseHandle(blocker);
    plat::FileMove move;
    EXPECT_EQ(0, plat::place(s, "A.d", plat::SpoolName::looked_up, (t / "B.d").c_str(), move, nullptr, plat::Placing::any));
    EXPECT_EQ("d", read_file(t / "B.d"));
    EXPECT_FALSE(fs::exists(data));
}

namespace {

// A whole run in this process, in `dir`; its standard error.
std::string run_here(const TempDir& dir)
{
    const fs::path report = native_path(dir / "report");
    const HANDLE h = CreateFileW(report.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, 0, nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, h);
    const HANDLE saved = GetStdHandle(STD_ERROR_HANDLE);
    const fs::path cwd = fs::current_path();
    fs::current_path(native_path(dir.path()));
    SetStdHandle(STD_ERROR_HANDLE, h);
    char arg0[] = "spoolsort", arg1[] = "in", arg2[] = "out", arg3[] = "jsmith";
    char* argv[] = {arg0, arg1, arg2, arg3, nullptr};
    EXPECT_EQ(0, spoolsort::run(4, argv));
    SetStdHandle(STD_ERROR_HANDLE, saved);
    fs::current_path(cwd);
    CloseHandle(h);
    const std::string said = read_file(dir / "report");
    fs::remove(report);
    return said;
}

}  // namespace

// Another program holds either file of a pair open without delete sharing
// (a UUCP daemon, a virus scanner): both are held for their moves before
// either moves, so the pair stays whole, the execute file's line says
// "Device or resource busy" and the data file gets none. Once the file is
// let go the next run moves the pair.
TEST(WindowsRun, AFileHeldByAnotherProgramKeepsThePairWhole)
{
    const std::string x = "U uucp hub\r\nC rmail jsmith\r\n", d = "From: x\r\n\r\nbody\r\n";
    const std::string banner = in_process_banner();
    for (const std::string held : {"A0001.X", "A0001.D"}) {
        SCOPED_TRACE(held);
        TempDir t;
        const Tree spool = {{"A0001.X", x}, {"A0001.D", d}};
        write_tree(t / "in", spool);
        write_tree(t / "out", {});
        const HANDLE holder = CreateFileW(native_path(t / ("in/" + held)).c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, holder);
        const std::string said = run_here(t);
        CloseHandle(holder);
        EXPECT_EQ(visible(banner + "Rename in/A0001.X out/A0001.X\t\a: Device or resource busy\n"), visible(said));
        EXPECT_EQ("", tree_diff(spool, read_tree(t / "in"))) << "the pair whole in the spool";
        EXPECT_EQ("", tree_diff({}, read_tree(t / "out"))) << "no header beside no pair";
        EXPECT_EQ(visible(banner + "Rename in/A0001.X out/A0001.X\tOK\nRename in/A0001.d out/A0001.d\tOK\n"),
                  visible(run_here(t)));
        EXPECT_EQ("", tree_diff({}, read_tree(t / "in")));
    }
}

// An old header held open elsewhere without delete sharing is a passing
// state: the pair waits whole in the spool (its header line says so, and
// its execute file's), and the next run writes the right header.
TEST(WindowsRun, AHeldHeaderKeepsThePairBack)
{
    const std::string x = "U uucp hub\r\nC rmail jsmith\r\n", d = "From: x\r\n\r\nbody\r\n";
    const std::string banner = in_process_banner();
    TempDir t;
    const Tree spool = {{"A0001.X", x}, {"A0001.D", d}};
    write_tree(t / "in", spool);
    write_tree(t / "out", {{"A0001.h", "old\r\n"}});
    const HANDLE holder = CreateFileW(native_path(t / "out/A0001.h").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, holder);
    const std::string said = run_here(t);
    CloseHandle(holder);
    EXPECT_EQ(visible(banner + "out/A0001.h: Device or resource busy\n"
                               "Rename in/A0001.X out/A0001.X\t\a: Device or resource busy\n"),
              visible(said));
    EXPECT_EQ("", tree_diff(spool, read_tree(t / "in")));
    EXPECT_EQ("", tree_diff({{"A0001.h", "old\r\n"}}, read_tree(t / "out")));
    EXPECT_EQ(visible(banner + "Rename in/A0001.X out/A0001.X\tOK\nRename in/A0001.d out/A0001.d\tOK\n"),
              visible(run_here(t)));
    EXPECT_EQ("U uucp hub\r\nC rmail jsmith\r\nFrom: x\r\n", read_file(t / "out/A0001.h"));
}

// On a volume without a journal (FAT32, exFAT: here through the fault
// table) every step's directories are flushed before the next, and the
// pairs come out as on NTFS.
TEST(WindowsRun, WithoutAJournalThePairsMoveAsOnNtfs)
{
    const std::string x = "U uucp hub\r\nC rmail jsmith\r\n", d = "From: x\r\n\r\nbody\r\n";
    const std::string banner = in_process_banner();
    TempDir t;
    write_tree(t / "in", {{"A0001.X", x}, {"A0001.D", d}, {"A0002.X", x}});
    write_tree(t / "out", {});
    plat::sys::faults[static_cast<std::size_t>(plat::sys::Fault::no_journal)] = 1;
    const std::string said = run_here(t);
    plat::sys::faults[static_cast<std::size_t>(plat::sys::Fault::no_journal)] = 0;
    EXPECT_EQ(visible(banner + "Rename in/A0001.X out/A0001.X\tOK\nRename in/A0001.d out/A0001.d\tOK\n"
                               "in/A0002.d: No such file or directory\n"
                               "Rename in/A0002.X out/A0002.X\tOK\n"
                               "Rename in/A0002.d out/A0002.d\t\a: No such file or directory\n"),
              visible(said));
    EXPECT_EQ("", tree_diff({}, read_tree(t / "in")));
    EXPECT_EQ(5u, read_tree(t / "out").size());
}

// A header whose pair stays goes, also one made read-only (its data file
// is); the rerun writes it again, whole, beside the pair it moves. Of the
// names a removal moves a file to, a run removes only one that carries its
// own file's index, as a kill leaves it: anyone's file of a like name stays,
// in OUTPUT and in the spool.
TEST(WindowsRun, ARunRemovesOnlyWhatItMade)
{
    const std::string x = "U uucp hub\r\nC rmail jsmith\r\n", d = "From: x\r\n\r\nbody\r\n";
    TempDir t;
    write_tree(t / "in", {{"A0001.X", x}, {"A0001.D", d}, {"spoolsort-removed-queue.dat", "theirs\r\n"}});
    const Tree theirs = {{"spoolsort-removed-1-1", "left by a kill?\r\n"},
                         {"spoolsort-removed-notes.txt", "notes\r\n"},
                         {"SPOOLSORT-REMOVED-1.doc", "doc\r\n"}};
    write_tree(t / "out", theirs);
    // What a killed run left aside: named with its own index.
    write_file(t / "out/old.h", "old header\r\n");
    const HANDLE old = CreateFileW(native_path(t / "out/old.h").c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, old);
    BY_HANDLE_FILE_INFORMATION info{};
    ASSERT_NE(0, GetFileInformationByHandle(old, &info));
    CloseHandle(old);
    char aside[64];
    std::snprintf(aside, sizeof aside, "spoolsort-removed-%016llx-5-1",
                  (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
    ASSERT_EQ(0, std::rename((t / "out/old.h").c_str(), (t / ("out/" + std::string(aside))).c_str()));
    ASSERT_NE(0, SetFileAttributesW(native_path(t / "in/A0001.D").c_str(), FILE_ATTRIBUTE_READONLY));
    // The execute file held: the pair stays, and its header is removed.
    const HANDLE holder = CreateFileW(native_path(t / "in/A0001.X").c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, holder);
    const std::string banner = in_process_banner();
    EXPECT_EQ(visible(banner + "Rename in/A0001.X out/A0001.X\t\a: Device or resource busy\n"), visible(run_here(t)));
    CloseHandle(holder);
    EXPECT_EQ("", tree_diff(theirs, read_tree(t / "out"))) << "the header gone, the leftover swept, theirs kept";
    EXPECT_EQ("theirs\r\n", read_file(t / "in/spoolsort-removed-queue.dat"));
    EXPECT_EQ(visible(banner + "Rename in/A0001.X out/A0001.X\tOK\nRename in/A0001.d out/A0001.d\tOK\n"),
              visible(run_here(t)));
    EXPECT_EQ("U uucp hub\r\nC rmail jsmith\r\nFrom: x\r\n", read_file(t / "out/A0001.h")) << "the rerun's header";
    EXPECT_EQ(theirs.size() + 3, read_tree(t / "out").size());
    for (const auto& entry : fs::directory_iterator(native_path(t / "out")))
        SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
}

// A header hard-linked to the pair's own data file, which the run holds
// open while it writes the header, is replaced as on Linux: the data file
// keeps its bytes, the header gets its own.
TEST(WindowsText, AHeaderLinkedToItsOwnDataFileIsReplaced)
{
    TempDir t;
    write_tree(t / "in", {{"A.X", "U x\r\nC rmail j\r\n"}, {"A.D", "From: x\r\n\r\nbody\r\n"}});
    write_tree(t / "out", {});
    ASSERT_NE(0, CreateHardLinkW(native_path(t / "out/A.h").c_str(), native_path(t / "in/A.D").c_str(), nullptr));
    plat::FindState s;
    const char* name = nullptr;
    ASSERT_EQ(0, plat::find_first((t / "in/*.x").c_str(), s, name, (t / "out").c_str()));
    std::vector<char> r_buf(plat::k_read_buffer_size), w_buf(plat::k_write_buffer_size);
    plat::TextReader data(r_buf);
    ASSERT_EQ(0, data.open(s, "A.d", plat::FileRole::data));
    plat::TextWriter header(w_buf);
    ASSERT_EQ(0, header.create(s, (t / "out/A.h").c_str(), 0644));
    header.write("new\n");
    EXPECT_EQ(0, header.close());
    data.close();
    EXPECT_EQ("", tree_diff({{"A.h", "new\r\n"}}, read_tree(t / "out"))) << "no other name left behind";
    EXPECT_EQ("From: x\r\n\r\nbody\r\n", read_file(t / "in/A.D"));
}

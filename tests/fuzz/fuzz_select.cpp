// SPDX-License-Identifier: ISC
// Fuzzes account selection: find_account on its own, and the whole of
// select_execute_file on a file, against a plain reference.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "model.h"
#include "spoolsort.h"

namespace {

std::string lower(std::string s)
{
    for (char& c : s)
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return s;
}

void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_select: %s\n", what);
    std::abort();
}

// A spool directory holding one execute file, A.X.
const std::string& spool()
{
    static const std::string dir = [] {
        char name[] = "/dev/shm/spoolsort-fuzz-XXXXXX";
        if (mkdtemp(name) == nullptr)
            std::abort();
        return std::string(name);
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::size_t k = std::min<std::size_t>(data[0] % 17, size - 1);
    std::string account(reinterpret_cast<const char*>(data + 1), k);
    for (char& c : account)
        c = c == '\0' ? 'a' : c;  // an argument cannot hold a NUL
    const std::string raw(reinterpret_cast<const char*>(data + 1 + k), size - 1 - k);

    // find_account from the anchor of a NUL-terminated text.
    const std::string text = raw.substr(0, raw.find('\0'));
    const std::size_t anchor = text.find("\nC rmail ");
    if (anchor != std::string::npos) {
        const std::size_t want = lower(text).find(lower(account), anchor);
        const char* at = spoolsort::find_account(text.c_str() + anchor, account);
        const std::size_t got = at == nullptr ? std::string::npos : static_cast<std::size_t>(at - text.c_str());
        if (got != want)
            fail("find_account differs from the reference");
    }

    // The whole selection: text-mode read, 16128-byte limit, NUL, anchor.
    FILE* f = std::fopen((spool() + "/A.X").c_str(), "wb");
    if (f == nullptr || std::fwrite(raw.data(), 1, raw.size(), f) != raw.size() || std::fclose(f) != 0)
        fail("cannot write the execute file");
    spoolsort::name_part = spoolsort::join_dir(spoolsort::input_path.data(), spool(), "*.x") - 3;
    const char* name = nullptr;
    if (plat::find_first(spoolsort::input_path.data(), spoolsort::find_record, name) != 0)
        fail("the search did not find A.X");
    std::strcpy(spoolsort::current_name(), name);
    spoolsort::account_arg = account.c_str();
    if (spoolsort::select_execute_file().chosen != spooltest::model_selects(raw, account))
        fail("select_execute_file differs from the reference");
    return 0;
}

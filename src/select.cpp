// SPDX-License-Identifier: ISC
// Account selection: reads an execute file's text and looks for the account
// from its rmail line on.
#include <cstring>

#include "spoolsort.h"

namespace spoolsort {

namespace {
// LF, the mail command and a blank: the rmail line, not its first line.
constexpr const char* k_anchor = "\nC rmail ";

}  // namespace

const char* find_account(const char* from, std::string_view account)
{
    if (account.empty())
        return *from != '\0' ? from : nullptr;
    // Most positions fail at the first byte: test it against both cases
    // before comparing the rest.
    const char lower = fold(account[0]);
    const char upper = (lower >= 'a' && lower <= 'z') ? static_cast<char>(lower - 'a' + 'A') : lower;
    for (const char* p = from; *p != '\0'; ++p) {
        if (*p != lower && *p != upper)
            continue;
        std::size_t i = 1;
        while (i < account.size() && p[i] != '\0' && fold(p[i]) == fold(account[i]))
            ++i;
        if (i == account.size())
            return p;
    }
    return nullptr;
}

bool names_account(const char* text, std::string_view account)
{
    const char* anchor = std::strstr(text, k_anchor);
    return anchor != nullptr && find_account(anchor, account) != nullptr;
}

Selected select_execute_file()
{
    char* name = current_name();
    // A reader that read the whole file has judged it already.
    if (plat::Verdict v{}; plat::take_verdict(find_record, name, v)) {
        if (!v.selected)
            return {};
        std::memcpy(work_buffer.data(), v.text, v.length + 1);
        return {true, v.facts};
    }
    plat::TextReader reader(read_buffer);
    if (const int err = reader.open(find_record, name, plat::FileRole::execute); err != 0) {
        append_bel();  // stays until the next name is copied over it
        report_error(input_path.data(), err);
        return {};
    }
    const std::size_t n = reader.read_block(work_buffer.data(), k_execute_text_max);
    work_buffer[n] = '\0';
    // Decide on what was read, but say that the rest could not be.
    if (const int err = reader.error(); err != 0)
        report_error(input_path.data(), err);
    if (!names_account(work_buffer.data(), account_arg))
        return {};
    reader.file_permissions();  // the header's mode: from the file just read
    return {true, reader.facts()};
}

}  // namespace spoolsort

// SPDX-License-Identifier: ISC
// The pieces the modules share: path joining and a pair's names.
#include "spoolsort.h"

#include <algorithm>
#include <cstring>

#include "platform/platform.h"

namespace spoolsort {

std::size_t join_dir(char* out, std::string_view dir, std::string_view name)
{
    std::size_t len = dir.size();
    std::memcpy(out, dir.data(), len);
    if (!plat::joins_as_is(dir))
        out[len++] = '/';
    std::memcpy(out + len, name.data(), name.size());
    len += name.size();
    out[len] = '\0';
    return len;
}

bool put(std::span<char> buf, std::size_t& len, std::string_view text)
{
    if (len > buf.size() || buf.size() - len <= text.size())
        return false;
    std::memcpy(buf.data() + len, text.data(), text.size());
    len += text.size();
    buf[len] = '\0';
    return true;
}

void append_bel()
{
    std::size_t len = std::strlen(input_path.data());
    static_cast<void>(put(input_path, len, "\a"));  // room kept by k_input_arg_max
}

namespace {
// `name` with the letter after its last dot (the execute file's x, of a
// name the search found) made `letter`, into `out`.
void with_extension(PairNames::Name& out, const char* name, char letter)
{
    out = {};
    std::memcpy(out.data(), name, std::min(std::strlen(name), k_name_max));
    char* dot = std::strrchr(out.data(), '.');
    char* at = dot != nullptr ? dot + 1 : out.data() + std::strlen(out.data());
    if (at < out.data() + k_name_max) {
        at[0] = letter;
        at[1] = '\0';
    }
}
}  // namespace

void compose_pair_names(const char* found, PairNames& names)
{
    names.found = {};
    std::memcpy(names.found.data(), found, std::min(std::strlen(found), k_name_max));
    with_extension(names.execute, found, 'X');
    with_extension(names.data, found, 'd');
    PairNames::Name header{};
    with_extension(header, found, 'h');
    // The argument limits keep room for these.
    join_dir(names.execute_target.data(), output_arg, names.execute.data());
    join_dir(names.data_target.data(), output_arg, names.data.data());
    join_dir(names.header.data(), output_arg, header.data());
}

void report_spool_error(const char* name, int err)
{
    put_err({input_path.data(), name_part});
    report_error(name, err);
}

}  // namespace spoolsort

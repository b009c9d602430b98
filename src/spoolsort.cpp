// SPDX-License-Identifier: ISC
// The pieces the modules share: path joining and the name rewrites.
#include "spoolsort.h"

#include <cstdint>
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

char* extension_letter(char* name)
{
    char* dot = std::strrchr(name, '.');
    return dot != nullptr ? dot + 1 : name + std::strlen(name);
}

char* last_letter(char* name) { return name + std::strlen(name) - 1; }

}  // namespace spoolsort

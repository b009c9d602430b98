// SPDX-License-Identifier: ISC
// spoolsort.exe's entry: Windows hands over the arguments as UTF-16; the
// backend turns them into the UTF-8 bytes the logic works on.
#include "spoolsort.h"

namespace plat {
char** utf8_arguments(int argc, wchar_t** wargv);  // windows.cpp
}

int wmain(int argc, wchar_t** wargv)
{
    char** argv = plat::utf8_arguments(argc, wargv);
    if (argv == nullptr)
        return spoolsort::k_exit_usage;
    return spoolsort::run(argc, argv);
}

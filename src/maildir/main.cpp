// SPDX-License-Identifier: ISC
#include "maildir/maildir.h"

int main(int argc, char** argv)
{
    // argc counts the program name too: exactly two paths, or nothing is opened.
    if (argc != 3) {
        dplat::write_stderr("usage: spoolsort-maildir output-path maildir\n");
        return maildir::k_exit_usage;
    }
    return maildir::deliver(argv[1], argv[2]);
}

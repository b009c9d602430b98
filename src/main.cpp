// SPDX-License-Identifier: ISC
// spoolsort: sorts one account's mail out of a UUCP mail spool.
#include "spoolsort.h"

int main(int argc, char** argv) { return spoolsort::run(argc, argv); }

// SPDX-License-Identifier: ISC
// How long spoolsort and spoolsort-maildir wait for another run's lock on
// a directory, and the line that says so: both take the same locks.
#pragma once

#include <string_view>

namespace lock_wait {

// A run sorts 100,000 messages in a few seconds, so a lock held longer is
// held by something that is not going to let go.
inline constexpr int k_max_ms = 60'000;
// Written behind the path whose lock another run holds.
inline constexpr std::string_view k_waiting = ": waiting up to 60 seconds for another run on this spool\n";

}  // namespace lock_wait

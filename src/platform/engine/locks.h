// SPDX-License-Identifier: ISC
// The run's directory locks, shared by every platform: the spool's and the
// output directory's, taken in one order (by the directories' identities)
// so that two runs with swapped directories never wait on each other, and
// one lock when both are one directory. The locks themselves are the
// backend's (platform/backend.h). Not part of the seam.
#pragma once

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "platform/backend.h"

namespace plat {

class LockSet {
public:
    LockSet() = default;
    LockSet(const LockSet&) = delete;
    LockSet& operator=(const LockSet&) = delete;
    ~LockSet() { release(); }

    /// Gives every lock up.
    void release()
    {
        for (std::size_t i = 0; i < m_count; ++i)
            sys::release_dir_lock(m_locks[i].lock, m_locks[i].owned ? sys::Held::yes : sys::Held::no);
        m_count = 0;
    }

    /// Adds the lock `lock` of the directory `id`, reported as `path` while
    /// it is busy; false, with nothing added, when the set has that
    /// directory already. Before take() only.
    bool add(const sys::DirId& id, sys::DirLock lock, const char* path)
    {
        for (std::size_t i = 0; i < m_count; ++i) {
            if (m_locks[i].id == id)
                return false;
        }
        std::size_t at = m_count++;
        m_locks[at] = {id, lock, path, false};
        for (; at > 0 && m_locks[at].id < m_locks[at - 1].id; --at)
            std::swap(m_locks[at], m_locks[at - 1]);
        return true;
    }

    /// Takes every lock not yet held, in order, waiting up to `max_ms` for
    /// the first one not yet held and not at all for those after it: 0 when
    /// all are held; EAGAIN, with `busy` the path of the one still held by
    /// another process; or the errno of a failed lock.
    int take(int max_ms, const char*& busy)
    {
        bool waited = false;
        for (std::size_t i = 0; i < m_count; ++i) {
            Held& h = m_locks[i];
            if (h.owned)
                continue;
            const int err = sys::take_dir_lock(h.lock, waited ? 0 : max_ms);
            waited = true;
            if (err != 0) {
                busy = h.path;
                return err;
            }
            h.owned = true;
        }
        return 0;
    }

private:
    struct Held {
        sys::DirId id;
        sys::DirLock lock;
        const char* path;
        bool owned;
    };
    // The spool's and the output directory's.
    std::array<Held, 2> m_locks{};
    std::size_t m_count = 0;
};

}  // namespace plat

// SPDX-License-Identifier: ISC
// The snapshot of a searched directory, shared by every platform: the names
// the logic can compose (8.3, extension x or d), sorted once, and the
// case-insensitive lookup the spool's letter case needs. Portable C++ only.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace plat {

// Names the logic can compose and look up: an 8.3 base, '.', one letter.
constexpr std::size_t k_entry_name = 11;  // ten bytes and a NUL

struct Entry {
    std::array<char, k_entry_name> name;  // NUL-padded: compares as strcmp would
    bool regular;                         // a regular file when the search saw it
    bool candidate;                       // what the search hands out: an execute file
    bool gone;                            // moved away by this run
    bool twin;                            // a candidate another equals but for letter case
};

// The names of a spool: execute files (extension x or X) alone, or with
// their data files (d or D) too.
enum class Names { execute, pair };
// The 8.3 form with the one-letter extension `names` allows.
bool is_spool_name(std::string_view name, Names names);

// What the listing says of a name's file.
enum class Listed {
    regular,  // a regular file
    hidden,   // a regular file the search does not hand out (Windows' hidden and system files)
    other,    // a directory, a link, a device: never a candidate
};

// The names of one directory, in byte order once sort() has run. The
// storage is malloc'd and grown by doubling: running out of memory is a
// false to report, never an exception. Nothing is allocated after sort().
class Snapshot {
public:
    Snapshot() = default;
    ~Snapshot();
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

    /// Makes room for `count` names at once; false when there is no memory.
    [[nodiscard]] bool reserve(std::size_t count);
    /// Keeps `name`, a spool name (is_spool_name with Names::pair, which the
    /// backend tests first: it may spare a call for the type); an
    /// execute-file name listed as Listed::regular becomes a candidate.
    /// False when there is no memory.
    [[nodiscard]] bool add(std::string_view name, Listed listed);
    /// Sorts the names and marks the twins among the candidates (all of
    /// them, when no room for the marking can be had).
    void sort();
    /// The next candidate in byte order, nullptr after the last.
    const Entry* next();
    /// The candidate next() handed out last, and its place among the
    /// candidates (0 for the first).
    [[nodiscard]] const Entry* current() const { return m_current; }
    [[nodiscard]] std::size_t current_ordinal() const { return m_handed - 1; }
    /// The names in byte order, for the readers that read ahead.
    [[nodiscard]] const Entry* entries() const { return m_entries; }
    [[nodiscard]] std::size_t size() const { return m_count; }
    [[nodiscard]] std::size_t candidates() const { return m_candidates; }
    /// The entry to open or move for `wanted` (see TextReader::open).
    Entry* lookup(const char* wanted) { return search(wanted, Moved::skipped, m_current, m_current); }
    /// The entry lookup would give for `wanted` had this run moved nothing
    /// and handed nothing out: it reads only what sort() left unchanged,
    /// so a reader thread may call it while the run moves names. `near`,
    /// an entry whose name is close to it (the execute file of a data
    /// file), makes it faster, the result the same.
    [[nodiscard]] const Entry* lookup_listed(const char* wanted, const Entry* near) const
    {
        return search(wanted, Moved::listed, nullptr, near);
    }
    /// The entry of exactly the name `name`, unless moved away.
    Entry* exact(const char* name);

private:
    // Whether names this run moved away are found.
    enum class Moved { skipped, listed };
    // `near`: an entry close to the name looked up, or nullptr; the names
    // looked up are mostly the current name's neighbours (its data file,
    // its twins in the other letter case).
    Entry* find(const Entry& key, Moved moved, const Entry* near) const;
    Entry* search(const char* wanted, Moved moved, Entry* current, const Entry* near) const;

    Entry* m_entries = nullptr;
    std::size_t m_count = 0;
    std::size_t m_capacity = 0;
    std::size_t m_next = 0;
    std::size_t m_handed = 0;
    std::size_t m_candidates = 0;
    Entry* m_current = nullptr;
};

}  // namespace plat

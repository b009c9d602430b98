// SPDX-License-Identifier: ISC
// The directory snapshot and its case-insensitive lookup, shared by every
// platform. Portable C++ only: no system header.
#include "platform/engine/snapshot.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace plat {

namespace {

// Names are NUL-padded: equal up to the first NUL is equal.
bool fold_equal(const Entry& a, const Entry& b) { return plat::fold_equal(a.name.data(), b.name.data()); }

// The first `n` (at most 8) bytes at `p` as a big-endian number: such
// numbers compare as their bytes do, unsigned, as strcmp compares them.
std::uint64_t big_endian(const char* p, std::size_t n)
{
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    if constexpr (std::endian::native == std::endian::little)
        w = __builtin_bswap64(w);
    return w;
}

// Byte order of two NUL-padded names, compared a word at a time, since the
// snapshot's sort and lookups spend their time here.
bool name_less(const Entry& a, const Entry& b)
{
    const std::uint64_t ha = big_endian(a.name.data(), 8), hb = big_endian(b.name.data(), 8);
    if (ha != hb)
        return ha < hb;
    return big_endian(a.name.data() + 8, k_entry_name - 8) < big_endian(b.name.data() + 8, k_entry_name - 8);
}

// The bytes an 8.3 name may hold: not a control byte, blank, dot or one of
// the characters the DOS file system reserved.
constexpr std::array<bool, 256> k_name_byte = [] {
    std::array<bool, 256> ok{};
    for (int c = 0x21; c < 0x100; ++c)
        ok[static_cast<std::size_t>(c)] = c != 0x7f;
    for (const char c : std::string_view("\"*+,/:;<=>?[\\]|."))
        ok[static_cast<unsigned char>(c)] = false;
    return ok;
}();

}  // namespace

bool is_spool_name(std::string_view name, Names names)
{
    if (name.size() < 3 || name.size() > 10)
        return false;
    const std::size_t base = name.size() - 2;
    const char ext = fold(name[base + 1]);
    if (name[base] != '.' || (ext != 'x' && !(names == Names::pair && ext == 'd')))
        return false;
    for (std::size_t i = 0; i < base; ++i) {
        if (!k_name_byte[static_cast<unsigned char>(name[i])])
            return false;
    }
    return true;
}

Snapshot::~Snapshot() { std::free(m_entries); }

bool Snapshot::reserve(std::size_t count)
{
    if (count <= m_capacity)
        return true;
    void* grown = std::realloc(m_entries, count * sizeof(Entry));
    if (grown == nullptr)
        return false;
    m_entries = static_cast<Entry*>(grown);
    m_capacity = count;
    return true;
}

bool Snapshot::add(std::string_view name, Listed listed)
{
    if (m_count == m_capacity && !reserve(m_capacity == 0 ? 1024 : m_capacity * 2))
        return false;
    Entry e{};
    std::memcpy(e.name.data(), name.data(), name.size());
    e.regular = listed != Listed::other;
    e.candidate = listed == Listed::regular && fold(name.back()) == 'x';
    m_candidates += e.candidate ? 1 : 0;
    std::memcpy(m_entries + m_count++, &e, sizeof e);
    return true;
}

void Snapshot::sort()
{
    std::sort(m_entries, m_entries + m_count, name_less);
    if (m_candidates < 2)
        return;
    // Twins in another letter case lie apart in byte order: the candidates
    // are put in the order of their folded names to find them.
    auto* order = static_cast<std::size_t*>(std::malloc(m_candidates * sizeof(std::size_t)));
    std::size_t n = 0;
    for (std::size_t i = 0; i < m_count; ++i) {
        if (m_entries[i].candidate) {
            if (order != nullptr)
                order[n++] = i;
            else
                m_entries[i].twin = true;
        }
    }
    if (order == nullptr)
        return;
    const auto folded_less = [this](std::size_t a, std::size_t b) {
        for (std::size_t i = 0; i < k_entry_name; ++i) {
            const char x = fold(m_entries[a].name[i]), y = fold(m_entries[b].name[i]);
            if (x != y)
                return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
        }
        return false;
    };
    std::sort(order, order + n, folded_less);
    for (std::size_t i = 1; i < n; ++i) {
        if (fold_equal(m_entries[order[i - 1]], m_entries[order[i]]))
            m_entries[order[i - 1]].twin = m_entries[order[i]].twin = true;
    }
    std::free(order);
}

const Entry* Snapshot::next()
{
    while (m_next < m_count) {
        Entry& e = m_entries[m_next++];
        if (e.candidate) {
            m_current = &e;
            ++m_handed;
            return &e;
        }
    }
    return nullptr;
}

// The entry of exactly `key`'s name, unless moved away by this run (or,
// with Moved::listed, even then).
Entry* Snapshot::find(const Entry& key, Moved moved, const Entry* near) const
{
    Entry* const end = m_entries + m_count;
    Entry* first = m_entries;
    Entry* last = end;
    if (near != nullptr) {
        // A few entries either side of `near` (a base name's four letter
        // cases of x and d fit) hold the key's place when the entries that
        // bound them bracket it: searched there, with the same result.
        constexpr std::ptrdiff_t k_window = 4;
        const std::ptrdiff_t at = near - m_entries;
        Entry* const lo = m_entries + std::max<std::ptrdiff_t>(0, at - k_window);
        Entry* const hi = m_entries + std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(m_count), at + k_window + 1);
        if ((lo == m_entries || name_less(lo[-1], key)) && !name_less(hi[-1], key)) {
            first = lo;
            last = hi;
        }
    }
    Entry* const it = std::lower_bound(first, last, key, name_less);
    return it != end && (moved == Moved::listed || !it->gone) && it->name == key.name ? it : nullptr;
}

namespace {
// The entry holding `name`, as the snapshot compares names; false when no
// kept name can be that long.
bool key_of(const char* name, Entry& key)
{
    const std::size_t len = std::strlen(name);
    if (len >= k_entry_name)
        return false;
    key = Entry{};
    std::memcpy(key.name.data(), name, len);
    return true;
}
}  // namespace

Entry* Snapshot::exact(const char* name)
{
    Entry key{};
    return key_of(name, key) ? find(key, Moved::skipped, m_current) : nullptr;
}

// The snapshot's entry for `wanted`; names moved away do not count. The
// execute file just handed out is itself under any letter case: the file
// selected is the file moved. Among the other names equal to `wanted` but
// for ASCII case a regular file wins over one that is not (a directory or
// link planted beside a data file), the exact name over its case variants.
// The variants are tried in byte order (each letter, first to last, upper
// case before lower); an 8.3 name has at most ten letters. Other names
// were never kept: nothing can look them up.
Entry* Snapshot::search(const char* wanted, Moved moved, Entry* current, const Entry* near) const
{
    Entry key{};
    if (!key_of(wanted, key))
        return nullptr;
    const std::size_t len = std::strlen(wanted);
    if (current != nullptr && !current->gone && fold_equal(*current, key))
        return current;
    Entry* const named = find(key, moved, near);
    if (named != nullptr && named->regular)
        return named;
    Entry* first = nullptr;
    std::array<std::size_t, k_entry_name> letters{};
    std::size_t n_letters = 0;
    for (std::size_t i = 0; i < len; ++i) {
        const char c = key.name[i];
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
            letters[n_letters++] = i;
    }
    Entry variant = key;
    for (std::uint32_t bits = 0; bits < (1U << n_letters); ++bits) {
        for (std::size_t i = 0; i < n_letters; ++i) {
            const bool lower = ((bits >> (n_letters - 1 - i)) & 1U) != 0;
            char& c = variant.name[letters[i]];
            c = static_cast<char>(lower ? (c | 0x20) : (c & ~0x20));
        }
        if (variant.name == key.name)
            continue;
        Entry* e = find(variant, moved, near);
        if (e != nullptr && e->regular)
            return e;
        if (first == nullptr)
            first = e;
    }
    return named != nullptr ? named : first;
}

}  // namespace plat

#pragma once

#include <QString>
#include <QStringView>

#include <cstddef>
#include <cstring>
#include <vector>

// Whether two texts hold the same characters, compared in place: the store's names and indexed
// values are short, and QString's equality is a library call that cost more than the look-ups
// it served. The same literal is usually the same storage.
inline bool sameText(QStringView a, QStringView b) {
    return a.size() == b.size() &&
           (a.isEmpty() || a.data() == b.data() ||
            std::memcmp(a.data(), b.data(), std::size_t(a.size()) * sizeof(QChar)) == 0);
}

// Positions by name for the lookups every attribute access makes: a short hash of the name's
// characters into a small open table. QHash hashes each key with SipHash, which made these
// lookups the largest cost of handling a presence datagram.
class NameIndex {
public:
    void insert(const QString &name, int position);
    // -1 when the name is not there.
    int find(QStringView name) const {
        if (m_slots.empty()) return -1;
        const std::size_t mask = m_slots.size() - 1;
        const std::size_t hash = hashOf(name);
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const Slot &slot = m_slots[i];
            if (slot.position < 0) return -1;
            if (slot.hash == hash && sameText(slot.name, name)) return slot.position;
        }
    }

private:
    struct Slot {
        QString name;
        std::size_t hash = 0;
        int position = -1;
    };
    // The length and three characters, not every one: a model's names are few and differ
    // there (a clash costs one more comparison), and a lookup hashed each name in full.
    static std::size_t hashOf(QStringView name) {
        const std::size_t n = std::size_t(name.size());
        if (n == 0) return 0;
        const char16_t *c = name.utf16();
        std::size_t h = n * 0x9E3779B97F4A7C15ull;
        h ^= c[0] * 0xC2B2AE3D27D4EB4Full;
        h ^= c[n / 2] * 0x165667B19E3779F9ull;
        h ^= c[n - 1] * 0x27D4EB2F165667C5ull;
        return h ^ (h >> 29);
    }
    std::vector<Slot> m_slots; // a power of two, at most half full
    int m_count = 0;
};

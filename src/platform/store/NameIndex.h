#pragma once

#include <QString>
#include <QStringView>

#include <cstddef>
#include <cstring>
#include <vector>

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
            // Compared here rather than through QString's out-of-line equality: names are short.
            if (slot.hash == hash && slot.name.size() == name.size() &&
                (name.isEmpty() || std::memcmp(slot.name.constData(), name.data(),
                                               std::size_t(name.size()) * sizeof(QChar)) == 0))
                return slot.position;
        }
    }

private:
    struct Slot {
        QString name;
        std::size_t hash = 0;
        int position = -1;
    };
    static std::size_t hashOf(QStringView name) {
        std::size_t h = 14695981039346656037ull;
        for (const QChar c : name) h = (h ^ c.unicode()) * 1099511628211ull;
        return h ^ (h >> 29);
    }
    std::vector<Slot> m_slots; // a power of two, at most half full
    int m_count = 0;
};

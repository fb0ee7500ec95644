/*
 * Adds or replaces a name's position in an open table, growing and rehashing it first so it stays
 * at most half full.
 */
#include "platform/store/NameIndex.h"

#include <algorithm>
#include <utility>

void NameIndex::insert(const QString &name, int position) {
    // An empty table grows to 16 slots; with 8 entries the ninth gives 18 > 16 and doubles it to
    // 32.
    if (std::size_t(m_count + 1) * 2 > m_slots.size()) {
        const std::size_t grown = std::max<std::size_t>(16, m_slots.size() * 2);
        std::vector<Slot> old = std::exchange(m_slots, std::vector<Slot>(grown));
        m_count = 0;
        for (Slot &slot : old)
            if (slot.position >= 0) insert(slot.name, slot.position);
    }
    const std::size_t mask = m_slots.size() - 1;
    const std::size_t hash = hashOf(name);
    std::size_t i = hash & mask;
    while (m_slots[i].position >= 0 && m_slots[i].name != name) i = (i + 1) & mask;
    if (m_slots[i].position < 0) ++m_count;
    m_slots[i] = {name, hash, position};
}

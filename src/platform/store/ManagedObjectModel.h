#pragma once

#include "platform/store/EntityDescription.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <cstring>
#include <memory>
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

// The entities of a store: their tables, attributes, relationships, the schema version and the
// indexes the queries rely on. Built once and then only read.
class ManagedObjectModel {
public:
    // Everything an entity has, its own and inherited (root first), with positions by name:
    // objects keep their values and links in arrays in this order.
    struct Layout {
        const EntityDescription *entity = nullptr;
        QList<AttributeDescription> attributes;
        QList<RelationshipDescription> relationships;
        QHash<QString, int> attributeIndex;
        QHash<QString, int> relationshipIndex;
        // The same positions for the objects' own lookups.
        NameIndex attributeFinder;
        NameIndex relationshipFinder;
    };

    explicit ManagedObjectModel(int schemaVersion = 1) : m_version(schemaVersion) {}

    void addEntity(const EntityDescription &entity);
    // Extra statements run when the schema is created (indexes); each must be idempotent
    // ("CREATE INDEX IF NOT EXISTS ...").
    void addSchemaStatement(const QString &sql) { m_extraSql.append(sql); }

    int schemaVersion() const { return m_version; }
    const EntityDescription *entity(const QString &name) const;
    QList<const EntityDescription *> entities() const;
    const EntityDescription &root(const EntityDescription &entity) const;
    // True when `entity` is `base` or descends from it.
    bool isKindOf(const QString &entity, const QString &base) const;
    // The same for descriptions of this model: no name is looked up.
    static bool isKindOf(const EntityDescription *entity, const EntityDescription *base) {
        for (; entity; entity = entity->parentEntity)
            if (entity == base) return true;
        return false;
    }
    // `entity` and every entity below it.
    QStringList kindsOf(const QString &entity) const;
    // Own and inherited, root first.
    QList<AttributeDescription> allAttributes(const QString &entity) const;
    QList<RelationshipDescription> allRelationships(const QString &entity) const;
    const AttributeDescription *attribute(const QString &entity, const QString &name) const;
    const RelationshipDescription *relationship(const QString &entity, const QString &name) const;
    QStringList tables() const;
    const EntityDescription &rootForTable(const QString &table) const;
    QStringList schemaStatements() const;
    const Layout *layout(const QString &entity) const {
        const int i = m_entityFinder.find(entity);
        return i < 0 ? nullptr : m_ownedLayouts[std::size_t(i)].get();
    }

private:
    int m_version;
    // Entities and layouts are never removed, so pointers to them stay valid.
    std::vector<std::unique_ptr<EntityDescription>> m_entities;
    std::vector<std::unique_ptr<Layout>> m_ownedLayouts;
    QHash<QString, const EntityDescription *> m_byName;
    QHash<QString, const Layout *> m_layouts;
    NameIndex m_entityFinder; // name -> position in m_entities and m_ownedLayouts
    QStringList m_extraSql;
};

/*
 * Holds a store's entity descriptions and, for each one, a layout of its attributes and
 * relationships with their positions by name. addEntity copies the description. For a child it
 * starts the layout from a copy of the parent's, so inherited members come first, then appends the
 * child's own; parents must therefore be added before their children. An entity and its layout sit
 * at the same position in two vectors, found through one name index, and inheritance questions
 * walk the parentEntity chain set here.
 */
#include "platform/store/ManagedObjectModel.h"

#include <QtGlobal>

#include <atomic>

void ManagedObjectModel::addEntity(const EntityDescription &entity) {
    Q_ASSERT(!this->entity(entity.name));
    auto owned = std::make_unique<EntityDescription>(entity);
    auto layout = std::make_unique<Layout>();
    if (!entity.parent.isEmpty()) {
        const EntityDescription *parent = this->entity(entity.parent);
        Q_ASSERT_X(parent, "ManagedObjectModel", "parent entities must be added first");
        // A child keeps its rows in its parent's table, so every entity of a hierarchy shares the
        // root's table.
        owned->table = parent->table;
        owned->parentEntity = parent;
        *layout = *this->layout(parent->name);
    }
    // Set after the copy, which carried the parent's entity pointer.
    layout->entity = owned.get();
    static std::atomic<std::uint32_t> serials{0};
    // Pre-increment on a process-wide counter, so the first layout gets 1 and no two layouts in
    // any model share a serial.
    layout->serial = ++serials;
    for (const AttributeDescription &a : entity.attributes) {
        // Positions continue after the inherited ones: with three inherited attributes, the first
        // own one gets 3.
        layout->attributeIndex.insert(a.name, int(layout->attributes.size()));
        layout->attributes.append(a);
    }
    for (const RelationshipDescription &r : entity.relationships) {
        layout->relationshipIndex.insert(r.name, int(layout->relationships.size()));
        layout->relationships.append(r);
    }
    // Objects mark changed columns in a 64-bit mask.
    Q_ASSERT(layout->attributes.size() + layout->relationships.size() <= 64);
    // The position is taken before both pushes, which keeps an entity and its layout at the same
    // index.
    m_entityIndex.insert(entity.name, int(m_entities.size()));
    m_entities.push_back(std::move(owned));
    m_ownedLayouts.push_back(std::move(layout));
}

const EntityDescription *ManagedObjectModel::entity(const QString &name) const {
    const int i = m_entityIndex.find(name);
    return i < 0 ? nullptr : m_entities[std::size_t(i)].get();
}

QList<const EntityDescription *> ManagedObjectModel::entities() const {
    QList<const EntityDescription *> out;
    for (const auto &e : m_entities) out.append(e.get());
    return out;
}

const EntityDescription &ManagedObjectModel::root(const EntityDescription &entity) const {
    // By the parents' descriptions: asked on every stored change, no name is looked up.
    const EntityDescription *e = &entity;
    while (e->parentEntity) e = e->parentEntity;
    return *e;
}

bool ManagedObjectModel::isKindOf(const QString &entity, const QString &base) const {
    const EntityDescription *b = this->entity(base);
    // An unknown entity name yields null, which the pointer walk reports as false.
    return b && isKindOf(this->entity(entity), b);
}

QStringList ManagedObjectModel::kindsOf(const QString &entity) const {
    QStringList out;
    for (const auto &e : m_entities)
        if (isKindOf(e->name, entity)) out.append(e->name);
    return out;
}

QList<AttributeDescription> ManagedObjectModel::allAttributes(const QString &entity) const {
    const Layout *l = layout(entity);
    return l ? l->attributes : QList<AttributeDescription>();
}

QList<RelationshipDescription> ManagedObjectModel::allRelationships(const QString &entity) const {
    const Layout *l = layout(entity);
    return l ? l->relationships : QList<RelationshipDescription>();
}

const AttributeDescription *ManagedObjectModel::attribute(const QString &entity, const QString &name) const {
    const Layout *l = layout(entity);
    const int i = l ? l->attributeIndex.find(name) : -1;
    return i < 0 ? nullptr : &l->attributes.at(i);
}

const RelationshipDescription *ManagedObjectModel::relationship(const QString &entity,
                                                                const QString &name) const {
    const Layout *l = layout(entity);
    const int i = l ? l->relationshipIndex.find(name) : -1;
    return i < 0 ? nullptr : &l->relationships.at(i);
}

QStringList ManagedObjectModel::tables() const {
    QStringList out;
    for (const auto &e : m_entities)
        if (e->parent.isEmpty()) out.append(e->table);
    return out;
}

const EntityDescription &ManagedObjectModel::rootForTable(const QString &table) const {
    for (const auto &e : m_entities)
        if (e->parent.isEmpty() && e->table == table) return *e;
    // Callers must pass a table from tables(); any other name reaches no return.
    Q_UNREACHABLE();
}

QStringList ManagedObjectModel::schemaStatements() const { return m_extraSql; }

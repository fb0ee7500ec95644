#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "platform/store/ManagedObjectModel.h"

class ManagedObjectContext;
template <class T> class ObjectHold;

// A name of the model as its classes ask for it (an attribute's, a relationship's), with its
// position in the layout it was last found in: a presence datagram reads and sets a user's
// attributes a few dozen times, and finding each name again was a large part of its cost. One
// word holds the layout's serial and the position, so a key may be used from any thread. Only
// for names with static storage (string literals): notices name them with these characters,
// without a copy.
class LayoutKey {
public:
    template <std::size_t N> constexpr LayoutKey(const char16_t (&name)[N]) : m_name(name, N - 1) {}
    QString name() const {
        return QString::fromRawData(reinterpret_cast<const QChar *>(m_name.data()), m_name.size());
    }

protected:
    // -1 when `names` has no such name.
    int indexIn(const NameIndex &names, std::uint32_t serial) const {
        const quint64 cached = m_cached.load(std::memory_order_relaxed);
        if (cached >> 32 == serial) return int(std::int32_t(std::uint32_t(cached)));
        const int index = names.find(m_name);
        m_cached.store(quint64(serial) << 32 | std::uint32_t(index), std::memory_order_relaxed);
        return index;
    }

private:
    QStringView m_name;
    mutable std::atomic<quint64> m_cached{0};
};

class AttributeKey : public LayoutKey {
public:
    using LayoutKey::LayoutKey;
    // -1 when the layout has no such attribute.
    int indexIn(const ManagedObjectModel::Layout *layout) const {
        return layout ? LayoutKey::indexIn(layout->attributeIndex, layout->serial) : -1;
    }
};

class RelationshipKey : public LayoutKey {
public:
    using LayoutKey::LayoutKey;
    // -1 when the layout has no such relationship.
    int indexIn(const ManagedObjectModel::Layout *layout) const {
        return layout ? LayoutKey::indexIn(layout->relationshipIndex, layout->serial) : -1;
    }
};

// An object's attribute values by position in its layout. Only positions that were ever given a
// value take room: a user heard on the network has 9 of its 25 values, and a full array of
// variants was more than half of the memory each new user cost (every fresh page a fault on the
// main thread). One block holds a byte per position (its slot, or none) and then the slots, in
// the order they were made. Layouts of more than 254 attributes keep every position.
class AttributeValues {
public:
    AttributeValues() = default;
    explicit AttributeValues(qsizetype count);
    ~AttributeValues();
    AttributeValues(AttributeValues &&other) noexcept { swap(other); }
    AttributeValues &operator=(AttributeValues &&other) noexcept {
        AttributeValues gone(std::move(other));
        swap(gone);
        return *this;
    }
    AttributeValues(const AttributeValues &) = delete;
    AttributeValues &operator=(const AttributeValues &) = delete;

    qsizetype size() const { return m_count; }
    // Null for a position that never had a value.
    const QVariant *find(qsizetype i) const {
        Q_ASSERT(i >= 0 && i < m_count);
        if (!m_block) return nullptr;
        if (m_dense) return slotArray() + i;
        const quint8 slot = quint8(m_block[i]);
        return slot == kNoSlot ? nullptr : slotArray() + slot;
    }
    // An empty variant for a position that never had a value.
    const QVariant &at(qsizetype i) const {
        const QVariant *v = find(i);
        return v ? *v : emptyValue();
    }
    // The position's slot, made (empty) when it has none yet. Any reference from at() or from
    // an earlier call may be left dangling by it.
    QVariant &operator[](qsizetype i) {
        Q_ASSERT(i >= 0 && i < m_count);
        if (m_block) {
            if (m_dense) return slotArray()[i];
            if (const quint8 slot = quint8(m_block[i]); slot != kNoSlot) return slotArray()[slot];
        }
        return *new (newSlot(i)) QVariant();
    }
    // Room for this many values in all, so that filling an object grows its block once.
    void reserve(qsizetype room);
    // Sets the position's value from `args`, made in place when the position has no slot yet:
    // filling a fresh object then costs no empty variant and no move.
    template <class... Args> void emplace(qsizetype i, Args &&...args) {
        Q_ASSERT(i >= 0 && i < m_count);
        if (const QVariant *v = find(i))
            *const_cast<QVariant *>(v) = QVariant(std::forward<Args>(args)...);
        else
            new (newSlot(i)) QVariant(std::forward<Args>(args)...);
    }

private:
    static constexpr quint8 kNoSlot = 0xFF;
    static const QVariant &emptyValue() {
        static const QVariant empty;
        return empty;
    }
    QVariant *slotArray() const { return reinterpret_cast<QVariant *>(m_block + m_slotsAt); }
    // Room for the position's slot, its value not made yet.
    void *newSlot(qsizetype i);
    void grow(qsizetype room);
    void swap(AttributeValues &other) noexcept {
        std::swap(m_block, other.m_block);
        std::swap(m_count, other.m_count);
        std::swap(m_slotsAt, other.m_slotsAt);
        std::swap(m_used, other.m_used);
        std::swap(m_capacity, other.m_capacity);
        std::swap(m_dense, other.m_dense);
    }

    char *m_block = nullptr;
    qint32 m_count = 0;    // positions
    quint16 m_slotsAt = 0; // bytes before the first slot
    quint16 m_used = 0;    // slots made
    quint16 m_capacity = 0;
    bool m_dense = false;
};

// What an object keeps of a deferred attribute whose value stays in the store: its size.
struct DeferredValue {
    qint64 size = 0;
};
Q_DECLARE_METATYPE(DeferredValue)

// One row of the store. Made only by a ManagedObjectContext (insert or fetch), which owns it
// for the rest of its own life: one object per row, so transient state kept on it survives every
// fetch. A deleted object stays valid (isDeleted() is true, its relationships are empty) until
// the context is destroyed, or, for a releasable entity, until nothing holds it any more.
//
// Every stored change emits attributeChanged(key, oldValue), standing in for key-value
// observation; for relationships the old value is the former QObject* (to-one) or empty.
class ManagedObject : public QObject {
    Q_OBJECT
public:
    ~ManagedObject() override;

    ManagedObjectContext *managedObjectContext() const { return m_context; }
    const EntityDescription &entity() const { return *m_entity; }
    QString entityName() const;
    bool isKindOf(const QString &entityName) const;

    // Row id in its table; allocated at insertion, so it is stable before the first save.
    qint64 rowId() const { return m_rowId; }
    bool isInserted() const { return m_state == State::Inserted; } // not saved yet
    bool isDeleted() const { return m_deleted; }
    bool isUpdated() const { return m_updated; } // stored row differs, save pending
    bool hasChanges() const { return isInserted() || isDeleted() || isUpdated(); }
    // Whether an ObjectHold keeps the object in memory.
    bool isHeld() const { return m_holds > 0; }

    // Stored attributes by name. Setting the current value again is no change and emits nothing.
    // A deferred attribute is read from the store on every call and not kept; `readOk` (when
    // given) is false when that read failed, so a caller can tell a missing value from a store
    // that could not be read.
    QVariant value(const QString &key) const;
    QVariant value(const QString &key, bool *readOk) const;
    // The size in bytes of a data value, without reading a deferred one from the store.
    qint64 dataSize(const QString &key) const;
    // Whether the value is in memory (false for a deferred value left in the store).
    bool holdsValue(const QString &key) const;
    void setValue(const QString &key, const QVariant &value);
    void setValue(const AttributeKey &key, const QVariant &value);
    // Sets without a change notice; the value is still saved.
    void setPrimitiveValue(const QString &key, const QVariant &value);
    void setPrimitiveValue(const AttributeKey &key, const QVariant &value);

    // Relationships by name; the inverse side is kept in step in memory.
    ManagedObject *toOne(const QString &key) const;
    ManagedObject *toOne(const RelationshipKey &key) const;
    void setToOne(const QString &key, ManagedObject *target);
    void setToOne(const RelationshipKey &key, ManagedObject *target);
    // Only for sides held in memory; sides read by query return an empty list.
    QList<ManagedObject *> toMany(const QString &key) const;
    void addToMany(const QString &key, ManagedObject *target);
    void removeToMany(const QString &key, ManagedObject *target);

signals:
    void attributeChanged(const QString &key, const QVariant &oldValue);

protected:
    ManagedObject() = default;

    // Called once after insertion into a context, and after the object was read from the store
    // (all resident rows are in memory by then). Changes made while waking from a fetch do not
    // mark the object changed, just as they would not in the store's own bookkeeping; inserts
    // made then (such as the group "General") do count.
    virtual void awakeFromInsert() {}
    virtual void awakeFromFetch() {}

    // As value(key) converted, read in place when the value is in memory with its own type:
    // a presence datagram reads a user's attributes a few dozen times.
    QString stringValue(const QString &key) const;
    bool boolValue(const QString &key) const;
    qint64 integerValue(const QString &key) const;
    QDateTime dateValue(const QString &key) const;
    QString stringValue(const AttributeKey &key) const { return stringAt(key.indexIn(m_layout)); }
    bool boolValue(const AttributeKey &key) const { return boolAt(key.indexIn(m_layout)); }
    qint64 integerValue(const AttributeKey &key) const { return integerAt(key.indexIn(m_layout)); }
    QDateTime dateValue(const AttributeKey &key) const { return dateAt(key.indexIn(m_layout)); }
    // Only while the object is filled before its insertion completes (see
    // ManagedObjectContext::insertObject): the value, already of the attribute's type and not
    // empty, goes in as it is.
    template <class T> void fillValue(const AttributeKey &key, T &&value) {
        Q_ASSERT(m_filling);
        if (const int i = key.indexIn(m_layout); i >= 0 && m_filling)
            m_values.emplace(i, std::forward<T>(value));
    }
    // Room for this many values before an object is filled: it takes no more memory than they need.
    void reserveValues(qsizetype count) { m_values.reserve(count); }
    QByteArray dataValue(const QString &key) const { return value(key).toByteArray(); }
    QUrl urlValue(const QString &key) const { return value(key).toUrl(); }

    template <class T> QList<T *> toManyAs(const QString &key) const {
        QList<T *> out;
        for (ManagedObject *o : toMany(key))
            if (T *t = dynamic_cast<T *>(o)) out.append(t);
        return out;
    }
    // For transient members that observers watch (the icon, progress counters).
    void notifyTransientChange(const QString &key, const QVariant &oldValue) {
        emit attributeChanged(key, oldValue);
    }

private:
    friend class ManagedObjectContext;
    template <class T> friend class ObjectHold;
    enum class State { Inserted, Saved };
    struct Link {
        ManagedObject *one = nullptr;
        QList<ManagedObject *> many;
    };

    int attributeIndex(const QString &key) const;
    // By position in the layout (-1: no such attribute).
    QVariant valueAt(int index, bool *readOk) const;
    QString stringAt(int index) const;
    bool boolAt(int index) const;
    qint64 integerAt(int index) const;
    QDateTime dateAt(int index) const;
    void setValueAt(int index, const QString &key, const QVariant &value);
    void setPrimitiveValueAt(int index, const QString &key, const QVariant &value);
    int relationshipIndex(const QString &key) const;
    const RelationshipDescription *relationshipAt(int index) const;
    void setToOneAt(int index, const QString &key, ManagedObject *target);
    // Raw changes without tracking or notices, used while loading and by the inverse upkeep.
    // `mayHoldIt` false: the caller knows a to-many does not hold the target yet.
    void linkPrimitive(const QString &key, ManagedObject *target, bool mayHoldIt = true);
    void linkPrimitiveAt(int index, ManagedObject *target, bool mayHoldIt = true);
    void unlinkPrimitive(const QString &key, ManagedObject *target);
    bool holds(const QString &key, const ManagedObject *target) const;
    // `column`: attribute index, or attribute count + relationship index for a to-one.
    void markUpdated(int column);
    void markJoinDirty();
    void addHold() { ++m_holds; }
    void dropHold();
    static bool isDeferred(const QVariant &v) { return v.metaType() == QMetaType::fromType<DeferredValue>(); }

    ManagedObjectContext *m_context = nullptr;
    const EntityDescription *m_entity = nullptr;
    const ManagedObjectModel::Layout *m_layout = nullptr;
    qint64 m_rowId = 0;
    int m_holds = 0;
    // Where the context keeps its ownership of the object, so it can give it up at once.
    std::size_t m_slot = 0;
    State m_state = State::Inserted;
    bool m_deleted = false;
    bool m_updated = false;
    bool m_joinDirty = false; // join rows owned by this object need rewriting
    // Being filled before its insertion is complete (see ManagedObjectContext::insertObject):
    // values are written as they are, without bookkeeping or notices.
    bool m_filling = false;
    // Columns changed since the last save: an update writes only these, so a stored value this
    // layer could not read is never overwritten by accident.
    quint64 m_dirtyColumns = 0;
    // Compact on purpose: histories can put a million of these in memory.
    AttributeValues m_values; // by attribute index of the layout
    QList<Link> m_links;      // by relationship index of the layout
};

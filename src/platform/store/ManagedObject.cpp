/*
 * Implements the stored state of a store row: a compact position-indexed value array, typed reads
 * of attributes, writes that track changes, and relationships that keep their inverse side in
 * step. Reads resolve a key to a layout position and look the slot up in AttributeValues, taking
 * the value in place when it already holds its own type. Writes normalize the value to the
 * attribute's type, compare it as the store would, then mark the column updated, tell the context
 * and emit attributeChanged, in that order. Relationship setters check the target, then rewrite
 * both sides with the primitive link helpers, which neither track nor notify, and emit only once
 * both sides agree.
 */
#include "platform/store/ManagedObject.h"

#include "platform/store/ManagedObjectContext.h"

#include <QtDebug>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

namespace {

// The value of a variant that holds a T, in place; null for any other. The type's description
// is compared by address first, without the library calls of metaType() and its comparison:
// every read of an attribute asks this. A description met at another address (a type
// registered twice) still compares equal through the full comparison.
template <class T> const T *held(const QVariant &v) {
    // An empty variant has no type interface, so it never holds a T.
    const QtPrivate::QMetaTypeInterface *type = v.data_ptr().typeInterface();
    if (!type) return nullptr;
    if (type == QMetaType::fromType<T>().iface() || v.metaType() == QMetaType::fromType<T>())
        return static_cast<const T *>(v.constData());
    return nullptr;
}

// Converts any input to the attribute's stored type; an invalid or null input becomes the empty
// variant. For example, the text "42" given to an Integer attribute is stored as qint64 42, and a
// string already held as QString is kept without a converted copy.
QVariant normalized(AttributeType type, const QVariant &v) {
    if (!v.isValid() || v.isNull()) return {};
    switch (type) {
    case AttributeType::String:
        return held<QString>(v) ? v : QVariant(v.toString());
    case AttributeType::Boolean:
        return v.toBool();
    case AttributeType::Integer:
        return v.toLongLong();
    case AttributeType::Date: {
        // Kept in UTC so that saving and comparing never needs the time zone.
        const QDateTime d = v.toDateTime();
        // A date that does not convert, or is invalid, is stored as no value, so it equals an
        // empty attribute.
        return d.isValid() ? QVariant(d.timeSpec() == Qt::UTC ? d : d.toUTC()) : QVariant();
    }
    case AttributeType::Data:
        return v.toByteArray();
    case AttributeType::Url:
        return v.typeId() == QMetaType::QUrl ? v : QVariant(QUrl(v.toString()));
    }
    // Reached only for a value outside the enum.
    return {};
}

// Equality as the store sees it: an empty string is no value, an empty boolean is NO, dates
// compare as instants.
bool sameValue(AttributeType type, const QVariant &a, const QVariant &b) {
    switch (type) {
    case AttributeType::String:
        // Held as text or empty (the usual case): compared in place, without converting copies.
        if (const QString *x = held<QString>(a), *y = held<QString>(b);
            (x || !a.isValid()) && (y || !b.isValid()))
            return x && y ? *x == *y : (!x || x->isEmpty()) && (!y || y->isEmpty());
        // Any other held type is compared as text, so a number 5 and the string "5" are equal.
        return a.toString() == b.toString();
    case AttributeType::Boolean:
        // An empty value converts to false, so empty and false are the same value.
        return a.toBool() == b.toBool();
    case AttributeType::Integer:
        // Validity is compared too, so empty differs from 0.
        return a.isValid() == b.isValid() && a.toLongLong() == b.toLongLong();
    case AttributeType::Date:
        if (const QDateTime *x = held<QDateTime>(a), *y = held<QDateTime>(b);
            (x || !a.isValid()) && (y || !b.isValid()))
            return x && y ? *x == *y : (!x || !x->isValid()) && (!y || !y->isValid());
        return a.toDateTime() == b.toDateTime();
    case AttributeType::Data:
        // An empty value differs from an empty byte array, because validity is compared first.
        return a.isValid() == b.isValid() && a.toByteArray() == b.toByteArray();
    case AttributeType::Url:
        // An empty value converts to an empty URL, so the two are equal.
        return a.toUrl() == b.toUrl();
    }
    return false;
}

} // namespace

// Fewer than 255 positions use the sparse form: only the position table's size is computed here,
// and no block is allocated until the first slot is made. With an alignment of 8, for example, 25
// positions round up to a 32-byte table.
AttributeValues::AttributeValues(qsizetype count) : m_count(qint32(count)) {
    if (count < kNoSlot) {
        // The position bytes, rounded up so that the slots behind them are aligned.
        m_slotsAt = quint16((count + alignof(QVariant) - 1) & ~qsizetype(alignof(QVariant) - 1));
        return;
    }
    // Dense form: there is no position table (m_slotsAt stays 0), so position i is slot i, and
    // every slot is made empty at once.
    Q_ASSERT(count <= std::numeric_limits<quint16>::max());
    m_dense = true;
    m_block = static_cast<char *>(::operator new(sizeof(QVariant) * std::size_t(count)));
    std::uninitialized_value_construct_n(slotArray(), count);
    m_used = m_capacity = quint16(count);
}

// Only the slots made so far hold live variants; a sparse object that never had a value owns no
// block.
AttributeValues::~AttributeValues() {
    if (!m_block) return;
    std::destroy_n(slotArray(), m_used);
    ::operator delete(m_block);
}

// Capacity runs 12, 18, 27 and so on, and grow() caps it at the position count, so 25 positions
// take blocks of 12, 18 and then 25 slots.
void *AttributeValues::newSlot(qsizetype i) {
    // A dozen at first (a user heard on the network has 9 values), then small steps: every
    // slot is 32 bytes.
    if (m_used == m_capacity) grow(m_capacity ? m_capacity + std::max(4, m_capacity / 2) : 12);
    const quint16 slot = m_used++;
    // The slot number fits a byte because sparse layouts have fewer than 255 positions, and 0xFF
    // stays free to mean none.
    m_block[i] = char(slot);
    return slotArray() + slot;
}

// A dense block already has a slot for every position; room beyond the position count is cut down
// in grow().
void AttributeValues::reserve(qsizetype room) {
    if (!m_dense && room > m_capacity) grow(room);
}

// Slots are copied in the order they were made, so slot numbers stored in the position table stay
// valid in the new block. A first block gets every position marked as having no slot.
void AttributeValues::grow(qsizetype room) {
    const quint16 grown = quint16(std::min<qsizetype>(m_count, room));
    auto *block = static_cast<char *>(::operator new(m_slotsAt + sizeof(QVariant) * grown));
    if (m_block) {
        // Moved as bytes: the variant is relocatable, its value does not know where it lives.
        static_assert(QTypeInfo<QVariant>::isRelocatable);
        std::memcpy(block, m_block, m_slotsAt + sizeof(QVariant) * m_used);
        ::operator delete(m_block);
    } else {
        std::memset(block, kNoSlot, m_slotsAt);
    }
    m_block = block;
    m_capacity = grown;
}

// The values and links are released by their own members.
ManagedObject::~ManagedObject() = default;

QString ManagedObject::entityName() const { return m_entity ? m_entity->name : QString(); }

// False for an object outside any context, since the kind is resolved through the context's model.
bool ManagedObject::isKindOf(const QString &entityName) const {
    if (!m_context || !m_entity) return false;
    // Most asks name the object's own entity: no lookup then.
    if (sameText(m_entity->name, entityName)) return true;
    // A name the model does not know reaches the model's kind check as its lookup result.
    return ManagedObjectModel::isKindOf(m_entity, m_context->model().entity(entityName));
}

// -1 for an object with no layout yet, and for an unknown name.
int ManagedObject::attributeIndex(const QString &key) const {
    return m_layout ? m_layout->attributeIndex.find(key) : -1;
}

int ManagedObject::relationshipIndex(const QString &key) const {
    return m_layout ? m_layout->relationshipIndex.find(key) : -1;
}

// The index must come from this object's own layout; only negative values are rejected.
const RelationshipDescription *ManagedObject::relationshipAt(int index) const {
    return index < 0 ? nullptr : &m_layout->relationships.at(index);
}

QVariant ManagedObject::value(const QString &key) const { return value(key, nullptr); }

QVariant ManagedObject::value(const QString &key, bool *readOk) const {
    return valueAt(attributeIndex(key), readOk);
}

// readOk is set true first, so it is false only when a deferred read fails, or when a deferred
// value is met without a context.
QVariant ManagedObject::valueAt(int i, bool *readOk) const {
    if (readOk) *readOk = true;
    if (i < 0) return {};
    const QVariant &v = m_values.at(i);
    if (isDeferred(v)) {
        if (!m_context) {
            if (readOk) *readOk = false;
            return {};
        }
        return m_context->readDeferred(this, i, readOk);
    }
    // An empty Boolean reads as false, matching how the store column defaults to 0.
    if (!v.isValid() && m_layout->attributes.at(i).type == AttributeType::Boolean) return false;
    return v;
}

QString ManagedObject::stringValue(const QString &key) const { return stringAt(attributeIndex(key)); }
bool ManagedObject::boolValue(const QString &key) const { return boolAt(attributeIndex(key)); }
qint64 ManagedObject::integerValue(const QString &key) const { return integerAt(attributeIndex(key)); }
QDateTime ManagedObject::dateValue(const QString &key) const { return dateAt(attributeIndex(key)); }

// An empty position of a non-Boolean attribute gives an empty string without any conversion; every
// other case, including deferred values, goes through valueAt().
QString ManagedObject::stringAt(int i) const {
    if (i < 0) return {};
    const QVariant *v = m_values.find(i);
    if (const QString *text = v ? held<QString>(*v) : nullptr) return *text;
    // An empty boolean reads as false, and so as "false".
    if ((!v || !v->isValid()) && m_layout->attributes.at(i).type != AttributeType::Boolean) return {};
    // An empty Boolean gets here and reads as "false".
    return valueAt(i, nullptr).toString();
}

// An empty or missing value is false; a value of another type, such as a deferred one, is
// converted through valueAt().
bool ManagedObject::boolAt(int i) const {
    if (i < 0) return false;
    const QVariant *v = m_values.find(i);
    if (!v || !v->isValid()) return false;
    if (const bool *flag = held<bool>(*v)) return *flag;
    return valueAt(i, nullptr).toBool();
}

// An empty value reads as 0, so a caller cannot tell it from a stored 0.
qint64 ManagedObject::integerAt(int i) const {
    if (i < 0) return 0;
    const QVariant *v = m_values.find(i);
    if (!v || !v->isValid()) return 0;
    if (const qint64 *n = held<qint64>(*v)) return *n;
    return valueAt(i, nullptr).toLongLong();
}

// An empty value reads as an invalid date.
QDateTime ManagedObject::dateAt(int i) const {
    if (i < 0) return {};
    const QVariant *v = m_values.find(i);
    if (!v || !v->isValid()) return {};
    if (const QDateTime *date = held<QDateTime>(*v)) return *date;
    return valueAt(i, nullptr).toDateTime();
}

// A deferred value reports the size noted when the row was loaded; any other is converted to
// bytes, giving 0 for an empty value or an unknown key.
qint64 ManagedObject::dataSize(const QString &key) const {
    const int i = attributeIndex(key);
    if (i < 0) return 0;
    const QVariant &v = m_values.at(i);
    if (isDeferred(v)) return v.value<DeferredValue>().size;
    return v.toByteArray().size();
}

// False for an unknown key as well as for a deferred value.
bool ManagedObject::holdsValue(const QString &key) const {
    const int i = attributeIndex(key);
    return i >= 0 && !isDeferred(m_values.at(i));
}

void ManagedObject::setValue(const QString &key, const QVariant &newValue) {
    setValueAt(attributeIndex(key), key, newValue);
}

void ManagedObject::setValue(const AttributeKey &key, const QVariant &newValue) {
    setValueAt(key.indexIn(m_layout), key.name(), newValue);
}

// An unknown key warns; a deleted object ignores writes silently.
void ManagedObject::setValueAt(int i, const QString &key, const QVariant &newValue) {
    if (i < 0) {
        qWarning("ManagedObject: %s has no attribute %s", qPrintable(entityName()), qPrintable(key));
        return;
    }
    if (m_deleted) return;
    const AttributeType type = m_layout->attributes.at(i).type;
    if (m_filling) {
        // Nothing holds the object yet: no old value to tell, no index to update (the object
        // is indexed with its values once it is registered).
        m_values[i] = normalized(type, newValue);
        return;
    }
    // The old value is copied before the slot is written, because m_values[i] may grow the block
    // and leave `current` dangling.
    QVariant v = normalized(type, newValue);
    // A value left in the store is not read back to compare it or to announce it as the old one.
    const QVariant &current = m_values.at(i);
    const bool deferred = isDeferred(current);
    // A deferred value is never read back, so any write to it counts as a change and announces an
    // empty old value.
    if (!deferred && sameValue(type, current, v)) return;
    // What value() reads for it, without finding the attribute again.
    const QVariant old = deferred                                               ? QVariant()
                         : !current.isValid() && type == AttributeType::Boolean ? QVariant(false)
                                                                                : current;
    m_values[i] = std::move(v);
    // The context hears of the change before observers do.
    markUpdated(i);
    if (m_context) m_context->noteValueChanged(this, key, old);
    emit attributeChanged(key, old);
}

void ManagedObject::setPrimitiveValue(const QString &key, const QVariant &newValue) {
    setPrimitiveValueAt(attributeIndex(key), key, newValue);
}

void ManagedObject::setPrimitiveValue(const AttributeKey &key, const QVariant &newValue) {
    setPrimitiveValueAt(key.indexIn(m_layout), key.name(), newValue);
}

// Unlike setValueAt(), an unknown key is ignored without a warning and no signal is emitted; the
// old value is copied only when a context will be told of it.
void ManagedObject::setPrimitiveValueAt(int i, const QString &key, const QVariant &newValue) {
    if (i < 0 || m_deleted) return;
    const AttributeType type = m_layout->attributes.at(i).type;
    if (m_filling) {
        m_values[i] = normalized(type, newValue);
        return;
    }
    QVariant v = normalized(type, newValue);
    const bool deferred = isDeferred(m_values.at(i));
    if (!deferred && sameValue(type, m_values.at(i), v)) return;
    const QVariant old = m_context && !deferred ? m_values.at(i) : QVariant();
    m_values[i] = std::move(v);
    markUpdated(i);
    if (m_context) m_context->noteValueChanged(this, key, old);
}

// Null for an unknown key, and for a to-many relationship, whose `one` is never set.
ManagedObject *ManagedObject::toOne(const QString &key) const {
    const int i = relationshipIndex(key);
    return i < 0 ? nullptr : m_links.at(i).one;
}

ManagedObject *ManagedObject::toOne(const RelationshipKey &key) const {
    const int i = key.indexIn(m_layout);
    return i < 0 ? nullptr : m_links.at(i).one;
}

// A side read by query is never appended to, so it always returns an empty list.
QList<ManagedObject *> ManagedObject::toMany(const QString &key) const {
    const int i = relationshipIndex(key);
    return i < 0 ? QList<ManagedObject *>() : m_links.at(i).many;
}

// Checks both fields, so it serves to-one and to-many sides alike.
bool ManagedObject::holds(const QString &key, const ManagedObject *target) const {
    const int i = relationshipIndex(key);
    if (i < 0) return false;
    const Link &link = m_links.at(i);
    return link.one == target || link.many.contains(const_cast<ManagedObject *>(target));
}

void ManagedObject::setToOne(const QString &key, ManagedObject *target) {
    setToOneAt(relationshipIndex(key), key, target);
}

void ManagedObject::setToOne(const RelationshipKey &key, ManagedObject *target) {
    setToOneAt(key.indexIn(m_layout), key.name(), target);
}

// Order matters: the old target drops its inverse, the new target's one-to-one partner is cleared,
// and then the new target's inverse is linked. Only after that are this side's link and the
// notices written, so observers see both sides consistent.
void ManagedObject::setToOneAt(int index, const QString &key, ManagedObject *target) {
    // Each side's relationship found once: a user put into its group took six look-ups by name.
    const RelationshipDescription *rel = relationshipAt(index);
    if (!rel || rel->toMany) {
        qWarning("ManagedObject: %s has no to-one relationship %s", qPrintable(entityName()),
                 qPrintable(key));
        return;
    }
    if (m_deleted) return;
    if (target &&
        (target->m_context != m_context || target->m_deleted || !target->isKindOf(rel->destination))) {
        qWarning("ManagedObject: %s.%s cannot refer to this object", qPrintable(entityName()),
                 qPrintable(key));
        return;
    }
    ManagedObject *old = m_links.at(index).one;
    if (old == target) return;
    if (old && !rel->inverse.isEmpty()) old->unlinkPrimitive(rel->inverse, this);
    if (target && !rel->inverse.isEmpty()) {
        const int inverseIndex = target->relationshipIndex(rel->inverse);
        const RelationshipDescription *inverse = target->relationshipAt(inverseIndex);
        // A one-to-one partner of the target loses it first.
        if (inverse && !inverse->toMany) {
            // For example, when A points at B while C already points at B, C is cleared first,
            // which also unlinks C from B's inverse.
            if (ManagedObject *previous = target->m_links.at(inverseIndex).one)
                previous->setToOne(key, nullptr);
        }
        // This object's to-one was not the target, so the target's list cannot hold it yet:
        // no search through a group of thousands for every user put into it.
        target->linkPrimitiveAt(inverseIndex, this, false);
    }
    m_links[index].one = target;
    // To-one columns follow the attributes: with 25 attributes, relationship 2 marks bit 27.
    markUpdated(int(m_layout->attributes.size()) + index);
    emit attributeChanged(key, QVariant::fromValue<QObject *>(old));
    if (!rel->inverse.isEmpty()) {
        if (old) emit old->attributeChanged(rel->inverse, {});
        if (target) emit target->attributeChanged(rel->inverse, {});
    }
}

// Unlike setToOne(), a target from another context, deleted or of the wrong kind is rejected
// without a warning.
void ManagedObject::addToMany(const QString &key, ManagedObject *target) {
    const RelationshipDescription *rel = relationshipAt(relationshipIndex(key));
    if (!rel || !rel->toMany) {
        qWarning("ManagedObject: %s has no to-many relationship %s", qPrintable(entityName()),
                 qPrintable(key));
        return;
    }
    if (!target || m_deleted) return;
    if (target->m_context != m_context || target->m_deleted || !target->isKindOf(rel->destination)) return;
    const RelationshipDescription *inverse =
        rel->inverse.isEmpty() ? nullptr : target->relationshipAt(target->relationshipIndex(rel->inverse));
    // The target's setToOne() updates both sides and emits both notices.
    if (inverse && !inverse->toMany) {
        // One-to-many: the link is the target's to-one.
        target->setToOne(rel->inverse, this);
        return;
    }
    // A side not held in memory is checked through the inverse, which must be in memory; with no
    // inverse, such a side always counts as absent.
    const bool present = rel->inMemory ? holds(key, target) : (inverse && target->holds(inverse->name, this));
    if (present) return;
    linkPrimitive(key, target);
    if (inverse) target->linkPrimitive(inverse->name, this);
    (rel->joinOwner ? this : target)->markJoinDirty();
    emit attributeChanged(key, {});
    if (inverse) emit target->attributeChanged(inverse->name, {});
}

// Only a to-one inverse that points at this object is cleared.
void ManagedObject::removeToMany(const QString &key, ManagedObject *target) {
    const RelationshipDescription *rel = relationshipAt(relationshipIndex(key));
    if (!rel || !rel->toMany || !target) return;
    const RelationshipDescription *inverse =
        rel->inverse.isEmpty() ? nullptr : target->relationshipAt(target->relationshipIndex(rel->inverse));
    if (inverse && !inverse->toMany) {
        if (target->toOne(rel->inverse) == this) target->setToOne(rel->inverse, nullptr);
        return;
    }
    const bool present = rel->inMemory ? holds(key, target) : (inverse && target->holds(inverse->name, this));
    if (!present) return;
    unlinkPrimitive(key, target);
    if (inverse) target->unlinkPrimitive(inverse->name, this);
    (rel->joinOwner ? this : target)->markJoinDirty();
    emit attributeChanged(key, {});
    if (inverse) emit target->attributeChanged(inverse->name, {});
}

void ManagedObject::linkPrimitive(const QString &key, ManagedObject *target, bool mayHoldIt) {
    linkPrimitiveAt(relationshipIndex(key), target, mayHoldIt);
}

// A to-one is overwritten; a to-many is appended only when held in memory, and mayHoldIt false
// skips the duplicate scan.
void ManagedObject::linkPrimitiveAt(int i, ManagedObject *target, bool mayHoldIt) {
    const RelationshipDescription *rel = relationshipAt(i);
    if (!rel) return;
    Link &link = m_links[i];
    if (!rel->toMany) {
        link.one = target;
    } else if (rel->inMemory && !(mayHoldIt && link.many.contains(target))) {
        link.many.append(target);
    }
}

// Clears the to-one only when it points at the target, and removes every copy of the target from
// the list.
void ManagedObject::unlinkPrimitive(const QString &key, ManagedObject *target) {
    const int i = relationshipIndex(key);
    if (i < 0) return;
    Link &link = m_links[i];
    if (link.one == target) link.one = nullptr;
    link.many.removeAll(target);
}

// The context is told first; the column bit is recorded only if m_updated is true after that.
void ManagedObject::markUpdated(int column) {
    if (!m_context) return;
    m_context->noteUpdated(this);
    if (m_updated) m_dirtyColumns |= quint64(1) << column;
}

void ManagedObject::markJoinDirty() {
    if (m_context) m_context->noteJoinDirty(this);
}

// Only the drop to exactly zero tells the context.
void ManagedObject::dropHold() {
    if (--m_holds == 0 && m_context) m_context->noteUnheld(this);
}

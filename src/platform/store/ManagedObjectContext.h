#pragma once

#include "platform/store/FetchRequest.h"
#include "platform/store/ManagedObjectModel.h"
#include "platform/store/NameIndex.h"
#include "platform/store/StoreError.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVarLengthArray>

#include <memory>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
class ManagedObject;

// The object layer over one SQLite store: an identity map (one object per row for the run),
// inserted/changed/deleted bookkeeping, fetches that see unsaved changes, and a save that
// writes everything in one transaction.
//
// Store settings: WAL journal, synchronous=FULL (a message must survive a power cut once the
// save returned; NORMAL could lose the last commits), foreign_keys=ON, schema version in
// PRAGMA user_version.
//
// A context that is not open (or failed to open) works in memory only: fetches find what was
// inserted, save() reports StoreError::NotOpen and keeps the changes.
class ManagedObjectContext : public QObject {
    Q_OBJECT
public:
    explicit ManagedObjectContext(const ManagedObjectModel &model, QObject *parent = nullptr);
    ~ManagedObjectContext() override;

    // Opens (creating when missing) the store at `path` and loads the resident rows. On failure
    // the context stays closed and `error` holds the SQLite result code.
    bool open(const QString &path, StoreError *error = nullptr);
    bool openInMemory(StoreError *error = nullptr);
    // A store in memory made from a copy of `image()` of another context: its rows as they were
    // saved there, without building the schema again.
    bool openImage(const QByteArray &image, StoreError *error = nullptr);
    // The saved contents of the store as one block (empty when not open); unsaved changes are
    // not in it.
    QByteArray image() const;
    // The open store and the statements prepared on it, given up by one context for another to
    // open on (takeConnection(), openConnection()); closed when dropped.
    struct Connection {
        Connection() = default;
        ~Connection();
        Connection(const Connection &) = delete;
        Connection &operator=(const Connection &) = delete;
        sqlite3 *db = nullptr;
        QString path;
        QHash<QString, sqlite3_stmt *> statements;
    };
    // Gives up the open store without closing it: a harness that opens the same store for
    // every run then skips reading its schema and preparing its statements again. Unsaved
    // changes are not in it; this context is closed afterwards (its objects stay valid, nothing
    // more is saved). Null when not open.
    std::unique_ptr<Connection> takeConnection();
    // Opens on a store another context gave up, loading its resident rows as open() does. On
    // failure the store is closed.
    bool openConnection(std::unique_ptr<Connection> connection, StoreError *error = nullptr);
    bool isOpen() const { return m_db != nullptr; }
    QString path() const { return m_path; }
    // Closes the store; objects stay valid but nothing more is saved.
    void close();

    // PRAGMA integrity_check: true when SQLite answers "ok"; otherwise its lines are in `problems`.
    bool integrityCheck(QStringList *problems = nullptr, StoreError *error = nullptr);
    // The raw handle, for maintenance beyond this layer (migration, tests). May be null.
    sqlite3 *database() const { return m_db; }

    const ManagedObjectModel &model() const { return m_model; }

    // A new object of the entity; awakeFromInsert() has run when it returns.
    ManagedObject *insertObject(const QString &entityName);
    template <class T> T *insert() {
        return static_cast<T *>(insertObject(QString::fromLatin1(T::EntityName)));
    }
    // As insertObject, with `fill` run on the object before anything can see it: the attribute
    // values it sets are the object's when the value indexes, awakeFromInsert() and the
    // objectInserted observers first meet it, and make no change notice of their own (nobody
    // could hear one yet). A row made whole at once costs one insert notice instead of one
    // notice per value. Only attributes: relationships are set after the insertion.
    ManagedObject *insertObject(const QString &entityName, const std::function<void(ManagedObject *)> &fill);
    void deleteObject(ManagedObject *object);
    // An object deleted before any save was never written and nothing here refers to it any
    // more: the caller takes it, to free it once nothing else holds it (else it stays in memory
    // as long as the context). Null for any other object.
    std::unique_ptr<ManagedObject> takeDiscarded(ManagedObject *object);

    QList<ManagedObject *> executeFetch(const FetchRequest &request, StoreError *error = nullptr);
    qint64 count(const FetchRequest &request, StoreError *error = nullptr);
    // SQLite's plan for the store part of a fetch (or its count), one line per step: lets tests
    // and benchmarks check that a read runs on an index. Empty for resident entities.
    QStringList queryPlan(const FetchRequest &request, bool countOnly = false);
    // Every live object of the entity (and its sub-entities) matching `predicate`, in row
    // order. Meant for resident entities, which are all in memory; for any other it reads every
    // stored row, so histories are read with a FetchRequest carrying SQL (see LogQuery).
    template <class T> QList<T *> fetch(std::function<bool(const T *)> predicate = {}) {
        FetchRequest request;
        request.entityName = QString::fromLatin1(T::EntityName);
        if (predicate)
            request.predicate = [predicate](const ManagedObject *o) {
                return predicate(dynamic_cast<const T *>(o));
            };
        QList<T *> out;
        for (ManagedObject *o : executeFetch(request))
            if (T *t = dynamic_cast<T *>(o)) out.append(t);
        return out;
    }
    // Live objects of a resident entity (and its sub-entities) whose string attribute `key`
    // equals `value`, in row order. Answered from an index the context keeps up to date from
    // the first such ask on, so the cost does not grow with the table; null-valued and empty
    // strings are one value.
    QList<ManagedObject *> objectsWithValue(const QString &entityName, const QString &key, const QString &value);
    // The first of objectsWithValue() (lowest row), or null: what a look-up by a unique key
    // needs, without building the list.
    ManagedObject *firstWithValue(const QString &entityName, const QString &key, const QString &value);
    template <class T> QList<T *> withValue(const QString &key, const QString &value) {
        QList<T *> out;
        for (ManagedObject *o : objectsWithValue(QString::fromLatin1(T::EntityName), key, value))
            if (T *t = dynamic_cast<T *>(o)) out.append(t);
        return out;
    }
    // The object of a stored row, loading it when needed; null when there is no such row.
    ManagedObject *objectWithRowId(const QString &entityName, qint64 rowId);
    // Whether a live object of the entity (or one below it) has `value` for its integer
    // attribute `key`, unsaved changes included, as a fetch would answer. Stored rows are asked
    // through the column's index, and nothing is loaded: a duplicate check for every received
    // message must not cost a fetch. In a pass of the main queue the read stays open for the
    // save that follows it in the pass.
    bool hasObjectWithInteger(const QString &entityName, const QString &key, qint64 value);

    // Saved objects of releasable entities leave memory at the next turn of the event loop once
    // nothing holds them (see EntityDescription::releasable and ObjectHold); a later fetch reads
    // them again. Off by default. Nothing is released while a nested event loop runs (a dialog
    // shown from a call that may still hold a plain pointer).
    void setReleasesUnheldObjects(bool on);
    bool releasesUnheldObjects() const { return m_releasesUnheld; }
    // How many objects the context keeps in memory, deleted ones not yet released included.
    qsizetype objectsInMemory() const { return qsizetype(m_objects.size()); }

    // How many deferred values were read from the store since it opened: opening and fetching
    // read none, only asking an object for such a value does.
    qint64 deferredReads() const { return m_deferredReads; }

    bool hasChanges() const;
    QList<ManagedObject *> insertedObjects() const { return m_inserted; }
    QList<ManagedObject *> updatedObjects() const;
    QList<ManagedObject *> deletedObjects() const { return m_deleted; }

    // Writes every pending change in one transaction. On failure nothing is written, the
    // changes stay pending (a later save retries them) and `error` says why.
    bool save(StoreError *error = nullptr);

signals:
    // A save with changes is about to write them (diagnostics and fault tests stop here).
    void willSave();
    void objectInserted(ManagedObject *object);
    void objectDeleted(ManagedObject *object);
    void didSave();

private:
    friend class ManagedObject;

    // Most indexed values belong to one object (user ids): the first is held in place, so
    // indexing a new row allocates no list of its own.
    using IndexedObjects = QVarLengthArray<ManagedObject *, 1>;

    bool openAt(const QString &path, StoreError *error, const QByteArray *image = nullptr);
    bool createOrCheckSchema(StoreError *error);
    // A join table as this version makes it: `definition` has %1 for the table's name.
    struct JoinShape {
        QString table;
        QString definition;
        QString index;
        bool sorted = false;
    };
    static QString joinTableDefinition(const RelationshipDescription &r, const QString &ownerTable,
                                       const QString &targetTable);
    // Brings a store of an earlier schema version up to this one, in one transaction.
    bool migrate(const QList<JoinShape> &joins, const QStringList &statements, StoreError *error);
    bool checkImageVersion(StoreError *error);
    // The end of every open: the resident rows read; on failure nothing read stays.
    bool loadOpened(StoreError *error);
    bool loadResident(StoreError *error);
    void awakeLoaded(const QList<ManagedObject *> &loaded);
    // The columns a row is read with: every one, a deferred attribute as its size.
    QString selectList(const QString &table);
    QVariant readDeferred(const ManagedObject *object, int attribute, bool *ok);
    // After a save: saved values of deferred attributes leave memory.
    void releaseDeferred(ManagedObject *object);
    ManagedObject *materialize(const QString &table, sqlite3_stmt *row, QList<ManagedObject *> *loaded);
    ManagedObject *loadRow(const QString &table, qint64 rowId, QList<ManagedObject *> *loaded);
    void loadJoinsOf(ManagedObject *owner);
    ManagedObject *resolve(const QString &entityName, qint64 rowId, QList<ManagedObject *> *loaded);
    ManagedObject *create(const EntityDescription &entity);
    void registerObject(ManagedObject *object);
    // The entries of the entity's table in the maps by table, found once for a run of inserts
    // of one entity: each insertion asked all three by the table's name. Forgotten whenever a
    // map may gain, lose or move a table's entry (see forgetTableMaps()).
    struct TableMaps {
        const EntityDescription *entity = nullptr;
        qint64 *lastRowId = nullptr;
        QHash<qint64, ManagedObject *> *identity = nullptr;
        QList<ManagedObject *> *resident = nullptr; // null for a table not resident
    };
    TableMaps &tableMaps(const EntityDescription &entity);
    void forgetTableMaps() { m_tableMaps = {}; }
    // Ownership of an object leaves m_objects (and the identity map), for the caller to free.
    std::unique_ptr<ManagedObject> unown(ManagedObject *object);
    void noteUnheld(ManagedObject *object);
    void noteReleaseCandidate(ManagedObject *object);
    bool mayRelease(const ManagedObject *object) const;
    void releaseUnheld();
    void forgetAllObjects();
    void noteUpdated(ManagedObject *object);
    void noteJoinDirty(ManagedObject *object);
    // Keeps the value indexes in step with a changed attribute.
    void noteValueChanged(ManagedObject *object, const QString &key, const QVariant &oldValue);
    void indexObject(ManagedObject *object, bool add);
    // The value index's list for the value (built at the first ask for the key), or null.
    const IndexedObjects *valueIndexEntry(const EntityDescription &entity, const QString &key,
                                          const QString &value);
    bool tracking() const { return m_trackingSuppressed == 0; }
    // One attempt of save(): every pending change in one transaction, rolled back on failure.
    bool writePending(StoreError *error);
    bool rowExists(const ManagedObject *object);
    // After a failed attempt: objects whose rows another writer removed are deleted here too, and
    // new objects whose ids it took get others. True when anything changed, so a retry may pass.
    bool settleRowsChangedElsewhere();
    bool writeObject(ManagedObject *object, bool insert, StoreError *error);
    bool writeJoins(ManagedObject *object, StoreError *error);
    bool updateObject(ManagedObject *object, StoreError *error);
    bool sortKeyChanged(const ManagedObject *object);
    bool execute(const QString &sql, StoreError *error);
    // A statement of the cache held where it is used, so the statements of every save are not
    // looked up by their text each time; valid for the connection it was prepared on.
    struct CachedStatement {
        sqlite3_stmt *stmt = nullptr;
        quint64 connection = 0;
    };
    // The statement of `slot`, reset, preparing it (through the cache) when the slot is empty
    // or from another connection. Its bindings are left: every user binds all of them.
    sqlite3_stmt *prepared(CachedStatement &slot, const QString &sql, StoreError *error);
    // A statement without results, run from the statement cache.
    bool executePrepared(const QString &sql, StoreError *error);
    bool executePrepared(CachedStatement &slot, const QString &sql, StoreError *error);
    sqlite3_stmt *prepare(const QString &sql, StoreError *error);
    // The duplicate checks of one pass of the main queue read in one transaction, which the save
    // that follows them in the pass writes in: its locks are taken once. Ended at the end of the
    // pass when no save took it.
    void readInPassTransaction();
    void endPassTransaction();
    // Prepared for one use; the caller finalizes it.
    sqlite3_stmt *prepareUncached(const QString &sql, StoreError *error, const QString &what);
    void setError(StoreError *error, int code, const QString &what) const;
    QString kindFilter(const QString &entityName) const;
    QString storeSql(const FetchRequest &request, bool countOnly, const QList<qint64> &stale) const;

    struct WritePlan;
    WritePlan &writePlan(const ManagedObjectModel::Layout &layout);
    void linkPendingReferences(ManagedObject *object, QList<ManagedObject *> *loaded);

    const ManagedObjectModel &m_model;
    sqlite3 *m_db = nullptr;
    QString m_path;
    QHash<QString, sqlite3_stmt *> m_statements;
    // Tells statements of a connection since closed or given up from those of the open one.
    quint64 m_connectionSerial = 1;
    CachedStatement m_begin, m_beginImmediate, m_commit;
    // A read transaction of this pass is open (see readInPassTransaction()).
    bool m_passTransaction = false;
    QHash<QString, QString> m_selectLists; // table -> column list of its row reads
    qint64 m_deferredReads = 0;
    // Ownership of every object ever made, deleted ones included.
    std::vector<std::unique_ptr<ManagedObject>> m_objects;
    QHash<QString, QHash<qint64, ManagedObject *>> m_identity; // table -> row id -> object
    QHash<QString, QList<ManagedObject *>> m_resident;         // table -> live objects in order
    QHash<QString, qint64> m_lastRowId;                        // table -> highest id handed out
    TableMaps m_tableMaps;
    // The layout of the entity last made an object of (see create()); the model never changes.
    const EntityDescription *m_createdEntity = nullptr;
    const ManagedObjectModel::Layout *m_createdLayout = nullptr;
    QList<ManagedObject *> m_inserted;
    QSet<ManagedObject *> m_updated;
    QList<ManagedObject *> m_updatedOrder;
    QList<ManagedObject *> m_deleted;
    int m_trackingSuppressed = 0;
    // While loading: to-one references (relationship index, row id) not linked yet.
    QHash<ManagedObject *, QList<std::pair<int, qint64>>> m_pendingReferences;
    QHash<const ManagedObjectModel::Layout *, std::shared_ptr<WritePlan>> m_writePlans;
    // Per attribute and entity: value -> live resident objects of the entity (or below it) with
    // it (see objectsWithValue). A handful of them, found by comparing names: every stored
    // change asks whether its attribute is indexed, and hashing the name each time cost more
    // than the change. Only the entity asked for is held: the groups' names are indexed, not
    // those of the thousands of users in the same table.
    struct IndexedValue {
        QString text;
        bool operator==(const IndexedValue &other) const { return sameText(text, other.text); }
        // A short hash under the process's random seed; SipHash cost more than the change.
        friend size_t qHash(const IndexedValue &value, size_t seed) noexcept {
            size_t h = 14695981039346656037ull ^ seed;
            for (const QChar c : value.text) h = (h ^ c.unicode()) * 1099511628211ull;
            return h ^ (h >> 29);
        }
    };
    struct ValueIndex {
        QString key;
        const EntityDescription *entity = nullptr;
        QHash<IndexedValue, IndexedObjects> byValue;
        // Counts every change of the entries (and of the row ids they are ordered by), so the
        // last answer of firstWithValue is given again while nothing changed: the roster asks
        // for the group "General" for every user it makes.
        quint64 changes = 0;
        QString lastValue;
        ManagedObject *lastFirst = nullptr;
        quint64 lastAnsweredAt = ~quint64(0);
    };
    // The index of the entity's attribute, built at the first ask for it.
    ValueIndex &valueIndex(const EntityDescription &entity, const QString &key);
    std::vector<ValueIndex> m_valueIndexes;
    bool m_releasesUnheld = false;
    bool m_releasePosted = false;
    QSet<ManagedObject *> m_releaseCandidates;
    mutable QHash<QString, QString> m_kindFilters; // entity -> its fetches' kind filter
    // (entity, integer attribute) -> the statement of hasObjectWithInteger().
    struct IntegerLookup {
        QString sql;
        CachedStatement statement;
    };
    QHash<std::pair<const EntityDescription *, QString>, IntegerLookup> m_integerLookups;
};

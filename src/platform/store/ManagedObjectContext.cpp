/*
 * ManagedObjectContext keeps an in-memory object graph over an SQLite store. It opens a file, an
 * in-memory database or a serialized image, creates or migrates tables from the model, and loads
 * every row of resident tables at open; rows of other tables are read on demand by id or by fetch.
 * An identity map per table keeps one object per row. Inserted, updated and deleted objects are
 * queued and written in one transaction by save(), which retries after settling rows another
 * writer removed or took. Statements are cached by SQL text and, on hot paths, in slots stamped
 * with a connection serial, so a statement of a closed or handed-over connection is never stepped;
 * value indexes over resident objects answer lookups by attribute text.
 */
#include "platform/store/ManagedObjectContext.h"

#include "platform/dispatch/Queue.h"
#include "platform/store/ManagedObject.h"
#include "platform/store/WalWriteBuffer.h"

#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QtDebug>

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// Names of the two columns every entity table starts with: the row id and the concrete entity name
// of the row, which lets several kinds share one table.
const QString Id = QStringLiteral("id");
const QString Kind = QStringLiteral("kind");

// Wraps a table or column name in double quotes so SQLite reads it as an identifier, e.g. kind
// becomes "kind".
QString quoted(const QString &name) { return QLatin1Char('"') + name + QLatin1Char('"'); }

// Declared column type for an attribute. Boolean gets NOT NULL DEFAULT 0, so an insert that leaves
// the column out stores 0, matching how unset Booleans are written and read below. Any value not
// listed falls back to BLOB.
QString sqlType(AttributeType type) {
    switch (type) {
    case AttributeType::String:
    case AttributeType::Url:
        return QStringLiteral("TEXT");
    case AttributeType::Boolean:
        return QStringLiteral("INTEGER NOT NULL DEFAULT 0");
    case AttributeType::Integer:
    case AttributeType::Date:
        return QStringLiteral("INTEGER");
    case AttributeType::Data:
        return QStringLiteral("BLOB");
    }
    return QStringLiteral("BLOB");
}

// Finalizes a statement that is not kept in the cache.
struct StatementGuard {
    sqlite3_stmt *stmt = nullptr;
    // Set only for statements from prepareUncached; cached ones belong to m_statements and are
    // finalized by close().
    bool owned = false;
    ~StatementGuard() {
        if (owned && stmt) sqlite3_finalize(stmt);
    }
};

// Binds a variant to a 1-based parameter, choosing SQLite storage by the variant's type: bool and
// integral types as 64-bit integers, dates as milliseconds since the epoch, byte arrays as blobs,
// URLs in their encoded form as text, anything else as its string. An invalid or null variant
// binds NULL. SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because each local
// QByteArray dies when the function returns. Returns SQLite's result code.
int bindValue(sqlite3_stmt *stmt, int index, const QVariant &v) {
    if (!v.isValid() || v.isNull()) return sqlite3_bind_null(stmt, index);
    switch (v.typeId()) {
    case QMetaType::Bool:
        return sqlite3_bind_int64(stmt, index, v.toBool() ? 1 : 0);
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return sqlite3_bind_int64(stmt, index, v.toLongLong());
    case QMetaType::Double:
    case QMetaType::Float:
        return sqlite3_bind_double(stmt, index, v.toDouble());
    case QMetaType::QDateTime: {
        // An invalid date stores NULL, not some number of milliseconds that would read back as a
        // real date.
        const QDateTime d = v.toDateTime();
        return d.isValid() ? sqlite3_bind_int64(stmt, index, d.toMSecsSinceEpoch())
                           : sqlite3_bind_null(stmt, index);
    }
    case QMetaType::QByteArray: {
        const QByteArray b = v.toByteArray();
        return sqlite3_bind_blob64(stmt, index, b.constData(), sqlite3_uint64(b.size()), SQLITE_TRANSIENT);
    }
    case QMetaType::QUrl: {
        const QByteArray b = v.toUrl().toString(QUrl::FullyEncoded).toUtf8();
        return sqlite3_bind_text64(stmt, index, b.constData(), sqlite3_uint64(b.size()), SQLITE_TRANSIENT,
                                   SQLITE_UTF8);
    }
    default: {
        const QByteArray b = v.toString().toUtf8();
        return sqlite3_bind_text64(stmt, index, b.constData(), sqlite3_uint64(b.size()), SQLITE_TRANSIENT,
                                   SQLITE_UTF8);
    }
    }
}

// Reads a text column as UTF-8 with the byte count SQLite reports, so a zero byte inside does not
// cut the string. sqlite3_column_text is called before sqlite3_column_bytes, so the count is that
// of the UTF-8 form. A NULL column gives an empty string.
QString columnText(sqlite3_stmt *stmt, int column) {
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, column));
    return QString::fromUtf8(text, sqlite3_column_bytes(stmt, column));
}

// A stored value as the attribute's type; a value of the wrong kind is dropped (invalid)
// rather than read as something it is not.
QVariant readValue(sqlite3_stmt *stmt, int column, AttributeType type) {
    const int storage = sqlite3_column_type(stmt, column);
    // A NULL Boolean reads as false, like a Boolean never set; every other type reads NULL as
    // invalid.
    if (storage == SQLITE_NULL) return type == AttributeType::Boolean ? QVariant(false) : QVariant();
    switch (type) {
    case AttributeType::String:
        // A number stored in a String column comes back as its text; only a blob is refused.
        if (storage == SQLITE_BLOB) return {};
        return columnText(stmt, column);
    case AttributeType::Url:
        // A URL is taken only from text, never from a number or blob.
        if (storage != SQLITE_TEXT) return {};
        return QUrl(columnText(stmt, column));
    case AttributeType::Boolean:
        if (storage == SQLITE_INTEGER || storage == SQLITE_FLOAT)
            return sqlite3_column_int64(stmt, column) != 0;
        return false;
    case AttributeType::Integer:
        if (storage == SQLITE_INTEGER) return qint64(sqlite3_column_int64(stmt, column));
        // Text that parses fully as a number is accepted, e.g. '42' gives 42 while '4x' gives an
        // invalid value.
        if (storage == SQLITE_TEXT) {
            bool ok = false;
            const qint64 n = columnText(stmt, column).toLongLong(&ok);
            return ok ? QVariant(n) : QVariant();
        }
        return {};
    case AttributeType::Date:
        // A float is cut to whole milliseconds by sqlite3_column_int64; dates are read in UTC.
        if (storage == SQLITE_INTEGER || storage == SQLITE_FLOAT)
            return QDateTime::fromMSecsSinceEpoch(sqlite3_column_int64(stmt, column), Qt::UTC);
        return {};
    case AttributeType::Data:
        // Text is accepted too and returned as its raw bytes.
        if (storage == SQLITE_BLOB || storage == SQLITE_TEXT)
            return QByteArray(static_cast<const char *>(sqlite3_column_blob(stmt, column)),
                              sqlite3_column_bytes(stmt, column));
        return {};
    }
    return {};
}

// Joins ids into a comma list for an SQL IN clause, e.g. {3, 7, 12} gives 3,7,12; numbers need no
// quoting.
QString idList(const QList<qint64> &ids) {
    QStringList parts;
    parts.reserve(ids.size());
    for (qint64 id : ids) parts.append(QString::number(id));
    return parts.join(QLatin1Char(','));
}

} // namespace

ManagedObjectContext::ManagedObjectContext(const ManagedObjectModel &model, QObject *parent)
    : QObject(parent), m_model(model) {}

ManagedObjectContext::~ManagedObjectContext() {
    close();
    // Objects may refer to each other; none looks at another while being destroyed.
    forgetAllObjects();
}

// Release candidates go before the owned objects, so the set never holds pointers to objects
// already freed.
void ManagedObjectContext::forgetAllObjects() {
    m_releaseCandidates.clear();
    m_objects.clear();
}

bool ManagedObjectContext::open(const QString &path, StoreError *error) { return openAt(path, error); }

// ":memory:" gives a private database that lives as long as the connection.
bool ManagedObjectContext::openInMemory(StoreError *error) {
    return openAt(QStringLiteral(":memory:"), error);
}

// The image is opened as an empty in-memory database and then replaced by a copy of the bytes, so
// later saves change that copy, never the caller's array.
bool ManagedObjectContext::openImage(const QByteArray &image, StoreError *error) {
    return openAt(QStringLiteral(":memory:"), error, &image);
}

// Serializes the main database into one byte array that openImage can read back. With flags 0
// SQLite allocates a new buffer, which is copied into the QByteArray and then freed. A closed
// context or a failed serialization gives an empty array.
QByteArray ManagedObjectContext::image() const {
    if (!m_db) return {};
    sqlite3_int64 size = 0;
    unsigned char *bytes = sqlite3_serialize(m_db, "main", &size, 0);
    if (!bytes) return {};
    QByteArray out(reinterpret_cast<const char *>(bytes), qsizetype(size));
    sqlite3_free(bytes);
    return out;
}

bool ManagedObjectContext::openAt(const QString &path, StoreError *error, const QByteArray *image) {
    // Cleared first, so a caller who reads *error after a success sees no earlier failure.
    if (error) *error = {};
    if (m_db) close();
    if (!m_objects.empty()) {
        // The identity map belongs to one store; mixing rows of two stores would corrupt both.
        setError(error, StoreError::NotOpen, QStringLiteral("context already holds objects"));
        return false;
    }
    sqlite3 *db = nullptr;
    // On disk, each save's log writes leave together (see WalWriteBuffer).
    const char *vfs = path == QLatin1String(":memory:") ? nullptr : WalWriteBuffer::vfsName();
    // One thread at a time uses a context and its connection: SQLite need not lock the connection
    // on every call (a received message makes a few dozen).
    const int rc = sqlite3_open_v2(path.toUtf8().constData(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, vfs);
    if (rc != SQLITE_OK) {
        if (error) {
            // The low byte of an SQLite result code is its primary code; the full value is kept as
            // the extended code.
            error->code = rc & 0xff;
            error->extendedCode = rc;
            error->message =
                db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString::fromUtf8(sqlite3_errstr(rc));
        }
        sqlite3_close(db);
        return false;
    }
    m_db = db;
    m_path = path;
    // Counts reads of deferred values on this connection; each open starts it again.
    m_deferredReads = 0;
    // Extended codes let a failure tell its exact kind, while setError and save() mask them to the
    // primary code where they compare.
    sqlite3_extended_result_codes(m_db, 1);
    if (image) {
        // SQLite owns the copy from here on and may grow it as rows are saved.
        auto *bytes = static_cast<unsigned char *>(sqlite3_malloc64(sqlite3_uint64(image->size())));
        if (bytes) std::memcpy(bytes, image->constData(), size_t(image->size()));
        const int rc = bytes ? sqlite3_deserialize(m_db, "main", bytes, image->size(), image->size(),
                                                   SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE)
                             : SQLITE_NOMEM;
        // A failed sqlite3_malloc64 arrives here as SQLITE_NOMEM, through the same path as a
        // failed deserialize.
        if (rc != SQLITE_OK) {
            setError(error, rc, QStringLiteral("reading a store image"));
            close();
            return false;
        }
    }
    // Another connection (a tool, a second copy on its way out) may hold the lock briefly.
    sqlite3_busy_timeout(m_db, 2000);
    // WAL is skipped for in-memory databases, which do not use it. Foreign keys are switched on
    // for each connection, or the ON DELETE rules of the schema would not act. An image is only
    // version-checked, not created or migrated.
    const bool inMemory = path == QLatin1String(":memory:");
    // FULL: once save() returned, the rows survive a crash or power cut.
    bool ok = execute(QStringLiteral("PRAGMA foreign_keys=ON"), error) &&
              (inMemory || execute(QStringLiteral("PRAGMA journal_mode=WAL"), error)) &&
              execute(QStringLiteral("PRAGMA synchronous=FULL"), error) &&
              (image ? checkImageVersion(error) : createOrCheckSchema(error));
    if (!ok) {
        close();
        return false;
    }
    return loadOpened(error);
}

// Loads resident rows with change tracking suppressed, because filling objects from the store is
// not an edit. On failure every map, index and pending list is cleared, so the context holds
// nothing of the half-read store.
bool ManagedObjectContext::loadOpened(StoreError *error) {
    // Raised and lowered, not set, so a suppression already in force outside stays in force.
    ++m_trackingSuppressed;
    const bool ok = loadResident(error);
    --m_trackingSuppressed;
    if (!ok) {
        close();
        // Nothing read from a store that failed to open may stay behind.
        forgetAllObjects();
        forgetTableMaps();
        m_identity.clear();
        m_resident.clear();
        m_valueIndexes.clear();
        m_lastRowId.clear();
        m_inserted.clear();
        m_updated.clear();
        m_updatedOrder.clear();
        m_deleted.clear();
        return false;
    }
    return true;
}

// A connection handed away but never taken over cleans up after itself: statements are finalized
// before the handle is closed.
ManagedObjectContext::Connection::~Connection() {
    for (sqlite3_stmt *s : std::as_const(statements)) sqlite3_finalize(s);
    if (db) sqlite3_close(db);
}

// Hands the open connection and its statement cache to another context, which takes them with
// openConnection. Objects stay here, but the context has no connection afterwards. Raising
// m_connectionSerial marks every CachedStatement slot here stale, so prepared() prepares again
// instead of stepping a statement this context no longer owns.
std::unique_ptr<ManagedObjectContext::Connection> ManagedObjectContext::takeConnection() {
    if (!m_db) return nullptr;
    // No read left half done, no transaction left open for the next holder.
    for (sqlite3_stmt *s : std::as_const(m_statements)) sqlite3_reset(s);
    // A pass transaction or a failed save may still be open; the next holder must start in
    // autocommit.
    if (!sqlite3_get_autocommit(m_db)) execute(QStringLiteral("ROLLBACK"), nullptr);
    m_passTransaction = false;
    ++m_connectionSerial;
    auto connection = std::make_unique<Connection>();
    connection->db = std::exchange(m_db, nullptr);
    connection->path = m_path;
    connection->statements = std::exchange(m_statements, {});
    return connection;
}

// Takes over a connection from takeConnection: the handle and its statement cache move here, and
// the serial is raised so that slots prepared for an earlier connection are not reused. The schema
// version is checked and resident rows are loaded. As in openAt, it fails while the context still
// holds objects.
bool ManagedObjectContext::openConnection(std::unique_ptr<Connection> connection, StoreError *error) {
    if (error) *error = {};
    if (m_db) close();
    if (!connection || !connection->db) {
        setError(error, StoreError::NotOpen, QStringLiteral("no store to take over"));
        return false;
    }
    if (!m_objects.empty()) {
        setError(error, StoreError::NotOpen, QStringLiteral("context already holds objects"));
        return false;
    }
    m_db = std::exchange(connection->db, nullptr);
    m_path = connection->path;
    m_statements = std::exchange(connection->statements, {});
    ++m_connectionSerial;
    m_deferredReads = 0;
    // A store of another model would be read wrongly.
    if (!checkImageVersion(error)) {
        close();
        return false;
    }
    return loadOpened(error);
}

// Finalizes every cached statement before closing the handle, because sqlite3_close refuses a
// connection whose statements are not finalized. Slot statements are among them, since prepared()
// fills slots through prepare(). Raising the serial marks those slots stale: their pointers now
// dangle, and prepared() checks the serial before it touches one.
void ManagedObjectContext::close() {
    for (sqlite3_stmt *s : std::as_const(m_statements)) sqlite3_finalize(s);
    m_statements.clear();
    ++m_connectionSerial;
    m_passTransaction = false;
    if (m_db) sqlite3_close(m_db);
    m_db = nullptr;
}

// Fills *error from one of two kinds of code. An own code (at or above StoreError::FirstOwnCode)
// is kept as given, with the text alone. An SQLite code is masked to its primary code, takes the
// connection's extended code and has the connection's message appended after the text, e.g.
// "inserting into notes: " followed by SQLite's explanation.
void ManagedObjectContext::setError(StoreError *error, int code, const QString &what) const {
    if (!error) return;
    const bool ours = code >= StoreError::FirstOwnCode;
    error->code = ours ? code : (code & 0xff);
    error->extendedCode = ours || !m_db ? code : sqlite3_extended_errcode(m_db);
    error->message = what;
    if (m_db && !ours) error->message += QStringLiteral(": ") + QString::fromUtf8(sqlite3_errmsg(m_db));
}

bool ManagedObjectContext::execute(const QString &sql, StoreError *error) {
    if (!m_db) {
        setError(error, StoreError::NotOpen, QStringLiteral("no store"));
        return false;
    }
    char *message = nullptr;
    const int rc = sqlite3_exec(m_db, sql.toUtf8().constData(), nullptr, nullptr, &message);
    sqlite3_free(message);
    if (rc != SQLITE_OK) {
        setError(error, rc, sql.left(60));
        return false;
    }
    return true;
}

// Runs a statement that returns no rows through the text-keyed cache. Anything but SQLITE_DONE, a
// returned row included, counts as failure. The statement is reset either way, so it keeps no read
// open.
bool ManagedObjectContext::executePrepared(const QString &sql, StoreError *error) {
    sqlite3_stmt *stmt = prepare(sql, error);
    if (!stmt) return false;
    const int rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE) setError(error, rc, sql.left(60));
    sqlite3_reset(stmt);
    return rc == SQLITE_DONE;
}

// Fast path for statements a caller keeps in a CachedStatement slot. The slot is reused only while
// its serial matches the current connection's; after close() or a handover the statement is
// prepared again through the text cache and the slot is stamped anew. Unlike prepare(), the fast
// path only resets and keeps old bindings, so callers bind every parameter each time.
sqlite3_stmt *ManagedObjectContext::prepared(CachedStatement &slot, const QString &sql, StoreError *error) {
    if (slot.stmt && slot.connection == m_connectionSerial && m_db) {
        sqlite3_reset(slot.stmt);
        return slot.stmt;
    }
    sqlite3_stmt *stmt = prepare(sql, error);
    slot = {stmt, stmt ? m_connectionSerial : 0};
    return stmt;
}

bool ManagedObjectContext::executePrepared(CachedStatement &slot, const QString &sql, StoreError *error) {
    sqlite3_stmt *stmt = prepared(slot, sql, error);
    if (!stmt) return false;
    const int rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE) setError(error, rc, sql.left(60));
    sqlite3_reset(stmt);
    return rc == SQLITE_DONE;
}

// Prepares a statement the caller must finalize. It is used for one-off SQL, such as fetches that
// name stale ids or schema reads during migration, which would only crowd the cache. `what` names
// a failure in place of the SQL.
sqlite3_stmt *ManagedObjectContext::prepareUncached(const QString &sql, StoreError *error,
                                                    const QString &what) {
    const QByteArray utf8 = sql.toUtf8();
    sqlite3_stmt *stmt = nullptr;
    const int rc = sqlite3_prepare_v2(m_db, utf8.constData(), int(utf8.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) setError(error, rc, what);
    return stmt;
}

// Looks the SQL text up in m_statements; a hit is reset and its bindings cleared, so it behaves as
// if newly prepared. A miss is prepared with SQLITE_PREPARE_PERSISTENT, which tells SQLite it will
// be reused many times, and is cached until close().
sqlite3_stmt *ManagedObjectContext::prepare(const QString &sql, StoreError *error) {
    if (!m_db) {
        setError(error, StoreError::NotOpen, QStringLiteral("no store"));
        return nullptr;
    }
    if (sqlite3_stmt *cached = m_statements.value(sql)) {
        sqlite3_reset(cached);
        sqlite3_clear_bindings(cached);
        return cached;
    }
    sqlite3_stmt *stmt = nullptr;
    const QByteArray utf8 = sql.toUtf8();
    const int rc = sqlite3_prepare_v3(m_db, utf8.constData(), int(utf8.size()), SQLITE_PREPARE_PERSISTENT,
                                      &stmt, nullptr);
    if (rc != SQLITE_OK) {
        setError(error, rc, sql.left(60));
        return nullptr;
    }
    m_statements.insert(sql, stmt);
    return stmt;
}

bool ManagedObjectContext::checkImageVersion(StoreError *error) {
    // An image comes from a context of this program, whose tables were made or checked when it
    // opened; only one of another schema version is refused.
    sqlite3_stmt *stmt = prepare(QStringLiteral("PRAGMA user_version"), error);
    if (!stmt) return false;
    const int rc = sqlite3_step(stmt);
    // -1 only marks the case without a row, and that case returns below before any comparison.
    const int version = rc == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1;
    sqlite3_reset(stmt);
    if (rc != SQLITE_ROW) {
        setError(error, rc, QStringLiteral("reading the schema version"));
        return false;
    }
    // Older and newer versions are both refused: an image is never migrated.
    if (version != m_model.schemaVersion()) {
        setError(error, StoreError::SchemaMismatch,
                 QStringLiteral("store image of schema %1, not %2").arg(version).arg(m_model.schemaVersion()));
        return false;
    }
    return true;
}

// Returns a join table's CREATE statement with %1 left open for the table name, so one definition
// serves both the real table and migrate()'s _rebuilt copy. Both references are deferred and
// checked at COMMIT, so a save may write links and rows in any order. Deleting the owner or the
// target deletes the link.
QString ManagedObjectContext::joinTableDefinition(const RelationshipDescription &r, const QString &ownerTable,
                                                  const QString &targetTable) {
    // Without a rowid the pair key is the table itself: each link is one b-tree entry less to
    // write. `position` keeps the owner's order of its targets.
    return QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (owner INTEGER NOT NULL REFERENCES %2(id) ON DELETE "
                          "CASCADE DEFERRABLE INITIALLY DEFERRED, target INTEGER NOT NULL REFERENCES %3(id) ON "
                          "DELETE CASCADE DEFERRABLE INITIALLY DEFERRED, position INTEGER%4, PRIMARY KEY(owner, "
                          "target)) WITHOUT ROWID")
        .arg(QStringLiteral("%1"), ownerTable, targetTable,
             r.joinSortAttribute.isEmpty() ? QString() : QStringLiteral(", sortKey INTEGER"));
}

bool ManagedObjectContext::migrate(const QList<JoinShape> &joins, const QStringList &statements,
                                   StoreError *error) {
    // A table is rebuilt with the references off, as SQLite prescribes, so rows are copied as
    // they stand; all of it is one transaction, so a cut leaves the old store to migrate again.
    if (!execute(QStringLiteral("PRAGMA foreign_keys=OFF"), error)) return false;
    // Every failure path ends here: the rollback leaves the store as it was before, and references
    // are switched on again.
    const auto fail = [this] {
        execute(QStringLiteral("ROLLBACK"), nullptr);
        execute(QStringLiteral("PRAGMA foreign_keys=ON"), nullptr);
        return false;
    };
    // IMMEDIATE takes the write lock at once, so no other writer changes the store between reading
    // its schema and rebuilding it.
    if (!execute(QStringLiteral("BEGIN IMMEDIATE"), error)) return fail();
    for (const JoinShape &join : joins) {
        sqlite3_stmt *stmt =
            prepareUncached(QStringLiteral("SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = ?"), error,
                            QStringLiteral("reading the schema"));
        if (!stmt) return fail();
        const QByteArray name = join.table.toUtf8();
        sqlite3_bind_text(stmt, 1, name.constData(), int(name.size()), SQLITE_TRANSIENT);
        const int rc = sqlite3_step(stmt);
        const QString sql = rc == SQLITE_ROW ? columnText(stmt, 0) : QString();
        sqlite3_finalize(stmt);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            setError(error, rc, QStringLiteral("reading the schema"));
            return fail();
        }
        // Missing: made below. Already without rowid: nothing to do.
        if (sql.isEmpty() || sql.contains(QLatin1String("WITHOUT ROWID"), Qt::CaseInsensitive)) continue;
        const QString rebuilt = join.table + QStringLiteral("_rebuilt");
        const QString kept = join.sorted ? QStringLiteral("owner, target, position, sortKey")
                                         : QStringLiteral("owner, target, position");
        // The old rowid fills position, so links keep their relative order, e.g. rowids 5, 9, 12
        // become positions 5, 9, 12; only the order matters, not the gaps.
        const QString read = join.sorted ? QStringLiteral("owner, target, rowid, sortKey")
                                         : QStringLiteral("owner, target, rowid");
        // Copy, drop, rename. A _rebuilt table already there is dropped first, so the CREATE makes
        // a new one.
        for (const QString &step :
             {QStringLiteral("DROP TABLE IF EXISTS %1").arg(quoted(rebuilt)), join.definition.arg(quoted(rebuilt)),
              QStringLiteral("INSERT INTO %1 (%2) SELECT %3 FROM %4")
                  .arg(quoted(rebuilt), kept, read, quoted(join.table)),
              QStringLiteral("DROP TABLE %1").arg(quoted(join.table)),
              QStringLiteral("ALTER TABLE %1 RENAME TO %2").arg(quoted(rebuilt), quoted(join.table))}) {
            if (!execute(step, error)) return fail();
        }
    }
    // The table, join and index statements built here use IF NOT EXISTS, so against an older store
    // they add only what it lacks.
    for (const QString &sql : statements)
        if (!execute(sql, error)) return fail();
    // The version is raised inside the transaction, so it is committed together with the tables it
    // describes.
    if (!execute(QStringLiteral("PRAGMA user_version=%1").arg(m_model.schemaVersion()), error) ||
        !execute(QStringLiteral("COMMIT"), error))
        return fail();
    return execute(QStringLiteral("PRAGMA foreign_keys=ON"), error);
}

// Reads user_version and builds, from the model, each table's expected columns and the statements
// that create tables, join tables and their indexes. Version 0 means a new store: everything is
// created in one transaction and stamped with the model's version. A newer store is refused and an
// older one migrated. Then every table must have each expected column, and the model's extra
// statements run again.
bool ManagedObjectContext::createOrCheckSchema(StoreError *error) {
    sqlite3_stmt *stmt = prepare(QStringLiteral("PRAGMA user_version"), error);
    if (!stmt) return false;
    int rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW) {
        setError(error, rc, QStringLiteral("reading the schema version"));
        return false;
    }
    const int version = sqlite3_column_int(stmt, 0);
    sqlite3_reset(stmt);
    if (version > m_model.schemaVersion()) {
        setError(
            error, StoreError::SchemaTooNew,
            QStringLiteral("store schema %1 is newer than %2").arg(version).arg(m_model.schemaVersion()));
        return false;
    }

    // The columns each table needs, to create it or to check an existing one.
    QHash<QString, QStringList> columns;
    QStringList statements;
    QList<JoinShape> joins;
    // Several kinds may share one table. Walking kindsOf the table's root gathers the union of
    // their columns, the first occurrence winning, e.g. two kinds that both have a "title"
    // attribute give one title column.
    for (const QString &table : m_model.tables()) {
        const EntityDescription &root = m_model.rootForTable(table);
        QStringList defs{QStringLiteral("id INTEGER PRIMARY KEY"), QStringLiteral("kind TEXT NOT NULL")};
        QStringList names{Id, Kind};
        for (const QString &kind : m_model.kindsOf(root.name)) {
            const EntityDescription *e = m_model.entity(kind);
            for (const AttributeDescription &a : e->attributes) {
                if (names.contains(a.name)) continue;
                names.append(a.name);
                defs.append(quoted(a.name) + QLatin1Char(' ') + sqlType(a.type));
            }
            for (const RelationshipDescription &r : e->relationships) {
                // A to-one relationship is a column holding the target's id; deleting the target
                // sets it to NULL at commit.
                if (r.toMany || names.contains(r.name)) continue;
                names.append(r.name);
                const QString destination = m_model.entity(r.destination)->table;
                defs.append(quoted(r.name) + QStringLiteral(" INTEGER REFERENCES ") + quoted(destination) +
                            QStringLiteral("(id) ON DELETE SET NULL DEFERRABLE INITIALLY DEFERRED"));
            }
            for (const RelationshipDescription &r : e->relationships) {
                // A to-many relationship lives in a join table, created only from its owning side.
                if (!r.toMany || !r.joinOwner) continue;
                JoinShape join;
                join.table = r.joinTable;
                join.definition = joinTableDefinition(r, quoted(table), quoted(m_model.entity(r.destination)->table));
                join.sorted = !r.joinSortAttribute.isEmpty();
                // The by-target index serves lookups from the target side. With a sort column,
                // rows of one target come out already ordered by the owner's sort key.
                join.index = QStringLiteral("CREATE INDEX IF NOT EXISTS %1 ON %2(%3)")
                                 .arg(quoted(r.joinTable + QStringLiteral("_by_target")), quoted(r.joinTable),
                                      join.sorted ? QStringLiteral("target, sortKey, owner")
                                                  : QStringLiteral("target, owner"));
                // The arg() fills the %1 that joinTableDefinition left open.
                statements.append(join.definition.arg(quoted(r.joinTable)));
                statements.append(join.index);
                QStringList joinColumns{QStringLiteral("owner"), QStringLiteral("target"), QStringLiteral("position")};
                if (join.sorted) joinColumns.append(QStringLiteral("sortKey"));
                columns.insert(r.joinTable, joinColumns);
                joins.append(join);
            }
        }
        // Prepending keeps every entity table ahead of all join tables and indexes, e.g. table A
        // with join J, then table B, gives B, A, J, J's index.
        statements.prepend(QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (%2)")
                               .arg(quoted(table), defs.join(QStringLiteral(", "))));
        columns.insert(table, names);
    }
    statements.append(m_model.schemaStatements());

    if (version == 0) {
        if (!execute(QStringLiteral("BEGIN IMMEDIATE"), error)) return false;
        for (const QString &sql : std::as_const(statements)) {
            if (!execute(sql, error)) {
                // A failed create rolls back and leaves version 0, so the next open starts the
                // creation over.
                execute(QStringLiteral("ROLLBACK"), nullptr);
                return false;
            }
        }
        if (!execute(QStringLiteral("PRAGMA user_version=%1").arg(m_model.schemaVersion()), error) ||
            !execute(QStringLiteral("COMMIT"), error)) {
            execute(QStringLiteral("ROLLBACK"), nullptr);
            return false;
        }
        return true;
    }
    if (version < m_model.schemaVersion() && !migrate(joins, statements, error)) return false;
    // Only missing columns fail; a table may hold more columns than the model names.
    for (auto it = columns.cbegin(); it != columns.cend(); ++it) {
        sqlite3_stmt *info = prepare(QStringLiteral("PRAGMA table_info(%1)").arg(quoted(it.key())), error);
        if (!info) return false;
        QStringList present;
        while ((rc = sqlite3_step(info)) == SQLITE_ROW) present.append(columnText(info, 1));
        if (rc != SQLITE_DONE) {
            setError(error, rc, QStringLiteral("reading table ") + it.key());
            return false;
        }
        for (const QString &column : it.value()) {
            if (!present.contains(column)) {
                setError(error, StoreError::SchemaMismatch,
                         QStringLiteral("table %1 lacks column %2").arg(it.key(), column));
                return false;
            }
        }
    }
    // Indexes added since the store was made cost nothing to ensure.
    for (const QString &sql : m_model.schemaStatements())
        if (!execute(sql, error)) return false;
    return true;
}

// Makes an object through the entity's factory, ties it to this context with its layout, value
// list and link list, and takes ownership in m_objects. m_slot is its index there, which lets
// unown() remove it in constant time. The object is not in any identity map yet: callers set its
// row id and state, then register it. A missing factory or a factory returning null gives null.
ManagedObject *ManagedObjectContext::create(const EntityDescription &entity) {
    ManagedObject *object = entity.factory ? entity.factory() : nullptr;
    if (!object) return nullptr;
    object->m_context = this;
    object->m_entity = &entity;
    // Runs of one entity (a roster filling up, a history read) find its layout once.
    if (m_createdEntity != &entity) {
        m_createdLayout = m_model.layout(entity.name);
        m_createdEntity = &entity;
    }
    object->m_layout = m_createdLayout;
    // Sized for the layout at once: growing empty lists to it cost more than the object's other parts.
    object->m_values = AttributeValues(object->m_layout->attributes.size());
    object->m_links = QList<ManagedObject::Link>(object->m_layout->relationships.size());
    object->m_slot = m_objects.size();
    m_objects.emplace_back(object);
    return object;
}

// Caches pointers into m_lastRowId, m_identity and m_resident for the entity asked about last. A
// hash that gains or loses a key may move its entries, so code that indexes these hashes with
// operator[] calls forgetTableMaps first, as deleteObject and settleRowsChangedElsewhere do.
ManagedObjectContext::TableMaps &ManagedObjectContext::tableMaps(const EntityDescription &entity) {
    if (m_tableMaps.entity != &entity) {
        // Entries stay where they are until their map gains or loses a table: the pointers are
        // good until then.
        const QString &table = entity.table;
        m_tableMaps.lastRowId = &m_lastRowId[table];
        m_tableMaps.identity = &m_identity[table];
        // Null for non-resident roots, which tells registerObject to skip the resident list and
        // the value indexes.
        m_tableMaps.resident = m_model.root(entity).resident ? &m_resident[table] : nullptr;
        m_tableMaps.entity = &entity;
    }
    return m_tableMaps;
}

// Enters the object in its table's identity map and, for a resident table, in the resident list
// and in every value index that covers its kind.
void ManagedObjectContext::registerObject(ManagedObject *object) {
    TableMaps &maps = tableMaps(*object->m_entity);
    maps.identity->insert(object->m_rowId, object);
    if (maps.resident) {
        maps.resident->append(object);
        indexObject(object, true);
    }
}

// Adds the object to, or removes it from, the entry of its current value in each index on an
// entity it is a kind of. Each touch raises the index's change count, which invalidates the answer
// firstWithValue remembers. An entry emptied by a removal is erased.
void ManagedObjectContext::indexObject(ManagedObject *object, bool add) {
    for (ValueIndex &index : m_valueIndexes) {
        if (!ManagedObjectModel::isKindOf(object->m_entity, index.entity)) continue;
        const int attribute = object->attributeIndex(index.key);
        if (attribute < 0) continue;
        // What value(key).toString() reads, without the variant's copy and conversion.
        IndexedValue value{object->stringAt(attribute)};
        ++index.changes;
        if (add)
            index.byValue[std::move(value)].append(object);
        else if (auto found = index.byValue.find(value);
                 found != index.byValue.end() && found->removeOne(object) && found->isEmpty())
            index.byValue.erase(found);
    }
}

// Moves a resident object from the entry of its old value to that of its new one in each index on
// this key. The new text is read back from the object, so this must run after the value is stored.
// Whether the object is resident is found once, at the first matching index, and a non-resident
// object leaves at once.
void ManagedObjectContext::noteValueChanged(ManagedObject *object, const QString &key, const QVariant &oldValue) {
    if (m_valueIndexes.empty() || object->m_deleted) return;
    bool resident = false;
    bool checked = false;
    for (ValueIndex &index : m_valueIndexes) {
        if (!sameText(index.key, key) || !ManagedObjectModel::isKindOf(object->m_entity, index.entity))
            continue;
        if (!checked) {
            resident = m_model.root(*object->m_entity).resident;
            checked = true;
        }
        if (!resident) return;
        ++index.changes;
        const IndexedValue old{oldValue.toString()};
        // The empty value is every fresh row's until its first setter: its entry stays, so an
        // insert does not make and drop a hash node and a list each time.
        if (auto found = index.byValue.find(old); found != index.byValue.end() && found->removeOne(object) &&
                                                  found->isEmpty() && !old.text.isEmpty())
            index.byValue.erase(found);
        index.byValue[IndexedValue{object->stringAt(object->attributeIndex(key))}].append(object);
    }
}

// Finds or builds the index of one entity and key. A new index is filled at once from the table's
// resident objects of that kind; from then on indexObject and noteValueChanged keep it current.
ManagedObjectContext::ValueIndex &ManagedObjectContext::valueIndex(const EntityDescription &entity,
                                                                   const QString &key) {
    // The entity first: comparing it costs nothing, the key's text more.
    for (ValueIndex &candidate : m_valueIndexes)
        if (candidate.entity == &entity && sameText(candidate.key, key)) return candidate;
    ValueIndex &index = m_valueIndexes.emplace_back();
    index.key = key;
    index.entity = &entity;
    for (ManagedObject *o : m_resident.value(entity.table)) {
        if (!ManagedObjectModel::isKindOf(o->m_entity, &entity)) continue;
        if (const int attribute = o->attributeIndex(key); attribute >= 0)
            index.byValue[IndexedValue{o->stringAt(attribute)}].append(o);
    }
    return index;
}

// Returns the list of objects indexed under this value, or null when none are. The pointer points
// into the index's hash, so it is good only until that index next changes.
const ManagedObjectContext::IndexedObjects *
ManagedObjectContext::valueIndexEntry(const EntityDescription &entity, const QString &key,
                                      const QString &value) {
    const ValueIndex &index = valueIndex(entity, key);
    const auto found = index.byValue.constFind(IndexedValue{value});
    return found == index.byValue.cend() ? nullptr : &*found;
}

// The live object of the entity with the lowest row id whose key reads as `value`. Non-resident
// entities fall back to objectsWithValue. For resident ones each index remembers its last answer
// with the change count it was found at, so the same value asked again with no change in between
// returns lastFirst without a hash lookup, e.g. 'x' answered at count 17 and asked again at 17.
ManagedObject *ManagedObjectContext::firstWithValue(const QString &entityName, const QString &key,
                                                    const QString &value) {
    const EntityDescription *entity = m_model.entity(entityName);
    if (!entity) return nullptr;
    if (!m_model.root(*entity).resident) {
        const QList<ManagedObject *> all = objectsWithValue(entityName, key, value);
        return all.isEmpty() ? nullptr : all.first();
    }
    ValueIndex &index = valueIndex(*entity, key);
    if (index.lastAnsweredAt == index.changes && sameText(index.lastValue, value)) return index.lastFirst;
    ManagedObject *first = nullptr;
    if (const auto found = index.byValue.constFind(IndexedValue{value}); found != index.byValue.cend()) {
        // Same filter as objectsWithValue: deleted objects and other kinds are skipped, and the
        // lowest row id wins.
        for (ManagedObject *o : *found)
            if (!o->m_deleted && ManagedObjectModel::isKindOf(o->m_entity, entity) &&
                (!first || o->m_rowId < first->m_rowId))
                first = o;
    }
    index.lastValue = value;
    index.lastFirst = first;
    index.lastAnsweredAt = index.changes;
    return first;
}

// Every live object of the entity whose key reads as `value`, in row-id order. A non-resident
// entity runs a fetch with only an in-memory predicate and no SQL where clause, so every row of
// the kind is loaded and tested.
QList<ManagedObject *> ManagedObjectContext::objectsWithValue(const QString &entityName, const QString &key,
                                                             const QString &value) {
    const EntityDescription *entity = m_model.entity(entityName);
    if (!entity) return {};
    if (!m_model.root(*entity).resident) {
        FetchRequest request;
        request.entityName = entityName;
        request.predicate = [&](const ManagedObject *o) { return o->value(key).toString() == value; };
        return executeFetch(request);
    }
    const IndexedObjects *entry = valueIndexEntry(*entity, key, value);
    if (!entry) return {};
    QList<ManagedObject *> out;
    for (ManagedObject *o : *entry)
        if (!o->m_deleted && ManagedObjectModel::isKindOf(o->m_entity, entity)) out.append(o);
    // A value changed back and forth lands at the end of its list: row order is the order asked.
    if (out.size() > 1)
        std::sort(out.begin(), out.end(), [](const ManagedObject *a, const ManagedObject *b) { return a->m_rowId < b->m_rowId; });
    return out;
}

// Reads one row into a new object. To-one references are returned in `pending` (column, id)
// so resident rows can be linked once all of them exist.
ManagedObject *ManagedObjectContext::materialize(const QString &table, sqlite3_stmt *row,
                                                 QList<ManagedObject *> *loaded) {
    // Columns are found by name, because the select list may be "*" with columns in table order.
    const int columnCount = sqlite3_column_count(row);
    int kindColumn = -1, idColumn = -1;
    for (int c = 0; c < columnCount; ++c) {
        const char *name = sqlite3_column_name(row, c);
        if (qstrcmp(name, "kind") == 0) kindColumn = c;
        if (qstrcmp(name, "id") == 0) idColumn = c;
    }
    if (kindColumn < 0 || idColumn < 0) return nullptr;
    const QString kind = columnText(row, kindColumn);
    const EntityDescription *entity = m_model.entity(kind);
    if (!entity || entity->abstract || entity->table != table) {
        // Unknown kinds are left in the file untouched, but not shown.
        qWarning("ManagedObjectContext: skipping row %lld of %s with kind \"%s\"",
                 sqlite3_column_int64(row, idColumn), qPrintable(table), qPrintable(kind));
        return nullptr;
    }
    ManagedObject *object = create(*entity);
    if (!object) return nullptr;
    // A row just read matches the store, so the object starts as saved, not as inserted.
    object->m_rowId = sqlite3_column_int64(row, idColumn);
    object->m_state = ManagedObject::State::Saved;
    const ManagedObjectModel::Layout &layout = *object->m_layout;
    QList<std::pair<int, qint64>> references;
    for (int c = 0; c < columnCount; ++c) {
        // Each column is matched by name to an attribute first, then to a relationship; a column
        // that is neither, such as one of a kind outside this layout, is ignored.
        const QString name = QString::fromUtf8(sqlite3_column_name(row, c));
        const int a = layout.attributeIndex.find(name);
        if (a >= 0 && layout.attributes.at(a).deferred) {
            // The column holds the value's size here (see selectList).
            if (sqlite3_column_type(row, c) != SQLITE_NULL)
                object->m_values.emplace(a, QVariant::fromValue(DeferredValue{sqlite3_column_int64(row, c)}));
            continue;
        }
        if (a >= 0) {
            QVariant v = readValue(row, c, layout.attributes.at(a).type);
            // Invalid values and false Booleans stay unset, as a fresh object's would be; an unset
            // Boolean already reads as false.
            if (v.isValid() && !(layout.attributes.at(a).type == AttributeType::Boolean && !v.toBool()))
                object->m_values.emplace(a, std::move(v));
            continue;
        }
        const int r = layout.relationshipIndex.find(name);
        // Only integer ids are taken as references; NULL or any other storage leaves the link
        // empty.
        if (r >= 0 && !layout.relationships.at(r).toMany && sqlite3_column_type(row, c) == SQLITE_INTEGER)
            references.append({r, qint64(sqlite3_column_int64(row, c))});
    }
    if (!references.isEmpty()) m_pendingReferences.insert(object, references);
    registerObject(object);
    if (loaded) loaded->append(object);
    // Read for a caller that may keep it for this turn only.
    if (!m_model.root(*entity).resident) noteReleaseCandidate(object);
    return object;
}

// Looks in the identity map first. A miss in a non-resident table loads the row, which may in turn
// load the rows it refers to; a miss in a resident table stays null, as every resident row was
// loaded at open. An object of an unrelated kind gives null. A deleted object still in the map is
// returned.
ManagedObject *ManagedObjectContext::resolve(const QString &entityName, qint64 rowId,
                                             QList<ManagedObject *> *loaded) {
    const EntityDescription *entity = m_model.entity(entityName);
    if (!entity) return nullptr;
    ManagedObject *object = m_identity.value(entity->table).value(rowId);
    if (!object && !m_model.root(*entity).resident) object = loadRow(entity->table, rowId, loaded);
    if (object && !object->isKindOf(entityName)) return nullptr;
    return object;
}

// Reads one row by id with the table's select list. The statement is reset before linking, because
// linking may call loadRow again, and prepare() would hand back this same cached statement for the
// same SQL.
ManagedObject *ManagedObjectContext::loadRow(const QString &table, qint64 rowId,
                                             QList<ManagedObject *> *loaded) {
    sqlite3_stmt *stmt =
        prepare(QStringLiteral("SELECT %1 FROM %2 WHERE id = ?").arg(selectList(table), quoted(table)), nullptr);
    if (!stmt) return nullptr;
    sqlite3_bind_int64(stmt, 1, rowId);
    ManagedObject *object = nullptr;
    if (sqlite3_step(stmt) == SQLITE_ROW) object = materialize(table, stmt, loaded);
    sqlite3_reset(stmt);
    if (!object) return nullptr;
    // Link its references now: their targets are resident or loaded on demand.
    linkPendingReferences(object, loaded);
    loadJoinsOf(object);
    return object;
}

// take() removes the entry before linking, so a cycle of references never links one object twice,
// and mayRelease no longer counts the object as pending. A reference whose target cannot be
// resolved, such as a missing row or an unknown kind, is dropped.
void ManagedObjectContext::linkPendingReferences(ManagedObject *object, QList<ManagedObject *> *loaded) {
    const QList<std::pair<int, qint64>> references = m_pendingReferences.take(object);
    for (const auto &[index, rowId] : references) {
        const RelationshipDescription &r = object->m_layout->relationships.at(index);
        if (ManagedObject *target = resolve(r.destination, rowId, loaded)) {
            object->linkPrimitive(r.name, target);
            if (!r.inverse.isEmpty()) target->linkPrimitive(r.inverse, object);
        }
    }
}

// Links a freshly loaded owner to its to-many targets in stored position order. Ids are gathered
// and the statement reset before any resolve, because resolving may load another owner that
// prepares the same SQL and gets this cached statement back.
void ManagedObjectContext::loadJoinsOf(ManagedObject *owner) {
    for (const RelationshipDescription &r : m_model.allRelationships(owner->entityName())) {
        if (!r.toMany || !r.joinOwner) continue;
        sqlite3_stmt *stmt = prepare(
            QStringLiteral("SELECT target FROM %1 WHERE owner = ? ORDER BY position").arg(quoted(r.joinTable)),
            nullptr);
        if (!stmt) continue;
        sqlite3_bind_int64(stmt, 1, owner->m_rowId);
        QList<qint64> ids;
        while (sqlite3_step(stmt) == SQLITE_ROW) ids.append(sqlite3_column_int64(stmt, 0));
        sqlite3_reset(stmt);
        for (qint64 id : ids) {
            if (ManagedObject *target = resolve(r.destination, id, nullptr)) {
                owner->linkPrimitive(r.name, target);
                if (!r.inverse.isEmpty()) target->linkPrimitive(r.inverse, owner);
            }
        }
    }
}

// For every table, records max(id) as the last row id handed out, and for resident tables
// materializes each row in id order. References are linked and join tables read only after every
// resident row exists, so a reference to a later row still finds its target. All loaded objects
// are awoken last, together.
bool ManagedObjectContext::loadResident(StoreError *error) {
    forgetTableMaps();
    QList<ManagedObject *> loaded;
    for (const QString &table : m_model.tables()) {
        sqlite3_stmt *max = prepare(QStringLiteral("SELECT max(id) FROM %1").arg(quoted(table)), error);
        if (!max) return false;
        int rc = sqlite3_step(max);
        if (rc != SQLITE_ROW) {
            setError(error, rc, QStringLiteral("reading ") + table);
            return false;
        }
        // m_lastRowId gains a key just below, which may move its entries, so the cached pointers
        // are dropped first.
        forgetTableMaps();
        // An empty table gives max(id) NULL, read as 0, so its first insert gets id 1.
        m_lastRowId.insert(table, sqlite3_column_int64(max, 0));
        sqlite3_reset(max);
        if (!m_model.rootForTable(table).resident) continue;
        sqlite3_stmt *rows =
            prepare(QStringLiteral("SELECT %1 FROM %2 ORDER BY id").arg(selectList(table), quoted(table)), error);
        if (!rows) return false;
        while ((rc = sqlite3_step(rows)) == SQLITE_ROW) materialize(table, rows, &loaded);
        sqlite3_reset(rows);
        if (rc != SQLITE_DONE) {
            setError(error, rc, QStringLiteral("reading ") + table);
            return false;
        }
    }
    // Every resident row exists now: link references and join rows among them.
    for (qsizetype i = 0; i < loaded.size(); ++i) linkPendingReferences(loaded.at(i), &loaded);
    for (const EntityDescription *e : m_model.entities()) {
        for (const RelationshipDescription &r : e->relationships) {
            if (!r.toMany || !r.joinOwner || !m_model.root(*e).resident) continue;
            sqlite3_stmt *stmt = prepare(
                QStringLiteral("SELECT owner, target FROM %1 ORDER BY owner, position").arg(quoted(r.joinTable)),
                error);
            if (!stmt) return false;
            int rc;
            while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
                // The owner comes from the identity map of the owning entity's table; rows of an
                // owner of another kind in that table are skipped below.
                ManagedObject *owner = m_identity.value(e->table).value(sqlite3_column_int64(stmt, 0));
                ManagedObject *target = resolve(r.destination, sqlite3_column_int64(stmt, 1), &loaded);
                if (!owner || !target || !owner->isKindOf(e->name)) continue;
                owner->linkPrimitive(r.name, target);
                if (!r.inverse.isEmpty()) target->linkPrimitive(r.inverse, owner);
            }
            sqlite3_reset(stmt);
            if (rc != SQLITE_DONE) {
                setError(error, rc, QStringLiteral("reading ") + r.joinTable);
                return false;
            }
        }
    }
    awakeLoaded(loaded);
    return true;
}

// Builds and caches, per table, the column list for row reads. A deferred attribute is read as
// length(column) AS column, so the value's size comes with the row and its bytes only later
// through readDeferred. E.g. id, kind, a deferred body and an author give: id, kind,
// length("body") AS "body", "author".
QString ManagedObjectContext::selectList(const QString &table) {
    if (const auto found = m_selectLists.constFind(table); found != m_selectLists.cend()) return *found;
    QStringList columns{Id, Kind};
    bool anyDeferred = false;
    for (const QString &kind : m_model.kindsOf(m_model.rootForTable(table).name)) {
        const EntityDescription *e = m_model.entity(kind);
        for (const AttributeDescription &a : e->attributes) {
            const QString column = a.deferred ? QStringLiteral("length(%1) AS %1").arg(quoted(a.name)) : quoted(a.name);
            anyDeferred = anyDeferred || a.deferred;
            if (!columns.contains(column)) columns.append(column);
        }
        for (const RelationshipDescription &r : e->relationships)
            if (!r.toMany && !columns.contains(quoted(r.name))) columns.append(quoted(r.name));
    }
    // Without deferred values every column is read, also those of kinds this build does not know.
    const QString list = anyDeferred ? columns.join(QStringLiteral(", ")) : QStringLiteral("*");
    m_selectLists.insert(table, list);
    return list;
}

// Reads one deferred attribute's stored value on demand. *ok is set only when the row is found, so
// a missing row gives an invalid value, ok false and no warning; only a failing step is logged.
QVariant ManagedObjectContext::readDeferred(const ManagedObject *object, int attribute, bool *ok) {
    if (ok) *ok = false;
    const AttributeDescription &a = object->m_layout->attributes.at(attribute);
    sqlite3_stmt *stmt = prepare(
        QStringLiteral("SELECT %1 FROM %2 WHERE id = ?").arg(quoted(a.name), quoted(object->m_entity->table)),
        nullptr);
    if (!stmt) return {};
    sqlite3_bind_int64(stmt, 1, object->m_rowId);
    QVariant v;
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        v = readValue(stmt, 0, a.type);
        ++m_deferredReads;
        if (ok) *ok = true;
    } else if (rc != SQLITE_DONE) {
        qWarning("ManagedObjectContext: reading %s of row %lld failed: %s", qPrintable(a.name),
                 object->m_rowId, sqlite3_errmsg(m_db));
    }
    sqlite3_reset(stmt);
    return v;
}

// After a save, replaces each deferred value held in memory by a DeferredValue of its byte size,
// the same form materialize reads, so the bytes can be freed and read again through readDeferred.
void ManagedObjectContext::releaseDeferred(ManagedObject *object) {
    const QList<AttributeDescription> &attributes = object->m_layout->attributes;
    for (qsizetype i = 0; i < attributes.size(); ++i) {
        if (!attributes.at(i).deferred) continue;
        // Read first: a position without a value gets no slot here.
        if (const QVariant &v = object->m_values.at(i); v.isValid() && !ManagedObject::isDeferred(v))
            object->m_values[i] = QVariant::fromValue(DeferredValue{v.toByteArray().size()});
    }
}

// Calls awakeFromFetch on each loaded object while m_trackingSuppressed is raised, the same
// counter loadOpened raises around loading.
void ManagedObjectContext::awakeLoaded(const QList<ManagedObject *> &loaded) {
    ++m_trackingSuppressed;
    for (ManagedObject *object : loaded) object->awakeFromFetch();
    --m_trackingSuppressed;
}

ManagedObject *ManagedObjectContext::insertObject(const QString &entityName) {
    return insertObject(entityName, {});
}

// A new object gets the next row id of its table at once, before anything is written, so links to
// it can be made straight away. `fill` runs with m_filling set and before registerObject, so the
// values it sets are in place when the value indexes first read the object. awakeFromInsert and
// objectInserted follow registration.
ManagedObject *ManagedObjectContext::insertObject(const QString &entityName,
                                                  const std::function<void(ManagedObject *)> &fill) {
    const EntityDescription *entity = m_model.entity(entityName);
    if (!entity || entity->abstract) {
        qWarning("ManagedObjectContext: cannot insert entity \"%s\"", qPrintable(entityName));
        return nullptr;
    }
    ManagedObject *object = create(*entity);
    if (!object) return nullptr;
    // Pre-increments the table's counter, e.g. last id 41 gives this object 42 and leaves 42 as
    // the last.
    object->m_rowId = ++*tableMaps(*entity).lastRowId;
    if (fill) {
        object->m_filling = true;
        fill(object);
        object->m_filling = false;
    }
    object->m_state = ManagedObject::State::Inserted;
    registerObject(object);
    m_inserted.append(object);
    object->awakeFromInsert();
    emit objectInserted(object);
    return object;
}

// Clears every relationship on both sides, takes the object out of its identity map, resident list
// and indexes, and queues it. An insert never saved just leaves m_inserted and may be released; a
// saved object waits in m_deleted for its DELETE. The object stays owned, with m_deleted set,
// until it is released or taken. Null, foreign or already deleted objects are ignored.
void ManagedObjectContext::deleteObject(ManagedObject *object) {
    if (!object || object->m_context != this || object->m_deleted) return;
    // Nullify every link, on both sides, before the object leaves.
    for (const RelationshipDescription &r : m_model.allRelationships(object->entityName())) {
        if (!r.toMany) {
            object->setToOne(r.name, nullptr);
        } else if (r.inMemory) {
            for (ManagedObject *target : object->toMany(r.name)) object->removeToMany(r.name, target);
        } else {
            // The side read by query: only loaded objects on the other side need the change;
            // the store's own rules (SET NULL, CASCADE) handle rows not in memory.
            const EntityDescription *destination = m_model.entity(r.destination);
            // Every loaded object of the destination table is checked, since no list of who links
            // to this object is kept for this side.
            const QList<ManagedObject *> others = m_identity.value(destination->table).values();
            for (ManagedObject *other : others) {
                if (other->m_deleted || r.inverse.isEmpty()) continue;
                if (other->toOne(r.inverse) == object)
                    other->setToOne(r.inverse, nullptr);
                else if (other->holds(r.inverse, object))
                    other->removeToMany(r.inverse, object);
            }
        }
    }
    object->m_deleted = true;
    const QString &table = object->m_entity->table;
    // operator[] below may add a key to m_identity, so the cached map pointers are dropped first.
    forgetTableMaps();
    m_identity[table].remove(object->m_rowId);
    if (m_resident.contains(table)) {
        m_resident[table].removeOne(object);
        indexObject(object, false);
    }
    if (object->m_state == ManagedObject::State::Inserted) {
        m_inserted.removeOne(object);
        noteReleaseCandidate(object);
    } else {
        m_deleted.append(object);
    }
    // Its pending update no longer applies once it is deleted.
    if (m_updated.remove(object)) m_updatedOrder.removeOne(object);
    object->m_updated = false;
    object->m_dirtyColumns = 0;
    emit objectDeleted(object);
}

// Gives the caller ownership of an object that was inserted and then deleted before any save, so
// nothing of it is in the store. Any other object gives null.
std::unique_ptr<ManagedObject> ManagedObjectContext::takeDiscarded(ManagedObject *object) {
    if (!object || object->m_context != this || !object->m_deleted ||
        object->m_state != ManagedObject::State::Inserted)
        return nullptr;
    return unown(object);
}

// Removes an object from m_objects by moving the last owned object into its slot, updating that
// one's m_slot, and popping the end, e.g. releasing slot 2 of 5 moves slot 4 to slot 2. The slot
// check returns null for an object not owned here. A live object also leaves its identity map, but
// only where that map still points at it.
std::unique_ptr<ManagedObject> ManagedObjectContext::unown(ManagedObject *object) {
    const std::size_t slot = object->m_slot;
    if (slot >= m_objects.size() || m_objects[slot].get() != object) return nullptr;
    if (!object->m_deleted) {
        auto table = m_identity.find(object->m_entity->table);
        if (table != m_identity.end() && table->value(object->m_rowId) == object) table->remove(object->m_rowId);
    }
    m_releaseCandidates.remove(object);
    m_pendingReferences.remove(object);
    std::unique_ptr<ManagedObject> taken = std::move(m_objects[slot]);
    // Order does not matter here: the last one takes its place.
    if (slot + 1 != m_objects.size()) {
        m_objects[slot] = std::move(m_objects.back());
        m_objects[slot]->m_slot = slot;
    }
    m_objects.pop_back();
    return taken;
}

void ManagedObjectContext::setReleasesUnheldObjects(bool on) {
    m_releasesUnheld = on;
    // Switching releasing off also forgets the queued candidates.
    if (!on) m_releaseCandidates.clear();
}

void ManagedObjectContext::noteUnheld(ManagedObject *object) { noteReleaseCandidate(object); }

// Queues an object for releaseUnheld, posting at most one release until that runs; m_releasePosted
// is the gate. On the main queue on Qt's thread, the release is hung at the end of the current
// pass. If atEndOfPass refuses it, or on any other thread, a queued call runs it at the next
// event-loop turn. Only releasable entities are noted.
void ManagedObjectContext::noteReleaseCandidate(ManagedObject *object) {
    if (!m_releasesUnheld || !object->m_entity->releasable) return;
    m_releaseCandidates.insert(object);
    if (m_releasePosted) return;
    m_releasePosted = true;
    // Saved inside a pass of the main queue (a received message's save): released at the end of
    // that pass, after everything it runs, instead of by an event of its own that would wake the
    // main loop once more per save.
    if (dispatch::Queue::current() == dispatch::Queue::main().get() &&
        dispatch::Queue::mainRunsOnQtThread()) {
        // The QPointer makes the block do nothing if the context is gone by the end of the pass.
        dispatch::Queue::Block release = [context = QPointer<ManagedObjectContext>(this)] {
            if (context) context->releaseUnheld();
        };
        if (dispatch::Queue::main()->atEndOfPass(release)) return;
    }
    QMetaObject::invokeMethod(this, &ManagedObjectContext::releaseUnheld, Qt::QueuedConnection);
}

// An object is freed only when nothing holds it, its entity allows it and dropping it loses
// nothing. A deleted object qualifies if it never reached the store or its DELETE is written. A
// live object must be saved, unchanged, non-resident and free of pending references, and must not
// be linked from a side kept in memory.
bool ManagedObjectContext::mayRelease(const ManagedObject *object) const {
    if (object->m_holds > 0 || !object->m_entity->releasable) return false;
    if (object->m_deleted) {
        // A deletion still to be written keeps the object until its save.
        return object->m_state == ManagedObject::State::Inserted ||
               !m_deleted.contains(const_cast<ManagedObject *>(object));
    }
    // Only a row the store holds as the object has it can be read back later; resident rows
    // stay in memory for as long as they live.
    if (m_model.root(*object->m_entity).resident || object->m_state != ManagedObject::State::Saved ||
        object->m_updated || object->m_joinDirty || m_pendingReferences.contains(const_cast<ManagedObject *>(object)))
        return false;
    // An object another one in memory links back to stays: that link would point nowhere.
    const QList<RelationshipDescription> &relationships = object->m_layout->relationships;
    for (qsizetype i = 0; i < relationships.size(); ++i) {
        const ManagedObject::Link &link = object->m_links.at(i);
        if (!link.one && link.many.isEmpty()) continue;
        const RelationshipDescription &r = relationships.at(i);
        const RelationshipDescription *inverse = m_model.relationship(r.destination, r.inverse);
        if (inverse && inverse->inMemory) return false;
    }
    return true;
}

// Frees every candidate that mayRelease allows at this moment. The set is swapped out first,
// because freeing may note new candidates. Refused candidates are dropped from the set, not kept;
// they return when noted again, by noteUnheld or after a save.
void ManagedObjectContext::releaseUnheld() {
    m_releasePosted = false;
    if (m_releaseCandidates.isEmpty()) return;
    if (QThread::currentThread()->loopLevel() > 1) {
        // Inside a nested loop a caller further out may still hold a plain pointer: try again
        // once the loop is left.
        m_releasePosted = true;
        QTimer::singleShot(200, this, &ManagedObjectContext::releaseUnheld);
        return;
    }
    const QSet<ManagedObject *> candidates = std::exchange(m_releaseCandidates, {});
    for (ManagedObject *object : candidates)
        if (mayRelease(object)) unown(object).reset();
}

// Only saved, live objects are tracked as updated, and only while tracking is on; inserts are
// written whole anyway. m_updated answers membership in constant time, and m_updatedOrder keeps
// the order in which saves write them.
void ManagedObjectContext::noteUpdated(ManagedObject *object) {
    if (!tracking() || object->m_deleted || object->m_state != ManagedObject::State::Saved) return;
    object->m_updated = true;
    if (!m_updated.contains(object)) {
        m_updated.insert(object);
        m_updatedOrder.append(object);
    }
}

// A changed link list also makes the object updated, so the next save reaches writeJoins for it.
void ManagedObjectContext::noteJoinDirty(ManagedObject *object) {
    if (!tracking() || object->m_deleted) return;
    object->m_joinDirty = true;
    noteUpdated(object);
}

bool ManagedObjectContext::hasChanges() const {
    return !m_inserted.isEmpty() || !m_updated.isEmpty() || !m_deleted.isEmpty();
}

QList<ManagedObject *> ManagedObjectContext::updatedObjects() const { return m_updatedOrder; }

// Builds the SQL condition that limits rows to the entity's kinds, e.g. if kindsOf gives A and B
// the filter is t.kind IN ('A','B').
QString ManagedObjectContext::kindFilter(const QString &entityName) const {
    // The model does not change while the context lives: each entity's filter is made once, not
    // at every fetch (a received message asks the store for its id each time).
    if (const auto it = m_kindFilters.constFind(entityName); it != m_kindFilters.constEnd()) return *it;
    QStringList kinds;
    for (const QString &k : m_model.kindsOf(entityName))
        kinds.append(QLatin1Char('\'') + k + QLatin1Char('\''));
    const QString filter = QStringLiteral("t.kind IN (") + kinds.join(QLatin1Char(',')) + QLatin1Char(')');
    m_kindFilters.insert(entityName, filter);
    return filter;
}

// Resident entities are filtered, sorted and cut entirely in memory; the request's SQL parts are
// not used for them. For others, the store answers through a query that leaves out ids whose rows
// are stale (updated or deleted here), and unsaved inserts and updated objects are tested in
// memory. Both lists are sorted by lessThan and merged, so the store's ORDER BY must agree with
// lessThan for the result to be in order.
QList<ManagedObject *> ManagedObjectContext::executeFetch(const FetchRequest &request, StoreError *error) {
    if (error) *error = {};
    QList<ManagedObject *> out;
    const EntityDescription *entity = m_model.entity(request.entityName);
    if (!entity) {
        setError(error, StoreError::NoSuchEntity, request.entityName);
        return out;
    }
    const EntityDescription &root = m_model.root(*entity);
    const QString &table = entity->table;
    auto matches = [&](ManagedObject *o) {
        return !o->m_deleted && ManagedObjectModel::isKindOf(o->m_entity, entity) &&
               (!request.predicate || request.predicate(o));
    };
    if (root.resident) {
        for (ManagedObject *o : m_resident.value(table))
            if (matches(o)) out.append(o);
        // stable_sort keeps the list's own order among equal objects.
        if (request.lessThan) std::stable_sort(out.begin(), out.end(), request.lessThan);
        if (request.limit >= 0 && out.size() > request.limit) out.resize(request.limit);
        return out;
    }

    // Objects whose stored row no longer tells the truth are taken from memory instead.
    QList<qint64> stale;
    QList<ManagedObject *> fromMemory;
    for (ManagedObject *o : std::as_const(m_updatedOrder))
        if (o->m_entity->table == table) stale.append(o->m_rowId);
    for (ManagedObject *o : std::as_const(m_deleted))
        if (o->m_entity->table == table) stale.append(o->m_rowId);
    for (ManagedObject *o : std::as_const(m_inserted))
        if (o->m_entity->table == table && matches(o)) fromMemory.append(o);
    for (ManagedObject *o : std::as_const(m_updatedOrder))
        if (o->m_entity->table == table && matches(o)) fromMemory.append(o);
    if (request.lessThan) std::stable_sort(fromMemory.begin(), fromMemory.end(), request.lessThan);

    QList<ManagedObject *> fromStore;
    if (m_db) {
        const QString sql = storeSql(request, false, stale);
        StatementGuard guard;
        // A statement that names stale rows is one of a kind: not worth a place in the cache.
        guard.owned = !stale.isEmpty();
        guard.stmt = guard.owned ? prepareUncached(sql, error, QStringLiteral("fetch")) : prepare(sql, error);
        if (!guard.stmt) return out;
        // Bindings fill the request's ? marks in order, from parameter 1.
        for (int i = 0; i < request.bindings.size(); ++i)
            bindValue(guard.stmt, i + 1, request.bindings.at(i));
        QList<qint64> ids;
        int rc;
        while ((rc = sqlite3_step(guard.stmt)) == SQLITE_ROW) ids.append(sqlite3_column_int64(guard.stmt, 0));
        if (rc != SQLITE_DONE) setError(error, rc, QStringLiteral("fetch"));
        sqlite3_reset(guard.stmt);
        QList<ManagedObject *> loaded;
        for (qint64 id : std::as_const(ids)) {
            // Rows already in memory are used as they are; only missing ones are read.
            ManagedObject *o = m_identity.value(table).value(id);
            if (!o) o = loadRow(table, id, &loaded);
            // The predicate says what `where` says; checking it again costs little and keeps a
            // request without SQL honest.
            if (o && !o->m_deleted && (!request.predicate || request.predicate(o))) fromStore.append(o);
        }
        awakeLoaded(loaded);
    }

    if (request.lessThan) {
        out.reserve(fromStore.size() + fromMemory.size());
        std::merge(fromStore.begin(), fromStore.end(), fromMemory.begin(), fromMemory.end(),
                   std::back_inserter(out), request.lessThan);
    } else {
        // Without an ordering, store results come first, then the matches from memory.
        out = fromStore + fromMemory;
    }
    // The store's LIMIT cuts only its own part, so the merged list is cut again, e.g. limit 10
    // with 10 from the store and 3 from memory gives 13 cut to 10.
    if (request.limit >= 0 && out.size() > request.limit) out.resize(request.limit);
    return out;
}

// Counts unsaved matches in memory plus the store's count(*) over rows that are not stale. The
// store side counts by SQL alone, without the predicate, so the predicate and the where clause
// must agree for the sum to be right. A resident entity counts a full fetch with the limit lifted.
qint64 ManagedObjectContext::count(const FetchRequest &request, StoreError *error) {
    if (error) *error = {};
    const EntityDescription *entity = m_model.entity(request.entityName);
    if (!entity) {
        setError(error, StoreError::NoSuchEntity, request.entityName);
        return 0;
    }
    if (m_model.root(*entity).resident) {
        FetchRequest all = request;
        all.limit = -1;
        return executeFetch(all, error).size();
    }
    const QString &table = entity->table;
    QList<qint64> stale;
    qint64 n = 0;
    for (ManagedObject *o : std::as_const(m_updatedOrder))
        if (o->m_entity->table == table) stale.append(o->m_rowId);
    for (ManagedObject *o : std::as_const(m_deleted))
        if (o->m_entity->table == table) stale.append(o->m_rowId);
    auto matches = [&](ManagedObject *o) {
        return o->m_entity->table == table && !o->m_deleted && o->isKindOf(request.entityName) &&
               (!request.predicate || request.predicate(o));
    };
    for (ManagedObject *o : std::as_const(m_inserted)) n += matches(o);
    for (ManagedObject *o : std::as_const(m_updatedOrder)) n += matches(o);
    if (!m_db) return n;
    const QString sql = storeSql(request, true, stale);
    StatementGuard guard;
    // A statement that names stale rows is one of a kind: not worth a place in the cache.
    guard.owned = !stale.isEmpty();
    guard.stmt = guard.owned ? prepareUncached(sql, error, QStringLiteral("count")) : prepare(sql, error);
    if (!guard.stmt) return n;
    for (int i = 0; i < request.bindings.size(); ++i) bindValue(guard.stmt, i + 1, request.bindings.at(i));
    const int rc = sqlite3_step(guard.stmt);
    if (rc == SQLITE_ROW)
        n += sqlite3_column_int64(guard.stmt, 0);
    else
        setError(error, rc, QStringLiteral("count"));
    sqlite3_reset(guard.stmt);
    return n;
}

// Builds SELECT t.id or count(*) FROM the table aliased t (or the request's own from text, which
// must name the alias t), then the where clause in parentheses AND the kind filter, the stale
// exclusion, the order and the limit. E.g. where "seen = 0", stale {4, 9}, limit 20 gives: SELECT
// t.id FROM "notes" t WHERE (seen = 0) AND t.kind IN ('Note') AND t.id NOT IN (4,9) LIMIT 20.
QString ManagedObjectContext::storeSql(const FetchRequest &request, bool countOnly,
                                       const QList<qint64> &stale) const {
    const QString table = m_model.entity(request.entityName)->table;
    QString sql =
        (countOnly ? QStringLiteral("SELECT count(*) FROM ") : QStringLiteral("SELECT t.id FROM ")) +
        (request.from.isEmpty() ? quoted(table) + QStringLiteral(" t") : request.from) +
        QStringLiteral(" WHERE (") + (request.where.isEmpty() ? QStringLiteral("1") : request.where) +
        QStringLiteral(") AND ") + kindFilter(request.entityName);
    if (!stale.isEmpty()) sql += QStringLiteral(" AND t.id NOT IN (") + idList(stale) + QLatin1Char(')');
    if (countOnly) return sql;
    if (!request.orderBy.isEmpty()) sql += QStringLiteral(" ORDER BY ") + request.orderBy;
    if (request.limit >= 0) sql += QStringLiteral(" LIMIT ") + QString::number(request.limit);
    return sql;
}

// Returns the detail column (index 3) of EXPLAIN QUERY PLAN for the store query a fetch or count
// would run, without stale exclusions. It is empty for resident entities, a closed store or a
// statement that fails to prepare.
QStringList ManagedObjectContext::queryPlan(const FetchRequest &request, bool countOnly) {
    QStringList plan;
    const EntityDescription *entity = m_model.entity(request.entityName);
    if (!m_db || !entity || m_model.root(*entity).resident) return plan;
    const QByteArray sql =
        (QStringLiteral("EXPLAIN QUERY PLAN ") + storeSql(request, countOnly, {})).toUtf8();
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(m_db, sql.constData(), int(sql.size()), &stmt, nullptr) != SQLITE_OK) return plan;
    for (int i = 0; i < request.bindings.size(); ++i) bindValue(stmt, i + 1, request.bindings.at(i));
    while (sqlite3_step(stmt) == SQLITE_ROW) plan.append(columnText(stmt, 3));
    sqlite3_finalize(stmt);
    return plan;
}

// Loads the row on demand and awakes it. Unlike resolve, a deleted object or one of another kind
// gives null.
ManagedObject *ManagedObjectContext::objectWithRowId(const QString &entityName, qint64 rowId) {
    const EntityDescription *entity = m_model.entity(entityName);
    if (!entity) return nullptr;
    ManagedObject *o = m_identity.value(entity->table).value(rowId);
    if (!o && m_db && !m_model.root(*entity).resident) {
        QList<ManagedObject *> loaded;
        o = loadRow(entity->table, rowId, &loaded);
        awakeLoaded(loaded);
    }
    return o && !o->m_deleted && o->isKindOf(entityName) ? o : nullptr;
}

// Per-layout cache, built once by writePlan(), of the SQL a save needs: the INSERT of a whole row
// and, for each owned join, the statements to clear, measure, re-key and append its rows. The
// CachedStatement slots keep the prepared INSERTs across saves on one connection.
struct ManagedObjectContext::WritePlan {
    struct Join {
        CachedStatement add;
        // The owner's rows whose targets are of a kind this build reads; rows to targets it
        // cannot resolve (a kind of a newer build) are left as they are.
        QString clearSql;
        // The rows left and where the positions go on after them.
        QString leftSql;
        QString leftSortKeySql; // empty when the join has no sort column
        QString addSql;
        // Index into the layout's relationships.
        int relationship = -1;
        int sortAttribute = -1; // -1: the join has no sort column
    };
    QString insertSql;
    CachedStatement insert;
    QList<int> toOne; // relationship indexes written as columns, after the attributes
    QList<Join> joins;
};

// Keyed by layout address. The shared_ptr keeps each plan at one address when the map grows, so
// the references returned here stay good.
ManagedObjectContext::WritePlan &ManagedObjectContext::writePlan(const ManagedObjectModel::Layout &layout) {
    std::shared_ptr<WritePlan> &plan = m_writePlans[&layout];
    if (plan) return *plan;
    plan = std::make_shared<WritePlan>();
    const QString table = quoted(layout.entity->table);
    QStringList columns;
    for (const AttributeDescription &a : layout.attributes) columns.append(quoted(a.name));
    for (qsizetype i = 0; i < layout.relationships.size(); ++i) {
        const RelationshipDescription &r = layout.relationships.at(i);
        if (!r.toMany) {
            plan->toOne.append(int(i));
            columns.append(quoted(r.name));
        } else if (r.joinOwner) {
            WritePlan::Join join;
            join.relationship = int(i);
            join.sortAttribute =
                r.joinSortAttribute.isEmpty() ? -1 : layout.attributeIndex.find(r.joinSortAttribute);
            const QString joinTable = quoted(r.joinTable);
            QStringList kinds;
            // Only concrete kinds of the destination are named, e.g. destination kinds Item and
            // Photo give t.kind IN ('Item','Photo'); a join row to a target of a kind not named is
            // kept.
            for (const QString &k : m_model.kindsOf(r.destination))
                if (!m_model.entity(k)->abstract) kinds.append(QLatin1Char('\'') + k + QLatin1Char('\''));
            join.clearSql =
                QStringLiteral("DELETE FROM %1 WHERE owner = ? AND EXISTS (SELECT 1 FROM %2 t WHERE "
                               "t.id = %1.target AND t.kind IN (%3))")
                    .arg(joinTable, quoted(m_model.entity(r.destination)->table),
                         kinds.join(QLatin1Char(',')));
            // coalesce gives 0 when no rows are left, so new rows start at position 0; otherwise
            // they go on after the highest row left, e.g. kept positions 0 and 5 make the next one
            // 6.
            join.leftSql =
                QStringLiteral("SELECT count(*), coalesce(max(position) + 1, 0) FROM %1 WHERE owner = ?")
                    .arg(joinTable);
            if (join.sortAttribute >= 0)
                join.leftSortKeySql =
                    QStringLiteral("UPDATE %1 SET sortKey = ? WHERE owner = ?").arg(joinTable);
            join.addSql =
                join.sortAttribute >= 0
                    ? QStringLiteral("INSERT INTO %1 (owner, target, position, sortKey) VALUES (?, ?, ?, ?)")
                          .arg(quoted(r.joinTable))
                    : QStringLiteral("INSERT INTO %1 (owner, target, position) VALUES (?, ?, ?)")
                          .arg(quoted(r.joinTable));
            plan->joins.append(join);
        }
    }
    // Two more marks for id and kind, e.g. 3 attributes and 1 to-one give 6 placeholders.
    const QStringList marks(columns.size() + 2, QStringLiteral("?"));
    plan->insertSql = QStringLiteral("INSERT INTO %1 (id, kind, %2) VALUES (%3)")
                          .arg(table, columns.join(QStringLiteral(", ")), marks.join(QStringLiteral(", ")));
    return *plan;
}

// Writes only the columns whose bits are set in m_dirtyColumns. Bit c is attribute c below the
// attribute count and to-one relationship c minus that count above it, e.g. 4 attributes with bits
// 1 and 5 set give SET on attribute 1 and relationship 1. Each distinct set of columns makes its
// own cached statement.
bool ManagedObjectContext::updateObject(ManagedObject *object, StoreError *error) {
    const quint64 dirty = object->m_dirtyColumns;
    if (!dirty) return true; // only its join rows changed
    const ManagedObjectModel::Layout &layout = *object->m_layout;
    const int attributeCount = int(layout.attributes.size());
    QStringList sets;
    for (int c = 0; c < 64; ++c) {
        if (!(dirty & (quint64(1) << c))) continue;
        const QString &name = c < attributeCount ? layout.attributes.at(c).name
                                                 : layout.relationships.at(c - attributeCount).name;
        sets.append(quoted(name) + QStringLiteral(" = ?"));
    }
    sqlite3_stmt *stmt = prepare(QStringLiteral("UPDATE %1 SET %2 WHERE id = ?")
                                     .arg(quoted(layout.entity->table), sets.join(QStringLiteral(", "))),
                                 error);
    if (!stmt) return false;
    int index = 1;
    for (int c = 0; c < 64; ++c) {
        if (!(dirty & (quint64(1) << c))) continue;
        if (c < attributeCount) {
            const QVariant &v = object->m_values.at(c);
            // An unset Boolean is written as 0, matching the column's NOT NULL DEFAULT 0.
            if (!v.isValid() && layout.attributes.at(c).type == AttributeType::Boolean)
                sqlite3_bind_int64(stmt, index++, 0);
            else
                bindValue(stmt, index++, v);
        } else {
            ManagedObject *target = object->m_links.at(c - attributeCount).one;
            // A deleted target is written as NULL, the same as no target.
            if (target && !target->m_deleted)
                sqlite3_bind_int64(stmt, index++, target->m_rowId);
            else
                sqlite3_bind_null(stmt, index++);
        }
    }
    sqlite3_bind_int64(stmt, index, object->m_rowId);
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) {
        setError(error, rc, QStringLiteral("updating ") + layout.entity->table);
        return false;
    }
    // No row matched: it went behind this context's back (another writer, a damaged store) and
    // the changes would be written nowhere. An UPDATE counts every row it matched, also one whose
    // values it left as they were.
    if (sqlite3_changes(m_db) == 0) {
        setError(error, StoreError::RowMissing,
                 QStringLiteral("row %1 of %2 is no longer in the store")
                     .arg(object->m_rowId)
                     .arg(layout.entity->table));
        return false;
    }
    return true;
}

// Inserts the whole row with values in the INSERT's column order: id, kind, each attribute, then
// each to-one target's id. Updates go to updateObject.
bool ManagedObjectContext::writeObject(ManagedObject *object, bool insert, StoreError *error) {
    if (!insert) return updateObject(object, error);
    WritePlan &plan = writePlan(*object->m_layout);
    sqlite3_stmt *stmt = prepared(plan.insert, plan.insertSql, error);
    if (!stmt) return false;
    int index = 1;
    if (insert) {
        sqlite3_bind_int64(stmt, index++, object->m_rowId);
        bindValue(stmt, index++, object->m_entity->name);
    }
    const QList<AttributeDescription> &attributes = object->m_layout->attributes;
    for (qsizetype i = 0; i < attributes.size(); ++i) {
        const QVariant &v = object->m_values.at(i);
        if (!v.isValid() && attributes.at(i).type == AttributeType::Boolean)
            sqlite3_bind_int64(stmt, index++, 0);
        else
            bindValue(stmt, index++, v);
    }
    for (int r : plan.toOne) {
        ManagedObject *target = object->m_links.at(r).one;
        if (target && !target->m_deleted)
            sqlite3_bind_int64(stmt, index++, target->m_rowId);
        else
            sqlite3_bind_null(stmt, index++);
    }
    if (!insert) sqlite3_bind_int64(stmt, index++, object->m_rowId);
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) {
        setError(error, rc,
                 (insert ? QStringLiteral("inserting into ") : QStringLiteral("updating ")) +
                     object->m_entity->table);
        return false;
    }
    return true;
}

// True when an attribute used as some join's sort key is among the dirty columns; the join rows
// carry a copy of it in sortKey and must be rewritten.
bool ManagedObjectContext::sortKeyChanged(const ManagedObject *object) {
    for (const WritePlan::Join &join : writePlan(*object->m_layout).joins)
        if (join.sortAttribute >= 0 && (object->m_dirtyColumns & (quint64(1) << join.sortAttribute)))
            return true;
    return false;
}

// Rewrites the object's owned join rows from its in-memory lists. For a saved owner, rows to
// targets of known kinds are deleted first, the rows left get the owner's current sortKey, and new
// rows are numbered after them. An inserted owner has no rows yet and starts at position 0.
// Deleted targets are skipped.
bool ManagedObjectContext::writeJoins(ManagedObject *object, StoreError *error) {
    WritePlan &plan = writePlan(*object->m_layout);
    for (WritePlan::Join &join : plan.joins) {
        qint64 position = 0;
        if (object->m_state == ManagedObject::State::Saved) {
            sqlite3_stmt *clear = prepare(join.clearSql, error);
            if (!clear) return false;
            sqlite3_bind_int64(clear, 1, object->m_rowId);
            int rc = sqlite3_step(clear);
            sqlite3_reset(clear);
            if (rc != SQLITE_DONE) {
                setError(error, rc, join.clearSql);
                return false;
            }
            // Rows left point to targets this build cannot resolve: they stay where they are, for
            // a build that knows them, and the targets known here follow them in their order.
            sqlite3_stmt *left = prepare(join.leftSql, error);
            if (!left) return false;
            sqlite3_bind_int64(left, 1, object->m_rowId);
            rc = sqlite3_step(left);
            const qint64 leftCount = rc == SQLITE_ROW ? sqlite3_column_int64(left, 0) : 0;
            position = rc == SQLITE_ROW ? sqlite3_column_int64(left, 1) : 0;
            sqlite3_reset(left);
            if (rc != SQLITE_ROW) {
                setError(error, rc, join.leftSql);
                return false;
            }
            if (leftCount > 0 && !join.leftSortKeySql.isEmpty()) {
                // Their sort key follows the owner's, like that of the rows written below.
                sqlite3_stmt *sortKey = prepare(join.leftSortKeySql, error);
                if (!sortKey) return false;
                bindValue(sortKey, 1, object->m_values.at(join.sortAttribute));
                sqlite3_bind_int64(sortKey, 2, object->m_rowId);
                rc = sqlite3_step(sortKey);
                sqlite3_reset(sortKey);
                if (rc != SQLITE_DONE) {
                    setError(error, rc, join.leftSortKeySql);
                    return false;
                }
            }
        }
        const QList<ManagedObject *> &targets = object->m_links.at(join.relationship).many;
        // An empty list needs no inserts; a saved owner's rows were already cleared above.
        if (targets.isEmpty()) continue;
        sqlite3_stmt *add = prepared(join.add, join.addSql, error);
        if (!add) return false;
        for (ManagedObject *target : targets) {
            if (target->m_deleted) continue;
            sqlite3_bind_int64(add, 1, object->m_rowId);
            sqlite3_bind_int64(add, 2, target->m_rowId);
            // Positions run on from the start found above, e.g. start 6 with three targets gives
            // 6, 7 and 8.
            sqlite3_bind_int64(add, 3, position++);
            if (join.sortAttribute >= 0) bindValue(add, 4, object->m_values.at(join.sortAttribute));
            const int rc = sqlite3_step(add);
            sqlite3_reset(add);
            if (rc != SQLITE_DONE) {
                setError(error, rc, join.addSql);
                return false;
            }
        }
    }
    return true;
}

// Writes every pending change in one transaction. A failure caused by rows another writer removed
// or ids it took (RowMissing or any constraint failure) is handed to settleRowsChangedElsewhere,
// and the write is tried again, at most five times in all. Any other failure, or one nothing could
// settle, is reported as it came.
bool ManagedObjectContext::save(StoreError *error) {
    if (error) *error = {};
    // Nothing pending succeeds even without a store.
    if (!hasChanges()) return true;
    if (!m_db) {
        setError(error, StoreError::NotOpen, QStringLiteral("no store to save to"));
        return false;
    }
    // Emitted once, before the first attempt, not again on each retry.
    emit willSave();
    // Another writer (a tool, a damaged copy) may have removed a row this save changes or links
    // to, or taken the id of a new one. Left as it is, that one change would fail every later
    // save, new messages included, until the next start.
    for (int attempt = 0;; ++attempt) {
        StoreError failure;
        if (writePending(&failure)) return true;
        const bool rowsInQuestion =
            failure.code == StoreError::RowMissing || (failure.extendedCode & 0xff) == SQLITE_CONSTRAINT;
        if (attempt >= 4 || !rowsInQuestion || !settleRowsChangedElsewhere()) {
            if (error) *error = failure;
            return false;
        }
    }
}

// True when the row is there or the query cannot answer; only SQLITE_DONE without a row means
// gone.
bool ManagedObjectContext::rowExists(const ManagedObject *object) {
    sqlite3_stmt *stmt =
        prepare(QStringLiteral("SELECT 1 FROM %1 WHERE id = ?").arg(quoted(object->m_entity->table)), nullptr);
    if (!stmt) return true; // unknown: taken as there
    sqlite3_bind_int64(stmt, 1, object->m_rowId);
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    return rc != SQLITE_DONE;
}

// Checks the saved objects a pending save writes or links to, deleting here each one whose row is
// gone, and moves each new object whose id is already taken to a free id. Returns whether anything
// changed, so save() retries only when another try can turn out differently.
bool ManagedObjectContext::settleRowsChangedElsewhere() {
    // The saved objects this save writes or links to, and the new ones.
    QList<ManagedObject *> saved;
    QSet<ManagedObject *> seen;
    auto consider = [&](ManagedObject *o) {
        if (o && !o->m_deleted && o->m_state == ManagedObject::State::Saved && !seen.contains(o)) {
            seen.insert(o);
            saved.append(o);
        }
    };
    // A copy, because deleteObject below changes m_updatedOrder.
    const QList<ManagedObject *> writing = m_inserted + m_updatedOrder;
    for (ManagedObject *o : writing) {
        consider(o);
        for (const ManagedObject::Link &link : std::as_const(o->m_links)) {
            consider(link.one);
            for (ManagedObject *target : link.many) consider(target);
        }
    }
    bool settled = false;
    for (ManagedObject *o : std::as_const(saved)) {
        if (rowExists(o)) continue;
        // The other writer's delete wins: the object goes here too, and its links with it.
        qWarning("ManagedObjectContext: row %lld of %s was removed by another writer", o->m_rowId,
                 qPrintable(o->m_entity->table));
        // The DELETE this queues finds no row on the next try, which is not an error.
        deleteObject(o);
        settled = true;
    }
    for (ManagedObject *o : std::as_const(m_inserted)) {
        if (!rowExists(o)) continue;
        // Its id was taken meanwhile: a new one past every row of the table.
        const QString &table = o->m_entity->table;
        sqlite3_stmt *stmt = prepare(QStringLiteral("SELECT max(id) FROM %1").arg(quoted(table)), nullptr);
        if (!stmt) continue;
        const qint64 highest = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : 0;
        sqlite3_reset(stmt);
        // operator[] below may add keys, so the cached map pointers are dropped first.
        forgetTableMaps();
        m_identity[table].remove(o->m_rowId);
        // E.g. last id 41 and a store max of 57 move the object to 58, and the counter with it.
        o->m_rowId = m_lastRowId[table] = std::max(m_lastRowId.value(table), highest) + 1;
        m_identity[table].insert(o->m_rowId, o);
        // Which of two rows with one value comes first may have changed.
        for (ValueIndex &index : m_valueIndexes) ++index.changes;
        settled = true;
    }
    return settled;
}

// Opens a read transaction for the rest of the current main-queue pass, so the lookups of that
// pass share one snapshot and one lock instead of one per statement; the end-of-pass block commits
// it. Nothing happens when a transaction is already open or the store is closed.
void ManagedObjectContext::readInPassTransaction() {
    if (m_passTransaction || !m_db || !sqlite3_get_autocommit(m_db)) return;
    // Only in a pass of the main queue that ends by itself: a nested loop (a dialog) could keep
    // the transaction, and with it a snapshot that no longer sees other writers, for long.
    if (dispatch::Queue::current() != dispatch::Queue::main().get() ||
        !dispatch::Queue::mainRunsOnQtThread() || QThread::currentThread()->loopLevel() > 1)
        return;
    dispatch::Queue::Block end = [context = QPointer<ManagedObjectContext>(this)] {
        if (context) context->endPassTransaction();
    };
    // The block is registered before BEGIN: if the queue will not run it, no transaction is opened
    // that nothing would end.
    if (!dispatch::Queue::main()->atEndOfPass(end)) return;
    // A plain BEGIN is deferred: it takes no lock until the first read.
    m_passTransaction = executePrepared(m_begin, QStringLiteral("BEGIN"), nullptr);
}

void ManagedObjectContext::endPassTransaction() {
    // exchange clears the flag first; nothing is done when writePending already took the
    // transaction over or it has ended.
    if (!std::exchange(m_passTransaction, false) || !m_db || sqlite3_get_autocommit(m_db)) return;
    // Nothing was written in it: ending it keeps and loses nothing.
    if (!executePrepared(m_commit, QStringLiteral("COMMIT"), nullptr))
        execute(QStringLiteral("ROLLBACK"), nullptr);
}

// Order inside the transaction: deletes, then inserted rows, then their join rows, so every new
// row exists before links to it, then updates with their join rows. References are deferred, so
// only the state at COMMIT must hold. On success every object is marked saved and clean, the lists
// are emptied and the written objects become release candidates.
bool ManagedObjectContext::writePending(StoreError *error) {
    // The read transaction of this pass, when open, becomes the save's: its first write takes the
    // write lock, and the duplicate checks made in it hold for what is written.
    const bool inPass = std::exchange(m_passTransaction, false) && !sqlite3_get_autocommit(m_db);
    // Prepared once: every save would otherwise parse both statements again.
    if (!inPass && !executePrepared(m_beginImmediate, QStringLiteral("BEGIN IMMEDIATE"), error)) return false;
    bool ok = true;
    for (ManagedObject *o : std::as_const(m_deleted)) {
        sqlite3_stmt *stmt =
            prepare(QStringLiteral("DELETE FROM %1 WHERE id = ?").arg(quoted(o->m_entity->table)), error);
        if (!stmt) {
            ok = false;
            break;
        }
        sqlite3_bind_int64(stmt, 1, o->m_rowId);
        const int rc = sqlite3_step(stmt);
        sqlite3_reset(stmt);
        if (rc != SQLITE_DONE) {
            setError(error, rc, QStringLiteral("deleting from ") + o->m_entity->table);
            ok = false;
            break;
        }
    }
    for (ManagedObject *o : std::as_const(m_inserted)) {
        if (!ok) break;
        ok = writeObject(o, true, error);
    }
    // A second loop, so join rows are written only once every inserted row exists.
    for (ManagedObject *o : std::as_const(m_inserted)) {
        if (!ok) break;
        ok = writeJoins(o, error);
    }
    for (ManagedObject *o : std::as_const(m_updatedOrder)) {
        if (!ok) break;
        ok = writeObject(o, false, error) &&
             (!o->m_joinDirty && !sortKeyChanged(o) ? true : writeJoins(o, error));
    }
    if (ok) ok = executePrepared(m_commit, QStringLiteral("COMMIT"), error);
    if (!ok) {
        // Nothing of this save reaches the file; every change stays pending for the next one.
        if (!sqlite3_get_autocommit(m_db)) execute(QStringLiteral("ROLLBACK"), nullptr);
        // Another connection wrote since the pass began reading, or holds the write lock (taking
        // it from a read transaction does not wait): the save starts over in a transaction of
        // its own, which waits for the lock as a save always did.
        if (inPass) {
            if (error) *error = {};
            // The retry runs with the flag already cleared, so it opens its own transaction and
            // recurses at most once.
            return writePending(error);
        }
        return false;
    }
    for (ManagedObject *o : std::as_const(m_inserted)) {
        o->m_state = ManagedObject::State::Saved;
        o->m_joinDirty = false;
        releaseDeferred(o);
    }
    for (ManagedObject *o : std::as_const(m_updatedOrder)) {
        o->m_updated = false;
        o->m_joinDirty = false;
        o->m_dirtyColumns = 0;
        releaseDeferred(o);
    }
    const QList<ManagedObject *> written = m_inserted + m_updatedOrder + m_deleted;
    m_inserted.clear();
    m_updated.clear();
    m_updatedOrder.clear();
    m_deleted.clear();
    if (m_releasesUnheld)
        for (ManagedObject *o : written) noteReleaseCandidate(o);
    emit didSave();
    return true;
}

// SQLite answers a sound store with the single line "ok"; any other output is the list of problems
// found.
bool ManagedObjectContext::integrityCheck(QStringList *problems, StoreError *error) {
    if (error) *error = {};
    if (problems) problems->clear();
    sqlite3_stmt *stmt = prepare(QStringLiteral("PRAGMA integrity_check"), error);
    if (!stmt) return false;
    QStringList lines;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) lines.append(columnText(stmt, 0));
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) {
        setError(error, rc, QStringLiteral("integrity check"));
        if (problems) *problems = lines;
        return false;
    }
    const bool ok = lines == QStringList{QStringLiteral("ok")};
    if (!ok && problems) *problems = lines;
    return ok;
}

// Whether a live object of the entity holds `value` under key, compared as a qint64 variant.
// Memory answers for resident tables and for unsaved objects. The store lookup per entity and key
// is built once and names only kinds that have the attribute; "-" marks a pair no kind has,
// answered false without SQL. Store rows of objects deleted or updated here are skipped.
bool ManagedObjectContext::hasObjectWithInteger(const QString &entityName, const QString &key, qint64 value) {
    const EntityDescription *entity = m_model.entity(entityName);
    if (!entity) return false;
    const QString &table = entity->table;
    const QVariant wanted(value);
    // The attribute's place is the same for every object of one layout.
    const ManagedObjectModel::Layout *lastLayout = nullptr;
    int column = -1;
    const auto matches = [&](const ManagedObject *o) {
        if (o->m_deleted || o->m_entity->table != table || !ManagedObjectModel::isKindOf(o->m_entity, entity))
            return false;
        if (o->m_layout != lastLayout) {
            lastLayout = o->m_layout;
            column = lastLayout ? lastLayout->attributeIndex.find(key) : -1;
        }
        return column >= 0 && o->m_values.at(column) == wanted;
    };
    if (m_model.root(*entity).resident) {
        for (const ManagedObject *o : m_resident.value(table))
            if (matches(o)) return true;
        return false;
    }
    // Unsaved objects answer from memory; their stored rows (if any) no longer tell the truth.
    for (const ManagedObject *o : std::as_const(m_inserted))
        if (matches(o)) return true;
    for (const ManagedObject *o : std::as_const(m_updatedOrder))
        if (matches(o)) return true;
    if (!m_db) return false;
    IntegerLookup &lookup = m_integerLookups[{entity, key}];
    QString &sql = lookup.sql;
    if (sql.isEmpty()) {
        // Only kinds that have the attribute: a column of another kind sharing the table is not it.
        QStringList kinds;
        for (const QString &k : m_model.kindsOf(entityName))
            if (const ManagedObjectModel::Layout *layout = m_model.layout(k);
                layout && layout->attributeIndex.find(key) >= 0)
                kinds.append(QLatin1Char('\'') + k + QLatin1Char('\''));
        sql = kinds.isEmpty() ? QStringLiteral("-")
                              : QStringLiteral("SELECT t.id FROM %1 t WHERE t.%2 = ? AND t.kind IN (%3)")
                                    .arg(quoted(table), quoted(key), kinds.join(QLatin1Char(',')));
    }
    if (sql == QLatin1String("-")) return false;
    // Runs inside the pass's read transaction, so repeated checks in one pass share one snapshot,
    // and a save in that pass writes in the same transaction.
    readInPassTransaction();
    sqlite3_stmt *stmt = prepared(lookup.statement, sql, nullptr);
    if (!stmt) return false;
    sqlite3_bind_int64(stmt, 1, value);
    bool found = false;
    // Several rows may carry the value; the first one not stale here decides.
    while (!found && sqlite3_step(stmt) == SQLITE_ROW) {
        const qint64 id = sqlite3_column_int64(stmt, 0);
        // A row deleted or changed here but not saved yet does not count (changed ones were
        // asked above).
        const auto stale = [&](const QList<ManagedObject *> &objects) {
            for (const ManagedObject *o : objects)
                if (o->m_rowId == id && o->m_entity->table == table) return true;
            return false;
        };
        found = !stale(m_deleted) && !stale(m_updatedOrder);
    }
    sqlite3_reset(stmt);
    return found;
}

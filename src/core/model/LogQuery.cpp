/*
 * Builds and runs the history queries of a user or a room. `request` pairs an SQL part (source,
 * condition, order, bindings) with an in-memory predicate and ordering that mirror it, so the
 * context can match stored rows and unsaved objects alike. Pages follow the key (timeReceived,
 * rowId), newest first: the key of a page's last entry, passed to `before`, yields the next older
 * page. `count`, `newest` and `before` all go through `request`. `countEverywhere` builds its own
 * join without the chat condition.
 */
#include "core/model/LogQuery.h"

#include "core/model/Chat.h"
#include "core/model/LogEntry.h"
#include "core/model/User.h"
#include "platform/store/ManagedObjectContext.h"

namespace {

// Newest first; an entry without a time sorts last, as NULL does in the store.
bool olderThanKey(const LogEntry *e, const QDateTime &t, qint64 id) {
    const QDateTime et = e->timeReceived();
    // An entry with no time never passes a paged filter in memory, just as its NULL fails every
    // comparison in SQL.
    if (!et.isValid()) return false; // the store's comparison with NULL is never true
    // Strictly older by time, or at the same time with a smaller row id. With key (1000 ms, 42),
    // an entry at 1000 ms with id 41 passes, id 43 does not, and any entry at 999 ms passes.
    return et < t || (et == t && e->rowId() < id);
}

QList<LogEntry *> asEntries(const QList<ManagedObject *> &objects) {
    QList<LogEntry *> out;
    out.reserve(objects.size());
    for (ManagedObject *o : objects)
        if (auto *e = dynamic_cast<LogEntry *>(o)) out.append(e);
    return out;
}

} // namespace

FetchRequest LogQuery::request(const ManagedObject *owner) { return request(owner, false, {}, 0); }

FetchRequest LogQuery::request(const ManagedObject *owner, bool paged, const QDateTime &timeReceived,
                               qint64 rowId) {
    FetchRequest r;
    r.entityName = QString::fromLatin1(LogEntry::EntityName);
    r.lessThan = [](const ManagedObject *a, const ManagedObject *b) {
        return LogEntry::newerThan(static_cast<const LogEntry *>(a), static_cast<const LogEntry *>(b));
    };
    // The store keeps times as epoch milliseconds; an invalid time binds 0.
    const qint64 key = timeReceived.isValid() ? timeReceived.toMSecsSinceEpoch() : 0;
    if (const auto *user = dynamic_cast<const User *>(owner)) {
        // Walks the join rows of the user in (sortKey, owner) order: no sort, no table scan.
        r.from = QStringLiteral("log_entry_users j JOIN log_entries t ON t.id = j.owner");
        // Only lines outside any room belong to a user's own history.
        r.where = QStringLiteral("j.target = ? AND t.\"chat\" IS NULL");
        r.bindings = {user->rowId()};
        r.orderBy = QStringLiteral("j.sortKey DESC, j.owner DESC");
        if (paged) {
            r.where += QStringLiteral(" AND (j.sortKey < ? OR (j.sortKey = ? AND j.owner < ?))");
            r.bindings << key << key << rowId;
        }
        r.predicate = [user, paged, timeReceived, rowId](const ManagedObject *o) {
            const auto *e = static_cast<const LogEntry *>(o);
            // The const_cast is needed only because `contains` takes a non-const `User *`.
            if (e->chat() || !e->user().contains(const_cast<User *>(user))) return false;
            return !paged || olderThanKey(e, timeReceived, rowId);
        };
    } else if (const auto *chat = dynamic_cast<const Chat *>(owner)) {
        r.where = QStringLiteral("t.\"chat\" = ?");
        r.bindings = {chat->rowId()};
        r.orderBy = QStringLiteral("t.\"timeReceived\" DESC, t.id DESC");
        if (paged) {
            r.where +=
                QStringLiteral(" AND (t.\"timeReceived\" < ? OR (t.\"timeReceived\" = ? AND t.id < ?))");
            r.bindings << key << key << rowId;
        }
        r.predicate = [chat, paged, timeReceived, rowId](const ManagedObject *o) {
            const auto *e = static_cast<const LogEntry *>(o);
            if (e->chat() != chat) return false;
            return !paged || olderThanKey(e, timeReceived, rowId);
        };
    } else {
        // Any other owner matches nothing, both in SQL and in memory.
        r.where = QStringLiteral("0");
        r.predicate = [](const ManagedObject *) { return false; };
    }
    return r;
}

qint64 LogQuery::count(const ManagedObject *owner) {
    // An owner without a context has no store to count in, so the count is 0.
    if (!owner || !owner->managedObjectContext()) return 0;
    return owner->managedObjectContext()->count(request(owner));
}

qint64 LogQuery::countEverywhere(const User *user) {
    if (!user || !user->managedObjectContext()) return 0;
    FetchRequest r;
    r.entityName = QString::fromLatin1(LogEntry::EntityName);
    r.from = QStringLiteral("log_entry_users j JOIN log_entries t ON t.id = j.owner");
    // There is no chat condition here, so lines in rooms are counted as well.
    r.where = QStringLiteral("j.target = ?");
    r.bindings = {user->rowId()};
    r.predicate = [user](const ManagedObject *o) {
        return static_cast<const LogEntry *>(o)->user().contains(const_cast<User *>(user));
    };
    return user->managedObjectContext()->count(r);
}

QList<LogEntry *> LogQuery::newest(const ManagedObject *owner, int n) {
    // A non-positive n gives an empty list without touching the store.
    if (!owner || !owner->managedObjectContext() || n <= 0) return {};
    FetchRequest r = request(owner);
    r.limit = n;
    return asEntries(owner->managedObjectContext()->executeFetch(r));
}

QList<LogEntry *> LogQuery::before(const ManagedObject *owner, const QDateTime &timeReceived, qint64 rowId,
                                   int n) {
    if (!owner || !owner->managedObjectContext() || n <= 0) return {};
    FetchRequest r = request(owner, true, timeReceived, rowId);
    // The limit applies after the key filter, so this returns at most n entries strictly older
    // than the key.
    r.limit = n;
    return asEntries(owner->managedObjectContext()->executeFetch(r));
}

#include "platform/store/ManagedObjectContext.h"
#include "core/model/Group.h"
#include "core/model/Me.h"
#include "core/model/Message.h"
#include "core/model/MessageForForwarding.h"
#include "core/model/User.h"
#include "core/model/UserListModel.h"
#include "platform/dispatch/Queue.h"
#include "platform/store/ObjectHold.h"
#include "support/EventLoopWait.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <functional>
#include <string>
#include <thread>

namespace {

class StoreOpenTest : public ::testing::Test {
protected:
    QString file(const char *name) const { return dir.filePath(QString::fromLatin1(name)); }
    static void writeFile(const QString &path, const QByteArray &bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    static void rawExec(const QString &path, const char *sql) {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
        sqlite3_close(db);
    }
    static QString pragma(ManagedObjectContext &ctx, const char *name) {
        sqlite3_stmt *stmt = nullptr;
        QString out;
        sqlite3_prepare_v2(ctx.database(), (QByteArray("PRAGMA ") + name).constData(), -1, &stmt, nullptr);
        if (sqlite3_step(stmt) == SQLITE_ROW)
            out = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)));
        sqlite3_finalize(stmt);
        return out;
    }
    // The first column of the first row of a query, as text.
    static std::string scalar(sqlite3 *db, const QString &sql) {
        sqlite3_stmt *stmt = nullptr;
        std::string out;
        if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0))
            out = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
        sqlite3_finalize(stmt);
        return out;
    }
    QTemporaryDir dir;
};

TEST_F(StoreOpenTest, NewStoreHasItsSettingsAndSchemaVersion) {
    ManagedObjectContext ctx(UserListModel::model());
    StoreError error;
    ASSERT_TRUE(ctx.open(file("s.storedata"), &error)) << error.message.toStdString();
    EXPECT_EQ(pragma(ctx, "journal_mode"), "wal");
    EXPECT_EQ(pragma(ctx, "synchronous"), "2"); // FULL
    EXPECT_EQ(pragma(ctx, "foreign_keys"), "1");
    EXPECT_EQ(pragma(ctx, "user_version"), "2");
    QStringList problems;
    EXPECT_TRUE(ctx.integrityCheck(&problems));
    EXPECT_TRUE(problems.isEmpty());
    EXPECT_FALSE(ctx.hasChanges());
}

struct BadFile {
    const char *what;
    QByteArray bytes;
    int code;
    bool corrupt;
};

TEST_F(StoreOpenTest, OpenErrorsCarryTheSqliteCode) {
    QByteArray header("SQLite format 3");
    header.append('\0');
    const QList<BadFile> cases = {
        {"text file", QByteArray("this is not a database, just some text that is long enough ").repeated(40),
         SQLITE_NOTADB, true},
        {"header then garbage", header + QByteArray(4096, '\x7f'), SQLITE_CORRUPT, true},
    };
    for (const BadFile &c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = file(c.what);
        writeFile(path, c.bytes);
        ManagedObjectContext ctx(UserListModel::model());
        StoreError error;
        EXPECT_FALSE(ctx.open(path, &error));
        EXPECT_FALSE(ctx.isOpen());
        EXPECT_TRUE(error.code == SQLITE_NOTADB || error.code == SQLITE_CORRUPT) << error.code;
        EXPECT_EQ(error.isCorrupt(), c.corrupt);
        // Nothing was written over the damaged file.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), c.bytes);
    }
    ManagedObjectContext ctx(UserListModel::model());
    StoreError error;
    EXPECT_FALSE(ctx.open(dir.path(), &error)); // a folder
    EXPECT_EQ(error.code, SQLITE_CANTOPEN);
    EXPECT_FALSE(error.isCorrupt());
    EXPECT_FALSE(ctx.open(file("missing/sub/s.storedata"), &error));
    EXPECT_EQ(error.code, SQLITE_CANTOPEN);
}

TEST_F(StoreOpenTest, NewerOrForeignSchemaIsRefusedWithoutTouchingIt) {
    const QString newer = file("newer");
    rawExec(newer, "CREATE TABLE x(a); PRAGMA user_version=7");
    ManagedObjectContext ctx(UserListModel::model());
    StoreError error;
    EXPECT_FALSE(ctx.open(newer, &error));
    EXPECT_EQ(error.code, StoreError::SchemaTooNew);

    const QString mismatch = file("mismatch");
    rawExec(mismatch, "CREATE TABLE tree_items(id INTEGER PRIMARY KEY, kind TEXT); PRAGMA user_version=1");
    EXPECT_FALSE(ctx.open(mismatch, &error));
    EXPECT_EQ(error.code, StoreError::SchemaMismatch);
}

TEST_F(StoreOpenTest, BadRowsAreDroppedButKeptInTheFile) {
    const QString path = file("s.storedata");
    {
        ManagedObjectContext ctx(UserListModel::model());
        ASSERT_TRUE(ctx.open(path));
        ctx.insert<User>()->setUserId("A1");
        ctx.insert<User>()->setUserId("A2");
        ASSERT_TRUE(ctx.save());
    }
    rawExec(
        path,
        "UPDATE tree_items SET kind = 'Robot' WHERE userId = 'A2';"
        "UPDATE tree_items SET sessionId = 'not a number', seenLastTime = 'yesterday' WHERE userId = 'A1';"
        "INSERT INTO log_entries(id, kind) VALUES (50, 'Hologram');");
    ManagedObjectContext ctx(UserListModel::model());
    StoreError error;
    ASSERT_TRUE(ctx.open(path, &error)) << error.message.toStdString();
    const QList<User *> users = ctx.fetch<User>();
    ASSERT_EQ(users.size(), 1);
    EXPECT_EQ(users.first()->userId(), "A1");
    EXPECT_EQ(users.first()->sessionId(), 0);
    EXPECT_EQ(users.first()->status(), "10"); // no usable seen time
    EXPECT_EQ(ctx.objectWithRowId("LogEntry", 50), nullptr);
    // New rows never take the id of a row that was left out.
    User *fresh = ctx.insert<User>();
    EXPECT_GT(fresh->rowId(), 2);
    // Changing another column leaves the unreadable values as they were.
    users.first()->setName("Ann");
    ASSERT_TRUE(ctx.save());
    EXPECT_TRUE(ctx.integrityCheck());
    auto text = [&](const char *sql) {
        sqlite3_stmt *stmt = nullptr;
        sqlite3_prepare_v2(ctx.database(), sql, -1, &stmt, nullptr);
        QString out;
        if (sqlite3_step(stmt) == SQLITE_ROW)
            out = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)));
        sqlite3_finalize(stmt);
        return out;
    };
    EXPECT_EQ(text("SELECT count(*) FROM tree_items WHERE kind = 'Robot'"), "1");
    EXPECT_EQ(
        text("SELECT name || '/' || sessionId || '/' || seenLastTime FROM tree_items WHERE userId = 'A1'"),
        "Ann/not a number/yesterday");
    EXPECT_EQ(text("SELECT count(*) FROM log_entries WHERE kind = 'Hologram'"), "1");
}

// The typed getters read a value in place when it is held with its own type, and convert it
// otherwise: either way they answer what value() converted answers, for empty, set and stored
// values, and for stored values of another storage class.
TEST_F(StoreOpenTest, TypedGettersAgreeWithTheConvertedValue) {
    const auto agree = [](User *u) {
        SCOPED_TRACE(u->rowId());
        EXPECT_EQ(u->userId(), u->value("userId").toString());
        EXPECT_EQ(u->name(), u->value("name").toString());
        EXPECT_EQ(u->userOffline(), u->value("userOffline").toBool());
        EXPECT_EQ(u->isUser(), u->value("isUser").toBool());
        EXPECT_EQ(u->sessionId(), u->value("sessionId").toLongLong());
        EXPECT_EQ(u->seenLastTime(), u->value("seenLastTime").toDateTime());
    };
    const QString path = file("typed.storedata");
    {
        ManagedObjectContext ctx(UserListModel::model());
        ASSERT_TRUE(ctx.open(path));
        User *empty = ctx.insert<User>();
        empty->setSeenLastTime({});
        User *set = ctx.insert<User>();
        set->setUserId("A1");
        set->setName("Ann");
        set->setUserOffline(true);
        set->setSessionId(42);
        set->setSeenLastTime(QDateTime::fromMSecsSinceEpoch(5000, Qt::UTC));
        agree(empty);
        agree(set);
        EXPECT_EQ(set->userId(), "A1");
        EXPECT_TRUE(set->userOffline());
        EXPECT_EQ(set->sessionId(), 42);
        ASSERT_TRUE(ctx.save());
    }
    rawExec(path,
            "UPDATE tree_items SET sessionId = '7', userOffline = 'yes', name = 12 WHERE userId = 'A1';");
    ManagedObjectContext ctx(UserListModel::model());
    ASSERT_TRUE(ctx.open(path));
    const QList<User *> users = ctx.fetch<User>();
    ASSERT_EQ(users.size(), 2);
    for (User *u : users) agree(u);
    EXPECT_EQ(users.last()->sessionId(), 7);
    EXPECT_EQ(users.last()->name(), "12");
}

TEST_F(StoreOpenTest, AbstractOrUnknownEntitiesCannotBeInserted) {
    ManagedObjectContext ctx(UserListModel::model());
    ASSERT_TRUE(ctx.openInMemory());
    EXPECT_EQ(ctx.insertObject("TreeItem"), nullptr);
    EXPECT_EQ(ctx.insertObject("Nothing"), nullptr);
    EXPECT_FALSE(ctx.hasChanges());
}

// Inserts of entities of several tables in turn, with deletions between them, each take the
// next id of their own table and are found by it, before and after the store is opened again.
TEST_F(StoreOpenTest, InsertsOfSeveralTablesInTurnTakeTheirTablesNextIds) {
    const QString path = file("s.storedata");
    const QStringList order = {"User", "User", "Group",   "Message", "User", "Chat",
                               "Me",   "User", "Message", "Group",   "User", "User"};
    QList<std::pair<QString, qint64>> kept; // entity, row id
    {
        ManagedObjectContext ctx(UserListModel::model());
        ASSERT_TRUE(ctx.open(path));
        QHash<QString, qint64> last; // table -> last id given
        for (qsizetype i = 0; i < order.size(); ++i) {
            ManagedObject *o = ctx.insertObject(order.at(i));
            ASSERT_NE(o, nullptr) << order.at(i).toStdString();
            const QString table = o->entity().table;
            EXPECT_EQ(o->rowId(), last.value(table) + 1) << i;
            last[table] = o->rowId();
            EXPECT_EQ(ctx.objectWithRowId(order.at(i), o->rowId()), o) << i;
            // Every third one goes again at once: its table's next insert still takes a new id.
            if (i % 3 == 1)
                ctx.deleteObject(o);
            else
                kept.append({order.at(i), o->rowId()});
        }
        ASSERT_TRUE(ctx.save());
    }
    ManagedObjectContext ctx(UserListModel::model());
    ASSERT_TRUE(ctx.open(path));
    for (const auto &[entity, rowId] : kept) {
        ManagedObject *o = ctx.objectWithRowId(entity, rowId);
        ASSERT_NE(o, nullptr) << entity.toStdString() << " " << rowId;
        EXPECT_EQ(o->entityName(), entity);
    }
    User *next = ctx.insert<User>();
    for (const auto &[entity, rowId] : kept) {
        if (ctx.model().entity(entity)->table == next->entity().table) {
            EXPECT_GT(next->rowId(), rowId);
        }
    }
    EXPECT_EQ(ctx.objectWithRowId("User", next->rowId()), next);
}

TEST_F(StoreOpenTest, AnotherConnectionSeesOnlySavedRows) {
    const QString path = file("s.storedata");
    ManagedObjectContext writer(UserListModel::model());
    ASSERT_TRUE(writer.open(path));
    Message *m = writer.insert<Message>();
    m->setMessage("x");
    ManagedObjectContext reader(UserListModel::model());
    ASSERT_TRUE(reader.open(path));
    FetchRequest all;
    all.entityName = "LogEntry";
    EXPECT_EQ(reader.count(all), 0);
    ASSERT_TRUE(writer.save());
    EXPECT_EQ(reader.count(all), 1);
}

// Look-ups by value answer what a walk over every object answers, through inserts, changes of
// the value (also back and forth and without notice), sub-entities, objects of another entity
// in the same table, deletions, and a store opened again.
TEST_F(StoreOpenTest, LookUpsByValueAgreeWithAWalkOverAllObjects) {
    const QString path = file("s.storedata");
    const QStringList values = {"A1", "A2", "A3", "A4", "General", ""};
    auto agree = [&](ManagedObjectContext &ctx, const char *step) {
        SCOPED_TRACE(step);
        for (const QString &v : values) {
            EXPECT_EQ(ctx.withValue<User>("userId", v), ctx.fetch<User>([&](const User *u) { return u->userId() == v; }))
                << v.toStdString();
            EXPECT_EQ(ctx.withValue<Group>("name", v), ctx.fetch<Group>([&](const Group *g) { return g->name() == v; }))
                << v.toStdString();
            // Indexes of a sub-entity and of the entity above both, on the same attributes.
            EXPECT_EQ(ctx.withValue<Me>("userId", v), ctx.fetch<Me>([&](const Me *m) { return m->userId() == v; }))
                << v.toStdString();
            EXPECT_EQ(ctx.withValue<TreeItem>("name", v),
                      ctx.fetch<TreeItem>([&](const TreeItem *t) { return t->name() == v; }))
                << v.toStdString();
            // The look-ups of one object take the first of the same answer.
            const QList<User *> users = ctx.fetch<User>([&](const User *u) { return u->userId() == v; });
            EXPECT_EQ(User::findByUserId(&ctx, v), v.isEmpty() || users.isEmpty() ? nullptr : users.first())
                << v.toStdString();
            const QList<Group *> groups = ctx.fetch<Group>([&](const Group *g) { return g->name() == v; });
            EXPECT_EQ(Group::findByName(&ctx, v), groups.isEmpty() ? nullptr : groups.first()) << v.toStdString();
        }
    };
    {
        ManagedObjectContext ctx(UserListModel::model());
        ASSERT_TRUE(ctx.open(path));
        agree(ctx, "empty");
        User *a = ctx.insert<User>();
        a->setUserId("A1");
        User *b = ctx.insert<User>();
        b->setUserId("A2");
        agree(ctx, "two users");
        Me *me = ctx.insert<Me>();
        me->setUserId("A1"); // a former local user under the same id
        Group *g = ctx.insert<Group>();
        g->setName("General");
        a->setName("General"); // a user's name is no group's
        agree(ctx, "a sub-entity and a group");
        b->setUserId("A3");
        b->setUserId("A2");
        a->setPrimitiveValue("userId", "A3");
        agree(ctx, "changed ids");
        ASSERT_TRUE(ctx.save());
        ctx.deleteObject(me);
        agree(ctx, "deleted");
        ASSERT_TRUE(ctx.save());
    }
    ManagedObjectContext ctx(UserListModel::model());
    ASSERT_TRUE(ctx.open(path));
    agree(ctx, "opened again");
    ASSERT_EQ(ctx.withValue<User>("userId", "A3").size(), 1);
    ctx.withValue<User>("userId", "A3").first()->setUserId("A1");
    ctx.insert<User>()->setUserId("A1");
    // Filled as it is inserted: indexed with its values from the start.
    User::HeardValues heard;
    heard.userId = QStringLiteral("A4");
    heard.name = QStringLiteral("General");
    User::insertHeard(&ctx, heard);
    agree(ctx, "changed after loading");
}

// The same look-up asked again right after a change gives the answer of a walk over every
// object, whatever the change: an answer given before must not outlive it.
TEST(LookUpByValueAgainTest, AChangeBetweenTwoAsksIsSeen) {
    struct Change {
        const char *what;
        std::function<void(ManagedObjectContext &, Group *first, Group *second, Group *third)> apply;
    };
    const QList<Change> changes = {
        {"nothing", [](ManagedObjectContext &, Group *, Group *, Group *) {}},
        {"the first renamed away",
         [](ManagedObjectContext &, Group *first, Group *, Group *) { first->setName("Other"); }},
        {"an earlier row renamed to it",
         [](ManagedObjectContext &, Group *first, Group *, Group *third) {
             first->setName("Other");
             (void)Group::findByName(third->managedObjectContext(), "Team");
             first->setName("Team");
         }},
        {"renamed without notice", [](ManagedObjectContext &, Group *first, Group *,
                                      Group *) { first->setPrimitiveValue("name", "Other"); }},
        {"the first deleted",
         [](ManagedObjectContext &ctx, Group *first, Group *, Group *) { ctx.deleteObject(first); }},
        {"every one renamed, then a new one",
         [](ManagedObjectContext &ctx, Group *first, Group *second, Group *third) {
             first->setName("A");
             second->setName("B");
             third->setName("C");
             (void)Group::findByName(&ctx, "Team");
             ctx.insert<Group>()->setName("Team");
         }},
        {"a user's id changed",
         [](ManagedObjectContext &ctx, Group *, Group *, Group *) { ctx.insert<User>()->setUserId("A1"); }},
    };
    for (const Change &c : changes) {
        SCOPED_TRACE(c.what);
        ManagedObjectContext ctx(UserListModel::model());
        Group *first = ctx.insert<Group>();
        Group *second = ctx.insert<Group>();
        Group *third = ctx.insert<Group>();
        first->setName("Team");
        second->setName("Other");
        third->setName("Team");
        ASSERT_EQ(Group::findByName(&ctx, "Team"), first);
        c.apply(ctx, first, second, third);
        const QList<Group *> walk = ctx.fetch<Group>([](const Group *g) { return g->name() == "Team"; });
        EXPECT_EQ(Group::findByName(&ctx, "Team"), walk.isEmpty() ? nullptr : walk.first());
    }
}

// The integer look-up answers as a fetch over everything would, through every kind of change:
// unsaved, saved, changed, deleted before and after a save, released from memory, and rows of
// another writer (of the entity, and of another kind in its table).
TEST_F(StoreOpenTest, IntegerLookUpsAgreeWithAFetch) {
    ManagedObjectContext ctx(UserListModel::model());
    ASSERT_TRUE(ctx.open(file("s.storedata")));
    ctx.setReleasesUnheldObjects(true);
    auto agree = [&](const char *step) {
        SCOPED_TRACE(step);
        for (qint64 id = 1; id <= 9; ++id) {
            const bool line =
                !ctx.fetch<Message>([id](const Message *m) { return m->messageId() == id; }).isEmpty();
            const bool held = !ctx.fetch<MessageForForwarding>(
                                      [id](const MessageForForwarding *m) { return m->messageId() == id; })
                                   .isEmpty();
            EXPECT_EQ(ctx.hasObjectWithInteger("Message", "messageId", id), line) << id;
            EXPECT_EQ(ctx.hasObjectWithInteger("LogEntry", "messageId", id), line) << id;
            EXPECT_EQ(ctx.hasObjectWithInteger("MessageForForwarding", "messageId", id), held) << id;
            EXPECT_EQ(User::messageIdExists(&ctx, id), line || held) << id;
        }
    };
    User *sender = ctx.insert<User>();
    sender->setUserId("A1");
    auto *one = ctx.insert<Message>();
    one->setMessageId(1);
    auto *two = ctx.insert<Message>();
    two->setMessageId(2);
    auto *copy = ctx.insert<MessageForForwarding>();
    copy->setMessageId(3);
    agree("unsaved");
    ASSERT_TRUE(ctx.save());
    agree("saved");
    one->setMessageId(4); // the stored row still says 1
    ctx.deleteObject(two);
    ctx.insert<Message>()->setMessageId(5);
    auto *gone = ctx.insert<Message>();
    gone->setMessageId(6);
    ctx.deleteObject(gone);
    copy->setMessageId(7);
    agree("changed and deleted, unsaved");
    ASSERT_TRUE(ctx.save());
    agree("changed and deleted, saved");
    QCoreApplication::processEvents(); // unheld lines leave memory
    agree("released");
    ASSERT_EQ(sqlite3_exec(ctx.database(),
                           "INSERT INTO log_entries (id, kind, messageId) VALUES (100, 'Message', 8), "
                           "(101, 'SystemMessage', 9)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    agree("rows of another writer");
    EXPECT_TRUE(ctx.hasObjectWithInteger("Message", "messageId", 8));
    EXPECT_FALSE(ctx.hasObjectWithInteger("Message", "messageId", 9));
}

// The duplicate checks of a pass of the main queue read in one transaction, which the save of the
// pass writes in. Another writer that commits between the check and the save, or holds the write
// lock then, makes the save start over in a transaction of its own: nothing is lost. A pass that
// saves nothing ends its transaction, so the next pass sees the other writer's rows and the log
// can be checkpointed whole.
TEST_F(StoreOpenTest, APassChecksAndSavesInOneTransaction) {
    ManagedObjectContext ctx(UserListModel::model());
    ASSERT_TRUE(ctx.open(file("s.storedata")));
    ctx.insert<Message>()->setMessageId(1);
    ASSERT_TRUE(ctx.save());
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(file("s.storedata").toUtf8().constData(), &other), SQLITE_OK);
    sqlite3_busy_timeout(other, 5000);
    const auto inPass = [](const std::function<void()> &block) {
        bool ran = false;
        dispatch::Queue::main()->async([&] {
            block();
            ran = true;
        });
        EXPECT_TRUE(waitUntil([&] { return ran; }));
        QCoreApplication::processEvents(); // the end of the pass
    };
    const auto rows = [&] {
        return scalar(other,
                      "SELECT group_concat(messageId) FROM (SELECT messageId FROM log_entries ORDER BY 1)");
    };
    struct Case {
        const char *what;
        const char *between; // run by the other connection between the check and the save
    };
    const Case cases[] = {
        {"alone", ""},
        {"another writer commits in between", "INSERT INTO log_entries (id, kind, messageId) VALUES (900, "
                                              "'Message', 90)"},
        {"another writer holds the write lock", "BEGIN IMMEDIATE"},
    };
    qint64 id = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ++id;
        std::thread release;
        inPass([&] {
            EXPECT_TRUE(ctx.hasObjectWithInteger("Message", "messageId", 1));
            EXPECT_FALSE(ctx.hasObjectWithInteger("Message", "messageId", id));
            EXPECT_FALSE(sqlite3_get_autocommit(ctx.database())); // the pass's read is open
            ASSERT_EQ(sqlite3_exec(other, c.between, nullptr, nullptr, nullptr), SQLITE_OK);
            if (!sqlite3_get_autocommit(other))
                release = std::thread([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
                });
            ctx.insert<Message>()->setMessageId(id);
            EXPECT_TRUE(ctx.save());
            EXPECT_TRUE(sqlite3_get_autocommit(ctx.database()));
        });
        if (release.joinable()) release.join();
    }
    EXPECT_EQ(rows(), "1,11,12,13,90");

    // Checked and nothing saved: ended with the pass.
    inPass([&] { EXPECT_FALSE(ctx.hasObjectWithInteger("Message", "messageId", 91)); });
    EXPECT_TRUE(sqlite3_get_autocommit(ctx.database()));
    ASSERT_EQ(sqlite3_exec(other, "INSERT INTO log_entries (id, kind, messageId) VALUES (901, 'Message', 91)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    inPass([&] { EXPECT_TRUE(ctx.hasObjectWithInteger("Message", "messageId", 91)); });
    int logFrames = -1, checkpointed = -2;
    ASSERT_EQ(
        sqlite3_wal_checkpoint_v2(other, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &logFrames, &checkpointed),
        SQLITE_OK);
    sqlite3_close(other);
}

// A saved object whose row went behind the context's back (another writer, a damaged store):
// its changes have nowhere to go, so the save fails, writes nothing of the rest and keeps every
// change; once that object is given up the rest is saved. An update that writes back the values
// the row holds matches its row and is no such failure.
// Another writer removed rows this context still has, or took the id of a new one: the removed
// objects go here too (their changes with them), the new one gets another id, and everything
// else is saved, now and by every later save.
TEST_F(StoreOpenTest, RowsRemovedOrTakenByAnotherWriterDoNotStopTheSave) {
    ManagedObjectContext ctx(UserListModel::model());
    ASSERT_TRUE(ctx.open(file("s.storedata")));
    User *kept = ctx.insert<User>();
    kept->setUserId("A1");
    User *changedGone = ctx.insert<User>();
    changedGone->setUserId("A2");
    User *linkedGone = ctx.insert<User>();
    linkedGone->setUserId("A3");
    auto *lineGone = ctx.insert<Message>();
    lineGone->setMessageId(1);
    lineGone->addUserObject(kept);
    ASSERT_TRUE(ctx.save());

    const QString users = "SELECT group_concat(userId || '=' || coalesce(name, ''), ',') FROM "
                          "(SELECT userId, name FROM tree_items ORDER BY id)";
    const QByteArray removal = "DELETE FROM tree_items WHERE id IN (" + QByteArray::number(changedGone->rowId()) +
                               "," + QByteArray::number(linkedGone->rowId()) +
                               "); DELETE FROM log_entries WHERE id = " + QByteArray::number(lineGone->rowId()) +
                               "; INSERT INTO log_entries (id, kind) VALUES (" +
                               QByteArray::number(lineGone->rowId() + 1) + ", 'SystemMessage')";
    ASSERT_EQ(sqlite3_exec(ctx.database(), removal.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
    kept->setName("Ann");
    changedGone->setName("Bob");        // an update of a row that is gone
    lineGone->addUserObject(linkedGone); // only join rows, of an owner that is gone
    auto *fresh = ctx.insert<Message>(); // its id is taken, and it links to a user that is gone
    fresh->setMessageId(2);
    fresh->setMessage("kept");
    fresh->addUserObject(kept);
    fresh->addUserObject(linkedGone);
    StoreError error;
    ASSERT_TRUE(ctx.save(&error)) << error.message.toStdString();
    EXPECT_FALSE(ctx.hasChanges());
    EXPECT_EQ(scalar(ctx.database(), users), "A1=Ann");
    EXPECT_TRUE(changedGone->isDeleted());
    EXPECT_TRUE(linkedGone->isDeleted());
    EXPECT_TRUE(lineGone->isDeleted());
    EXPECT_FALSE(kept->isDeleted());
    EXPECT_EQ(fresh->user(), QList<User *>{kept});
    EXPECT_EQ(scalar(ctx.database(), "SELECT message FROM log_entries WHERE messageId = 2"), "kept");
    EXPECT_EQ(scalar(ctx.database(), "SELECT count(*) FROM log_entries"), "2");
    EXPECT_TRUE(ctx.integrityCheck());

    // And the next save goes on as ever.
    kept->setName("Anna");
    ASSERT_TRUE(ctx.save(&error)) << error.message.toStdString();
    EXPECT_EQ(scalar(ctx.database(), users), "A1=Anna");
}

// Join rows to targets this build cannot resolve (a kind of a newer build, in a table this one
// reads) stay when their owner's links are written again, for owners loaded at opening and on
// demand alike: they keep their order, the links this build knows follow them in theirs, and
// the sort key of a sorted join follows its owner on every row.
TEST_F(StoreOpenTest, JoinRowsToTargetsOfUnknownKindsOutliveARewriteOfTheirOwner) {
    const QString path = file("s.storedata");
    qint64 a = 0, b = 0, c = 0, held = 0, line = 0;
    const QDateTime later = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);
    {
        ManagedObjectContext ctx(UserListModel::model());
        ASSERT_TRUE(ctx.open(path));
        QList<User *> users;
        for (const char *id : {"A1", "A2", "A3"}) {
            users.append(ctx.insert<User>());
            users.last()->setUserId(id);
        }
        auto *copy = ctx.insert<MessageForForwarding>();
        copy->setMessageId(7);
        auto *message = ctx.insert<Message>();
        message->setMessage("x");
        for (User *u : {users[0], users[1]}) {
            copy->addRecipientsObject(u);
            message->addUserObject(u);
        }
        ASSERT_TRUE(ctx.save());
        a = users[0]->rowId(), b = users[1]->rowId(), c = users[2]->rowId();
        held = copy->rowId(), line = message->rowId();
    }
    // Two users of a kind this build does not know, one before the known ones, one after.
    rawExec(path, "INSERT INTO tree_items(id, kind, userId) VALUES (98, 'Robot', 'R1'), (99, 'Robot', 'R2')");
    const struct {
        const char *table;
        qint64 owner;
        const char *sortKey;
    } joins[] = {{"held_message_recipients", held, ""}, {"log_entry_users", line, ", sortKey"}};
    for (const auto &j : joins)
        rawExec(path,
                QStringLiteral("UPDATE %1 SET position = position + 1 WHERE owner = %2;"
                               "INSERT INTO %1(owner, target, position%3) SELECT owner, 98, 0%3 FROM %1 "
                               "WHERE owner = %2 LIMIT 1;"
                               "INSERT INTO %1(owner, target, position%3) SELECT owner, 99, 10%3 FROM %1 "
                               "WHERE owner = %2 LIMIT 1;")
                    .arg(j.table)
                    .arg(j.owner)
                    .arg(j.sortKey)
                    .toUtf8()
                    .constData());
    {
        ManagedObjectContext ctx(UserListModel::model());
        ASSERT_TRUE(ctx.open(path));
        auto *copy = dynamic_cast<MessageForForwarding *>(ctx.objectWithRowId("MessageForForwarding", held));
        auto *message = dynamic_cast<Message *>(ctx.objectWithRowId("LogEntry", line));
        User *first = dynamic_cast<User *>(ctx.objectWithRowId("User", a));
        User *third = dynamic_cast<User *>(ctx.objectWithRowId("User", c));
        ASSERT_TRUE(copy && message && first && third);
        ASSERT_EQ(copy->recipients().size(), 2);
        ASSERT_EQ(message->user().size(), 2);
        copy->removeRecipientsObject(first);
        copy->addRecipientsObject(third);
        message->removeUserObject(first);
        message->addUserObject(third);
        message->setTimeReceived(later);
        StoreError error;
        ASSERT_TRUE(ctx.save(&error)) << error.message.toStdString();
    }
    const std::string known = QStringLiteral("%1,%2").arg(b).arg(c).toStdString();
    ManagedObjectContext ctx(UserListModel::model());
    ASSERT_TRUE(ctx.open(path));
    auto targets = [&](const char *table, qint64 owner) {
        return scalar(ctx.database(),
                      QStringLiteral("SELECT group_concat(target, ',') FROM (SELECT target FROM "
                                     "%1 WHERE owner = %2 ORDER BY position)")
                          .arg(table)
                          .arg(owner));
    };
    EXPECT_EQ(targets("held_message_recipients", held), "98,99," + known);
    EXPECT_EQ(targets("log_entry_users", line), "98,99," + known);
    EXPECT_EQ(
        scalar(ctx.database(), QStringLiteral("SELECT count(*) FROM log_entry_users WHERE owner = %1 AND "
                                              "sortKey IS NOT %2")
                                   .arg(line)
                                   .arg(later.toMSecsSinceEpoch())),
        "0");
    auto *copy = dynamic_cast<MessageForForwarding *>(ctx.objectWithRowId("MessageForForwarding", held));
    auto *message = dynamic_cast<Message *>(ctx.objectWithRowId("LogEntry", line));
    ASSERT_TRUE(copy && message);
    QStringList ids;
    for (User *u : copy->recipients()) ids.append(QString::number(u->rowId()));
    EXPECT_EQ(ids.join(',').toStdString(), known);
    ids.clear();
    for (User *u : message->user()) ids.append(QString::number(u->rowId()));
    EXPECT_EQ(ids.join(',').toStdString(), known);
    EXPECT_TRUE(ctx.integrityCheck());
}

} // namespace

namespace {

// A context opened from another's image holds its saved rows (not its unsaved ones), saves on
// its own without touching the other, and an image that is no store of this schema is refused.
TEST_F(StoreOpenTest, AContextOpenedFromAnImageHoldsTheSavedRowsAndSavesApart) {
    ManagedObjectContext source(UserListModel::model());
    ASSERT_TRUE(source.openInMemory());
    User *ann = source.insert<User>();
    ann->setUserId("A1");
    ann->setName("Ann");
    ASSERT_TRUE(source.save());
    source.insert<User>()->setUserId("A2"); // not saved: not in the image
    const QByteArray image = source.image();
    ASSERT_FALSE(image.isEmpty());

    ManagedObjectContext copy(UserListModel::model());
    StoreError error;
    ASSERT_TRUE(copy.openImage(image, &error)) << error.message.toStdString();
    ASSERT_NE(User::findByUserId(&copy, "A1"), nullptr);
    EXPECT_EQ(User::findByUserId(&copy, "A1")->name(), "Ann");
    EXPECT_EQ(User::findByUserId(&copy, "A2"), nullptr);
    copy.insert<User>()->setUserId("A3");
    ASSERT_TRUE(copy.save());
    EXPECT_EQ(User::findByUserId(&source, "A3"), nullptr);

    ManagedObjectContext again(UserListModel::model());
    ASSERT_TRUE(again.openImage(image));
    EXPECT_EQ(User::findByUserId(&again, "A3"), nullptr);
}

// A store given up by one context and taken over by the next holds what was saved (not what
// was not), saves through the new holder only, and stays the same store on disk.
TEST_F(StoreOpenTest, AStoreHandedToAnotherContextKeepsItsSavedRowsAndSavesOnlyThroughIt) {
    const QString path = file("handed.storedata");
    ManagedObjectContext first(UserListModel::model());
    ASSERT_TRUE(first.open(path));
    first.insert<User>()->setUserId("A1");
    ASSERT_TRUE(first.save());
    User *unsaved = first.insert<User>();
    unsaved->setUserId("A2");

    std::unique_ptr<ManagedObjectContext::Connection> connection = first.takeConnection();
    ASSERT_NE(connection, nullptr);
    EXPECT_FALSE(first.isOpen());
    EXPECT_EQ(unsaved->userId(), "A2"); // its objects stay valid
    StoreError error;
    EXPECT_FALSE(first.save(&error));
    EXPECT_EQ(error.code, StoreError::NotOpen);
    EXPECT_EQ(first.takeConnection(), nullptr);

    ManagedObjectContext second(UserListModel::model());
    ASSERT_TRUE(second.openConnection(std::move(connection), &error)) << error.message.toStdString();
    EXPECT_NE(User::findByUserId(&second, "A1"), nullptr);
    EXPECT_EQ(User::findByUserId(&second, "A2"), nullptr);
    second.insert<User>()->setUserId("A3");
    ASSERT_TRUE(second.save(&error)) << error.message.toStdString();
    second.close();

    ManagedObjectContext reopened(UserListModel::model());
    ASSERT_TRUE(reopened.open(path));
    EXPECT_NE(User::findByUserId(&reopened, "A1"), nullptr);
    EXPECT_EQ(User::findByUserId(&reopened, "A2"), nullptr);
    EXPECT_NE(User::findByUserId(&reopened, "A3"), nullptr);
}

TEST_F(StoreOpenTest, AStoreIsTakenOverOnlyByAnEmptyContextOfItsSchema) {
    ManagedObjectContext holding(UserListModel::model());
    holding.insert<User>()->setUserId("B1");
    ManagedObjectContext otherSchema(UserListModel::model());
    ASSERT_TRUE(otherSchema.openInMemory());
    ASSERT_EQ(sqlite3_exec(otherSchema.database(), "PRAGMA user_version=99", nullptr, nullptr, nullptr), SQLITE_OK);
    ManagedObjectContext source(UserListModel::model());
    ASSERT_TRUE(source.openInMemory());

    StoreError error;
    ManagedObjectContext empty(UserListModel::model());
    EXPECT_FALSE(empty.openConnection(nullptr, &error));
    EXPECT_EQ(error.code, StoreError::NotOpen);
    EXPECT_FALSE(holding.openConnection(source.takeConnection(), &error));
    EXPECT_EQ(error.code, StoreError::NotOpen);
    EXPECT_FALSE(holding.isOpen());
    EXPECT_EQ(holding.fetch<User>().size(), 1);
    EXPECT_FALSE(empty.openConnection(otherSchema.takeConnection(), &error));
    EXPECT_EQ(error.code, StoreError::SchemaMismatch);
    EXPECT_FALSE(empty.isOpen());
}

TEST_F(StoreOpenTest, AnImageThatIsNoStoreOfThisSchemaIsRefused) {
    ManagedObjectContext other(UserListModel::model());
    ASSERT_TRUE(other.openInMemory());
    ASSERT_EQ(sqlite3_exec(other.database(), "PRAGMA user_version=99", nullptr, nullptr, nullptr), SQLITE_OK);
    const struct {
        const char *what;
        QByteArray image;
    } cases[] = {
        {"empty", QByteArray()},
        {"not a database", QByteArray(4096, 'x')},
        {"cut short", ManagedObjectContext(UserListModel::model()).image() + other.image().left(100)},
        {"another schema version", other.image()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ManagedObjectContext ctx(UserListModel::model());
        StoreError error;
        EXPECT_FALSE(ctx.openImage(c.image, &error));
        EXPECT_NE(error.code, 0);
        EXPECT_FALSE(ctx.isOpen());
        EXPECT_EQ(ctx.fetch<User>().size(), 0);
    }
}

// With release on, a saved line that nothing holds leaves memory at the next turn and is read
// back whole by the next fetch; a held one and one with changes still to save stay. A held copy
// whose deletion was saved (or that was deleted before any save) leaves too, a live one stays,
// and nothing leaves while a nested loop runs.
TEST_F(StoreOpenTest, SavedObjectsNobodyHoldsLeaveMemoryAndAreReadBack) {
    ManagedObjectContext ctx(UserListModel::model());
    ASSERT_TRUE(ctx.open(file("s.storedata")));
    ctx.setReleasesUnheldObjects(true);
    User *bob = ctx.insert<User>();
    bob->setUserId("A2");
    const QString longText(300000, QLatin1Char('x'));
    auto line = [&](qint64 id) {
        auto *m = ctx.insert<Message>();
        m->setMessageId(id);
        m->setMessage(id == 1 ? longText : QString::number(id));
        m->addUserObject(bob);
        return m;
    };
    auto copy = [&](qint64 id) {
        auto *c = ctx.insert<MessageForForwarding>();
        c->setMessageId(id);
        c->setMessage("held");
        c->setSender(bob);
        c->addRecipientsObject(bob);
        return c;
    };
    QPointer<Message> unheld, held;
    QPointer<MessageForForwarding> deliveredCopy, keptCopy, neverSaved;
    ObjectHold<Message> hold;
    qsizetype afterSave = 0;
    bool allThereInTheNestedLoop = false;
    // All of it happens inside a nested loop; the release waits until that loop is left.
    QEventLoop outer;
    QTimer::singleShot(0, &outer, [&] {
        QEventLoop inner;
        QTimer::singleShot(0, &inner, [&] {
            unheld = line(1);
            held = line(2);
            hold = held.data();
            deliveredCopy = copy(10);
            keptCopy = copy(11);
            ASSERT_TRUE(ctx.save());
            ctx.deleteObject(deliveredCopy);
            neverSaved = copy(12);
            ctx.deleteObject(neverSaved);
            ASSERT_TRUE(ctx.save());
            afterSave = ctx.objectsInMemory();
            QTimer::singleShot(300, &inner, [&] {
                allThereInTheNestedLoop = unheld && deliveredCopy && neverSaved && ctx.objectsInMemory() == afterSave;
                inner.quit();
            });
        });
        inner.exec();
        QTimer::singleShot(500, &outer, &QEventLoop::quit);
    });
    outer.exec();
    EXPECT_TRUE(allThereInTheNestedLoop);
    EXPECT_FALSE(unheld);
    EXPECT_FALSE(deliveredCopy);
    EXPECT_FALSE(neverSaved);
    EXPECT_TRUE(held);
    EXPECT_TRUE(keptCopy); // a resident row stays for as long as it lives
    EXPECT_EQ(ctx.objectsInMemory(), afterSave - 3);

    // Read back whole, as a new object for the same row.
    Message *again = Message::findByMessageId(&ctx, 1);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->message(), longText);
    EXPECT_EQ(again->user(), QList<User *>{bob});

    // Once let go, the held one goes at the next turn; a change not saved yet keeps an object.
    QPointer<Message> changed(again);
    changed->setOffline(true);
    hold = nullptr;
    QCoreApplication::processEvents();
    EXPECT_FALSE(held);
    EXPECT_TRUE(changed);
    ASSERT_TRUE(ctx.save());
    QCoreApplication::processEvents();
    EXPECT_FALSE(changed);
    EXPECT_TRUE(Message::findByMessageId(&ctx, 1)->offline());
    EXPECT_EQ(ctx.fetch<Message>().size(), 2);
}

} // namespace

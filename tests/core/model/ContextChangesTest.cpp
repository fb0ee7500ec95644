/*
 * Tests the SQLite-backed managed-object context: which edits count as unsaved changes, how
 * fetches see pending inserts, deletes and renames, and how deletion clears relationships in
 * memory and, for rows not loaded, through rules in the store. They also cover the change signals
 * with their old values, failed saves that keep every pending change, and contexts with no store
 * or an in-memory one. Each test works on the fixture's ctx and compares in-memory state with the
 * file through its save, reopen and sql helpers.
 */
#include "ModelTestSupport.h"
#include "core/model/Chat.h"
#include "core/model/Group.h"
#include "core/model/Message.h"
#include "core/model/MessageForForwarding.h"
#include "core/model/User.h"

#include <QPointer>

namespace {

// An empty subclass that gives these tests their own suite name over StoreFixture.
class StoreContextChangesTest : public StoreFixture {};

TEST_F(StoreContextChangesTest, HasChangesOnlyForRealChanges) {
    EXPECT_FALSE(ctx->hasChanges());
    User *u = ctx->insert<User>();
    EXPECT_TRUE(ctx->hasChanges());
    u->setName("Ann");
    save();
    EXPECT_FALSE(ctx->hasChanges());
    // Writing values equal to the current ones marks nothing, so the context stays clean.
    u->setName("Ann");
    u->setRemoved(false);
    u->setIdleTime(QString());
    EXPECT_FALSE(ctx->hasChanges());
    // Icon and typingSent change only in memory and never make the context dirty.
    u->setIcon("Away"); // transient
    u->setTypingSent(now);
    EXPECT_FALSE(ctx->hasChanges());
    u->setName("Bob");
    EXPECT_TRUE(ctx->hasChanges());
    EXPECT_TRUE(u->isUpdated());
    save();
    EXPECT_FALSE(u->isUpdated());
    Message *m = ctx->insert<Message>();
    ctx->deleteObject(m);
    EXPECT_FALSE(ctx->hasChanges()); // inserted and deleted before a save: nothing to write
    // The object still reports itself deleted, even though nothing is written for it.
    EXPECT_TRUE(m->isDeleted());
}

TEST_F(StoreContextChangesTest, FetchesSeeUnsavedInsertsDeletesAndChanges) {
    User *saved = ctx->insert<User>();
    saved->setUserId("A1");
    save();
    User *fresh = ctx->insert<User>();
    fresh->setUserId("A2");
    EXPECT_EQ(User::findByUserId(ctx.get(), "A2"), fresh);
    // Renaming a saved object's key moves lookups at once, before any save.
    saved->setUserId("A9");
    EXPECT_EQ(User::findByUserId(ctx.get(), "A1"), nullptr);
    EXPECT_EQ(User::findByUserId(ctx.get(), "A9"), saved);
    ctx->deleteObject(saved);
    EXPECT_EQ(User::findByUserId(ctx.get(), "A9"), nullptr);
    // Fetching every user returns only the unsaved one, because the saved one is deleted.
    EXPECT_EQ(ctx->fetch<User>(), (QList<User *>{fresh}));
    // The same object for the same row, every time.
    EXPECT_EQ(User::findByUserId(ctx.get(), "A2"), User::findByUserId(ctx.get(), "A2"));
}

TEST_F(StoreContextChangesTest, DeletedObjectsStayValidAndLoseTheirLinks) {
    Group *g = ctx->insert<Group>();
    User *u = ctx->insert<User>();
    u->setUserId("A1");
    u->setGroup(g);
    Chat *room = ctx->insert<Chat>();
    Message *m = ctx->insert<Message>();
    m->addUserObject(u);
    room->addLogObject(m);
    MessageForForwarding *held = ctx->insert<MessageForForwarding>();
    held->addRecipientsObject(u);
    held->setSender(u);
    save();

    QList<ManagedObject *> deletedSignals;
    QObject::connect(ctx.get(), &ManagedObjectContext::objectDeleted,
                     [&](ManagedObject *o) { deletedSignals.append(o); });
    // QPointer would become null if the QObject were destroyed, so this checks that deletion keeps
    // the object alive.
    QPointer<User> watch(u);
    ctx->deleteObject(u);
    ctx->deleteObject(room);
    EXPECT_EQ(deletedSignals, (QList<ManagedObject *>{u, room}));
    ASSERT_FALSE(watch.isNull());
    EXPECT_TRUE(u->isDeleted());
    // A deleted object's attributes stay readable.
    EXPECT_EQ(u->userId(), "A1");
    EXPECT_EQ(u->group(), nullptr);
    // Both sides of every relationship are cleared: to-one pointers, inverse lists and join lists.
    EXPECT_TRUE(g->users().isEmpty());
    EXPECT_TRUE(m->user().isEmpty());
    EXPECT_EQ(m->chat(), nullptr);
    EXPECT_TRUE(held->recipients().isEmpty());
    EXPECT_EQ(held->sender(), nullptr);
    // Deleting the chat only nullifies the message's link; the message itself is not deleted with
    // it.
    EXPECT_FALSE(m->isDeleted());
    save();
    // After the save the join rows are gone, and the log entry and held message remain with null
    // links.
    EXPECT_EQ(sql("SELECT count(*) FROM tree_items WHERE kind = 'User'"), 0);
    EXPECT_EQ(sql("SELECT count(*) FROM log_entry_users"), 0);
    EXPECT_EQ(sql("SELECT count(*) FROM held_message_recipients"), 0);
    EXPECT_EQ(sql("SELECT count(*) FROM log_entries WHERE chat IS NULL"), 1);
    EXPECT_EQ(sql("SELECT count(*) FROM held_messages WHERE sender IS NULL"), 1);
}

// A user moved from one group to another leaves the first group's list, joins the second's,
// and all three objects say so; the membership is what the store reads back.
TEST_F(StoreContextChangesTest, AUserMovedBetweenGroupsLeavesOneListForTheOther) {
    Group *first = ctx->insert<Group>();
    first->setName("First");
    Group *second = ctx->insert<Group>();
    second->setName("Second");
    User *moved = ctx->insert<User>();
    moved->setUserId("A1");
    User *stays = ctx->insert<User>();
    stays->setUserId("A2");
    moved->setGroup(first);
    stays->setGroup(first);
    save();

    QStringList told;
    QVariant oldGroup;
    // Each of the three objects reports its changes under a label, so the order across objects can
    // be checked.
    for (auto [o, label] :
         {std::pair<ManagedObject *, QString>{first, "first"}, {second, "second"}, {moved, "user"}})
        QObject::connect(o, &ManagedObject::attributeChanged,
                         [&, label](const QString &key, const QVariant &old) {
                             told << label + "." + key;
                             // Only the group change's old value is kept, to show it is the
                             // previous group.
                             if (key == "group") oldGroup = old;
                         });
    moved->setGroup(second);
    EXPECT_EQ(moved->group(), second);
    EXPECT_EQ(first->users(), QList<User *>{stays});
    EXPECT_EQ(second->users(), QList<User *>{moved});
    // The user's to-one is reported first, then the old group's list, then the new group's list.
    EXPECT_EQ(told, (QStringList{"user.group", "first.users", "second.users"}));
    EXPECT_EQ(oldGroup.value<QObject *>(), first);
    EXPECT_TRUE(moved->isUpdated());

    // Through the group's side: the user's to-one is the link, so it leaves the first group.
    second->addUsersObject(stays);
    EXPECT_EQ(stays->group(), second);
    EXPECT_TRUE(first->users().isEmpty());
    EXPECT_EQ(second->users(), (QList<User *>{moved, stays}));
    save();
    // Reopening reads the membership back from the file rather than from memory.
    reopen();
    Group *again = Group::findByName(ctx.get(), "Second");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->users().size(), 2);
    EXPECT_TRUE(Group::findByName(ctx.get(), "First")->users().isEmpty());
    EXPECT_EQ(User::findByUserId(ctx.get(), "A1")->group(), again);
}

TEST_F(StoreContextChangesTest, StoreRulesNullifyRowsThatAreNotLoaded) {
    User *u = ctx->insert<User>();
    u->setUserId("A1");
    Chat *room = ctx->insert<Chat>();
    room->setRoomId(5);
    Message *m = ctx->insert<Message>();
    m->addUserObject(u);
    m->setChat(room);
    save();
    reopen(); // the message is not loaded now
    // With the message not loaded, only the store's own rules can null its chat column and remove
    // its join rows.
    ctx->deleteObject(Chat::findByChatRoomId(ctx.get(), 5));
    ctx->deleteObject(User::findByUserId(ctx.get(), "A1"));
    save();
    EXPECT_EQ(sql("SELECT count(*) FROM log_entries WHERE chat IS NULL"), 1);
    EXPECT_EQ(sql("SELECT count(*) FROM log_entry_users"), 0);
}

TEST_F(StoreContextChangesTest, ObserversSeeEveryChangeWithItsOldValueInOrder) {
    User *u = ctx->insert<User>();
    Group *g = ctx->insert<Group>();
    QList<std::pair<QString, QVariant>> seen;
    QObject::connect(u, &ManagedObject::attributeChanged, [&](const QString &key, const QVariant &old) {
        seen.append({key, old});
    });
    QList<ManagedObject *> inserted;
    QObject::connect(ctx.get(), &ManagedObjectContext::objectInserted,
                     [&](ManagedObject *o) { inserted.append(o); });
    const QDateTime insertedAt = now;
    // The expected keys show that setStatus("0") first sets userOffline back (old value true)
    // before reporting status, icon and seenLastTime.
    u->setUserOffline(true);
    // The clock moves one second, so seenLastTime's old value is the insert time, not the new
    // time.
    now = now.addSecs(1);
    u->setStatus("0");
    u->setGroup(g);
    // Setting the same group again reports nothing; only one "group" entry is expected.
    u->setGroup(g);
    Message *m = ctx->insert<Message>();
    // Adding from the user's side also sets the message's inverse list.
    u->addLogObject(m);
    QStringList keys;
    for (const auto &[key, old] : seen) keys << key;
    // statusString was empty already, so clearing it is no change and says nothing.
    EXPECT_EQ(keys,
              (QStringList{"userOffline", "userOffline", "status", "icon", "seenLastTime", "group", "log"}));
    EXPECT_EQ(seen.at(0).second, false);
    EXPECT_EQ(seen.at(1).second, true);
    EXPECT_EQ(seen.at(2).second.toString(), "");
    EXPECT_EQ(seen.at(3).second, "Dnd");
    EXPECT_EQ(seen.at(4).second, insertedAt);
    EXPECT_EQ(seen.at(5).second.value<QObject *>(), nullptr);
    // Only m is reported because the handler was connected after u and g were inserted.
    EXPECT_EQ(inserted, (QList<ManagedObject *>{m}));
    EXPECT_EQ(m->user(), (QList<User *>{u}));
}

// Describes one way to make a save fail: a label, SQL that causes the fault, SQL that undoes it,
// and the SQLite result code expected.
struct SaveFault {
    const char *what;
    const char *make;
    const char *mend;
    int code;
};

TEST_F(StoreContextChangesTest, FailedSaveReportsAndKeepsEveryChange) {
    const QList<SaveFault> faults = {
        {"constraint",
         "CREATE TRIGGER refuse BEFORE INSERT ON log_entries BEGIN SELECT RAISE(ABORT, 'no'); END",
         "DROP TRIGGER refuse", SQLITE_CONSTRAINT},
        {"read-only", "PRAGMA query_only = ON", "PRAGMA query_only = OFF", SQLITE_READONLY},
    };
    for (const SaveFault &f : faults) {
        SCOPED_TRACE(f.what);
        // Dropping the context and removing the file lets each fault start from an empty database.
        ctx.reset();
        QFile::remove(path());
        reopen();
        User *u = ctx->insert<User>();
        u->setUserId("A1");
        save();
        // The fault is put in place only after the user is saved, so only the new changes meet it.
        exec(f.make);
        Message *m = ctx->insert<Message>();
        m->setMessage("keep me");
        m->addUserObject(u);
        u->setName("Ann");
        StoreError error;
        EXPECT_FALSE(ctx->save(&error));
        EXPECT_EQ(error.code, f.code) << error.message.toStdString();
        EXPECT_FALSE(error.isCorrupt());
        EXPECT_TRUE(ctx->hasChanges());
        EXPECT_TRUE(m->isInserted());
        EXPECT_TRUE(u->isUpdated());
        // Nothing of the failed save reached the file.
        EXPECT_EQ(sql("SELECT name FROM tree_items WHERE userId = 'A1'"), QVariant());
        EXPECT_EQ(sql("SELECT count(*) FROM log_entries"), 0);
        // In memory the relationship is still intact after the failure.
        EXPECT_EQ(u->lastLogEnties(5), (QList<LogEntry *>{m}));
        // A second failure loses nothing either.
        EXPECT_FALSE(ctx->save(&error));
        // Once the fault is undone, a plain save writes everything kept through both failed
        // attempts.
        exec(f.mend);
        save();
        reopen();
        User *back = User::findByUserId(ctx.get(), "A1");
        EXPECT_EQ(back->name(), "Ann");
        ASSERT_EQ(back->lastLogEnties(5).size(), 1);
        EXPECT_EQ(static_cast<Message *>(back->lastLogEnties(5).first())->message(), "keep me");
    }
}

TEST_F(StoreContextChangesTest, ContextWithoutStoreKeepsChangesAndSavesNothing) {
    // No store is opened here, so lookups run purely in memory.
    ManagedObjectContext closed(UserListModel::model());
    User *u = closed.insert<User>();
    u->setUserId("A1");
    EXPECT_EQ(User::findByUserId(&closed, "A1"), u);
    EXPECT_EQ(u->logEntriesNumber(), 0);
    StoreError error;
    EXPECT_FALSE(closed.save(&error));
    // A save without a store fails with NotOpen and leaves every change pending.
    EXPECT_EQ(error.code, StoreError::NotOpen);
    EXPECT_TRUE(closed.hasChanges());
}

TEST_F(StoreContextChangesTest, InMemoryStoreWorksLikeAFile) {
    ManagedObjectContext memory(UserListModel::model());
    ASSERT_TRUE(memory.openInMemory());
    User *u = memory.insert<User>();
    Message *m = memory.insert<Message>();
    m->addUserObject(u);
    ASSERT_TRUE(memory.save());
    // The count is one once the save has written the message.
    EXPECT_EQ(u->logEntriesNumber(), 1);
    // Two calls return the same object.
    EXPECT_EQ(Group::general(&memory), Group::general(&memory));
}

} // namespace

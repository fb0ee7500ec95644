/*
 * Tests the stored transfer entity through a managed object context, either in memory or in a file
 * in a temporary folder. They check the defaults an insertion stamps and which attributes are
 * saved or only signalled. They check what survives a reopen of the store, found through the
 * user's lastLogEnties. They also check how the receiving folder's name is cut for long peer
 * names, and how a finished transfer's byte count is derived from its stored size.
 */
#include "core/model/User.h"
#include "core/model/UserListModel.h"
#include "platform/defaults/Defaults.h"
#include "platform/store/Clock.h"
#include "platform/store/ManagedObjectContext.h"
#include "transfer/FileTransfer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <limits>
#include <gtest/gtest.h>

namespace {

TEST(FileTransferEntityTest, InsertedTransferStartsWithEncryptionAndNoBufferBeforeItsFirstChunk) {
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000);
    // The clock is pinned so that both timestamps stamped at insertion can be compared exactly
    // with `now`.
    Clock::setNowFunction([now] { return now; });
    ManagedObjectContext ctx(UserListModel::model());
    ASSERT_TRUE(ctx.openInMemory());
    FileTransfer *t = ctx.insert<FileTransfer>();
    // The default clock comes back right after the insertion, so later tests read real time.
    Clock::setNowFunction({});
    EXPECT_TRUE(t->encrypt());
    EXPECT_EQ(t->chunkBuffersHeld(), 0);
    EXPECT_EQ(t->time(), now);
    EXPECT_EQ(t->timeReceived(), now);
    EXPECT_EQ(t->filesTransferred(), 0); // unset reads as 0
    EXPECT_TRUE(t->folderPath().isEmpty());
}

TEST(FileTransferEntityTest, ProgressIsObservableButNeverStored) {
    ManagedObjectContext ctx(UserListModel::model());
    ASSERT_TRUE(ctx.openInMemory());
    FileTransfer *t = ctx.insert<FileTransfer>();
    ASSERT_TRUE(ctx.save());
    QList<std::pair<QString, qint64>> seen;
    QObject::connect(t, &ManagedObject::attributeChanged, [&](const QString &key, const QVariant &old) {
        seen.append({key, old.toLongLong()});
    });
    t->setBytesReceived(100);
    // Setting the same value again emits nothing, so 100 shows up only once, as the old value when
    // 786432 is set.
    t->setBytesReceived(100);
    t->setBytesReceived(786432);
    // bytesReceived signals observers but never makes the context dirty; only the stored
    // attributes below do.
    EXPECT_FALSE(ctx.hasChanges());
    t->setTransferState(FileTransfer::Transferring);
    t->setFilesTransferred(1);
    EXPECT_TRUE(ctx.hasChanges());
    // Each entry pairs a key with its old value: 0 and then 100 for the progress, and 0 for the
    // two stored attributes.
    EXPECT_EQ(
        seen,
        (QList<std::pair<QString, qint64>>{
            {"bytesReceived", 0}, {"bytesReceived", 100}, {"transferState", 0}, {"filesTransferred", 0}}));
}

TEST(FileTransferEntityTest, TransferIsInTheUsersHistoryAfterARestart) {
    QTemporaryDir dir;
    const QString path = dir.filePath("s.storedata");
    {
        // This context is destroyed at the end of the block, so the second one reads the file anew
        // rather than sharing objects.
        ManagedObjectContext ctx(UserListModel::model());
        ASSERT_TRUE(ctx.open(path));
        User *u = ctx.insert<User>();
        u->setUserId("A1");
        FileTransfer *t = ctx.insert<FileTransfer>();
        t->addUserObject(u);
        t->setTransferState(FileTransfer::Failed);
        t->setFolderPath(QUrl::fromLocalFile("/tmp/Ann - 1 May 2026"));
        ASSERT_TRUE(ctx.save());
    }
    ManagedObjectContext ctx(UserListModel::model());
    ASSERT_TRUE(ctx.open(path));
    // Only one entry is expected, so the user's link to the transfer must have been saved along
    // with it.
    const QList<LogEntry *> log = User::findByUserId(&ctx, "A1")->lastLogEnties(5);
    ASSERT_EQ(log.size(), 1);
    auto *t = dynamic_cast<FileTransfer *>(log.first());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->transferState(), FileTransfer::Failed);
    EXPECT_EQ(t->folderPath().toLocalFile(), "/tmp/Ann - 1 May 2026");
    // Transient members start afresh; only an insertion makes the chunk buffer.
    EXPECT_EQ(t->bytesReceived(), 0);
    EXPECT_EQ(t->chunkBuffersHeld(), 0);
}

// A folder name holds 255 bytes: the peer's part is cut, at a character's end, so that a peer
// with a long name (up to what the roster keeps) still gets its files.
TEST(FileTransferEntityTest, APeerWithALongNameGetsAFolderWithinANamesLength) {
    QTemporaryDir dir;
    // Folders are made below the temporary folder; the setting is removed at the end so other
    // tests see the default.
    Defaults::standard().setValue(QStringLiteral("fileTransferPath"), dir.path());
    ManagedObjectContext ctx(UserListModel::model());
    ASSERT_TRUE(ctx.openInMemory());
    const struct {
        QString name;
    } cases[] = {{QString(User::MaxNetworkTextLength, QChar(0x540D))}, // 3 bytes each
                 {QString::fromUtf8("a") + QString::fromUtf8("👋").repeated(User::MaxNetworkTextLength / 2)},
                 {QStringLiteral("Ann")}};
    // The cases are a name of 3-byte characters, a name of 4-byte characters behind one ASCII byte
    // so that a cut may fall mid-character, and a short name that must not be cut.
    for (const auto &c : cases) {
        User *u = ctx.insert<User>();
        u->setName(c.name);
        FileTransfer *t = ctx.insert<FileTransfer>();
        t->addUserObject(u);
        for (int round = 0; round < 2; ++round) { // the second one of the day is numbered
            ASSERT_TRUE(t->updateFolderPath()) << c.name.left(8).toStdString();
            const QFileInfo folder(t->folderPath().toLocalFile());
            EXPECT_TRUE(folder.isDir());
            const QString level = folder.fileName();
            EXPECT_LE(QFile::encodeName(level).size(), 255);
            // Whole characters only: the name reads back as it was cut.
            EXPECT_EQ(QString::fromUtf8(QFile::encodeName(level)), level);
            // Whatever comes before the first " - " must be a leading part of the peer's name, so
            // the name is cut only from its end.
            EXPECT_TRUE(c.name.startsWith(level.section(QStringLiteral(" - "), 0, 0)));
            // A short name fits whole and comes before the separator.
            if (c.name.size() < 10) {
                EXPECT_TRUE(level.startsWith(c.name + QStringLiteral(" - ")));
            }
        }
    }
    Defaults::standard().removeObject(QStringLiteral("fileTransferPath"));
}

// A finished transfer's count of bytes comes from its stored size, which a damaged or migrated
// row may hold at the largest integer.
TEST(FileTransferEntityTest, AFinishedTransferOfAnyStoredSizeCountsItsBytesWithoutOverflow) {
    QTemporaryDir dir;
    const QString path = dir.filePath("s.storedata");
    // The sizes are the largest integer, a value just below it, a negative value and an ordinary
    // one.
    const qint64 sizes[] = {std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::max() - 10, -5, 100};
    {
        ManagedObjectContext ctx(UserListModel::model());
        ASSERT_TRUE(ctx.open(path));
        User *u = ctx.insert<User>();
        u->setUserId("A1");
        for (qint64 size : sizes) {
            FileTransfer *t = ctx.insert<FileTransfer>();
            t->addUserObject(u);
            t->setTransferState(FileTransfer::Complete);
            t->setFilesTotalSize(size);
        }
        ASSERT_TRUE(ctx.save());
    }
    ManagedObjectContext ctx(UserListModel::model());
    ASSERT_TRUE(ctx.open(path));
    QHash<qint64, qint64> received;
    for (LogEntry *e : User::findByUserId(&ctx, "A1")->lastLogEnties(10))
        if (auto *t = dynamic_cast<FileTransfer *>(e)) received.insert(t->filesTotalSize(), t->bytesReceived());
    // Both near-maximum sizes stop at the largest integer instead of wrapping around.
    EXPECT_EQ(received.value(sizes[0]), std::numeric_limits<qint64>::max());
    EXPECT_EQ(received.value(sizes[1]), std::numeric_limits<qint64>::max());
    // The numbers show the rule: 100 gives 116, and -5 gives 16, as if it were 0.
    EXPECT_EQ(received.value(-5), 16);
    EXPECT_EQ(received.value(100), 116);
}

} // namespace

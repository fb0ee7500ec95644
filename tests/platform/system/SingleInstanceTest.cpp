// One copy per store: an older copy is asked to quit and waited for, a copy that stays is
// reported in bounded time, copies on one data folder always meet and copies with their own
// folders never do.
#include "platform/system/SingleInstance.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <csignal>

namespace {

// An older copy: a shell holding the lock (through flock(1)) that wrote its pid into the file;
// with `ignoreTerm` it does not quit when asked.
class OlderCopy {
public:
    OlderCopy(const QString &lockPath, bool ignoreTerm) {
        const QString trap = ignoreTerm ? QStringLiteral("trap '' TERM; ") : QString();
        process.start("flock",
                      {"-x", lockPath, "sh", "-c", trap + "echo $$ > '" + lockPath + "'; exec sleep 30"});
        started = process.waitForStarted(5000);
        // Wait until the pid is in the file: the lock is held from then on.
        QElapsedTimer t;
        t.start();
        while (started && t.elapsed() < 5000) {
            QFile f(lockPath);
            if (f.open(QIODevice::ReadOnly) && (pid = f.readAll().trimmed().toLongLong()) > 0) return;
            QThread::msleep(10);
        }
        started = false;
    }
    ~OlderCopy() {
        // The shell's pid (a sleep by now) holds the lock too; it goes with flock(1).
        if (pid > 0) ::kill(pid_t(pid), SIGKILL);
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    QProcess process;
    bool started = false;
    qint64 pid = 0;
};

bool haveFlock() { return !QStandardPaths::findExecutable("flock").isEmpty(); }

TEST(SingleInstance, AloneThenAnotherFolderIsAloneToo) {
    QTemporaryDir a, b;
    SingleInstance first(a.path() + "/run");
    EXPECT_EQ(first.acquire(100), SingleInstance::Outcome::Alone);
    SingleInstance other(b.path() + "/run");
    EXPECT_EQ(other.acquire(100), SingleInstance::Outcome::Alone);
    QFile lock(first.lockPath());
    ASSERT_TRUE(lock.open(QIODevice::ReadOnly));
    EXPECT_EQ(lock.readAll().trimmed().toLongLong(), qint64(QCoreApplication::applicationPid()));
}

TEST(SingleInstance, OlderCopyIsAskedToQuitAndWaitedFor) {
    if (!haveFlock()) GTEST_SKIP() << "flock(1) is missing";
    QTemporaryDir dir;
    SingleInstance probe(dir.path());
    OlderCopy older(probe.lockPath(), false);
    ASSERT_TRUE(older.started);
    const qint64 olderPid = older.process.processId();

    SingleInstance newer(dir.path());
    EXPECT_EQ(newer.acquire(10000), SingleInstance::Outcome::TookOver) << qPrintable(newer.errorText());
    EXPECT_GT(newer.otherPid(), 0);
    ASSERT_TRUE(older.process.waitForFinished(5000));
    // The shell was ended by the signal; flock(1) then let go of the lock.
    EXPECT_NE(olderPid, 0);
}

TEST(SingleInstance, OlderCopyThatStaysIsReportedInBoundedTime) {
    if (!haveFlock()) GTEST_SKIP() << "flock(1) is missing";
    QTemporaryDir dir;
    SingleInstance probe(dir.path());
    OlderCopy older(probe.lockPath(), true);
    ASSERT_TRUE(older.started);

    SingleInstance newer(dir.path());
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(newer.acquire(600), SingleInstance::Outcome::OtherStayed);
    EXPECT_LT(t.elapsed(), 5000);
    EXPECT_FALSE(newer.errorText().isEmpty());
    EXPECT_EQ(older.process.state(), QProcess::Running);
}

// Sets the folders a copy starts with (an empty runtime folder: unset) and puts back those of
// the run when it goes.
class CopyFolders {
public:
    CopyFolders()
        : m_data(qgetenv("XDG_DATA_HOME")), m_runtime(qgetenv("XDG_RUNTIME_DIR")),
          m_hadRuntime(qEnvironmentVariableIsSet("XDG_RUNTIME_DIR")) {}
    ~CopyFolders() {
        qputenv("XDG_DATA_HOME", m_data);
        if (m_hadRuntime)
            qputenv("XDG_RUNTIME_DIR", m_runtime);
        else
            qunsetenv("XDG_RUNTIME_DIR");
    }
    static void set(const QString &data, const QString &runtime) {
        qputenv("XDG_DATA_HOME", data.toLocal8Bit());
        if (runtime.isEmpty())
            qunsetenv("XDG_RUNTIME_DIR");
        else
            qputenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit());
    }

private:
    QByteArray m_data, m_runtime;
    bool m_hadRuntime;
};

// The lock is beside the store, in the data folder: copies on one store meet whatever their
// runtime folders say (another login session, sudo -E), and copies with stores of their own
// never do, even with one runtime folder.
TEST(SingleInstance, CopiesMeetExactlyWhenTheyShareTheDataFolder) {
    QTemporaryDir root;
    const QString a = root.path() + "/a", b = root.path() + "/b";
    const struct {
        const char *what;
        QString olderData, olderRuntime, newerData, newerRuntime;
        bool meet;
    } cases[] = {
        {"one store, other runtime folders", a + "/data", a + "/run", a + "/data", b + "/run", true},
        {"one store, no runtime folder for the newer", a + "/data", a + "/run", a + "/data", "", true},
        {"own stores, one runtime folder", a + "/data", a + "/run", b + "/data", a + "/run", false},
    };
    CopyFolders folders;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CopyFolders::set(c.olderData, c.olderRuntime);
        EXPECT_EQ(SingleInstance::defaultFolder().toStdString(), (c.olderData + "/Murnavell").toStdString());
        SingleInstance older(SingleInstance::defaultFolder());
        ASSERT_EQ(older.acquire(100), SingleInstance::Outcome::Alone) << qPrintable(older.errorText());
        CopyFolders::set(c.newerData, c.newerRuntime);
        SingleInstance newer(SingleInstance::defaultFolder());
        // A second open of the lock file in one process is refused the lock as another process
        // is; the owner's pid is our own, so nobody is asked to quit.
        EXPECT_EQ(newer.acquire(100),
                  c.meet ? SingleInstance::Outcome::OtherStayed : SingleInstance::Outcome::Alone);
    }
}

} // namespace

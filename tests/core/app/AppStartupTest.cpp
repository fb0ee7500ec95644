// The class initializer: the registered settings, the code page chosen from the languages, start
// at login on the first launch only, and settings that cannot be used taken for unset.
#include "core/app/KDTAppDelegate.h"
#include "core/app/RegisteredDefaults.h"
#include "platform/defaults/Defaults.h"
#include "platform/system/AutostartEntry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// One row of the parameter table: the preferred languages in the order given, and the code page
// number expected for them.
struct EncodingCase {
    QStringList languages;
    int encoding;
};

class DefaultEncoding : public ::testing::TestWithParam<EncodingCase> {};

// Each language that matches sets the value and the list is read in order, so the last match wins.
// For example, {"de-DE", "pl-PL", "en-US"} gives 15 because "en-US" matches nothing and leaves the
// 15 set by "pl-PL".
TEST_P(DefaultEncoding, FollowsTheLastMatchingLanguage) {
    EXPECT_EQ(KDTAppDelegate::defaultEncoding(GetParam().languages), GetParam().encoding)
        << qPrintable(GetParam().languages.join(','));
}

// The rows {} and {"en-GB"} both give 12, the value when no language matches. Some languages match
// on the whole tag: "el" gives 13 while "el-GR" gives 12, and "sr" gives 11 while "sr-Latn-RS"
// gives 15.
INSTANTIATE_TEST_SUITE_P(
    Languages, DefaultEncoding,
    ::testing::Values(EncodingCase{{"de-DE", "pl-PL", "en-US"}, 15}, EncodingCase{{"ru", "tr-TR"}, 14},
                      EncodingCase{{"en-GB"}, 12}, EncodingCase{{"el"}, 13}, EncodingCase{{"el-GR"}, 12},
                      EncodingCase{{"sr-Cyrl-RS"}, 12}, EncodingCase{{"sr-Latn-RS"}, 15},
                      EncodingCase{{"ru-RU"}, 11}, EncodingCase{{"sr"}, 11}, EncodingCase{{}, 12},
                      // A language that matches nothing leaves the value as it was.
                      EncodingCase{{"ru", "el-GR"}, 11}, EncodingCase{{"pl", "sr-Cyrl-RS", "en"}, 15},
                      EncodingCase{{"el", "de"}, 13}, EncodingCase{{"uk-UA", "cs-CZ"}, 15}));

// A fresh settings file and autostart folder for one test.
class Initializer : public ::testing::Test {
protected:
    // Both variables point into the temporary directory, so anything the code under test resolves
    // from them lands there and is removed with it. Only the home folder is made here; the
    // settings folder is left to the code or to writeSettings.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        qputenv("XDG_CONFIG_HOME", (dir.path() + "/config").toLocal8Bit());
        qputenv("HOME", (dir.path() + "/home").toLocal8Bit());
        QDir().mkpath(dir.path() + "/home");
    }
    // Laid out to match the XDG_CONFIG_HOME set in SetUp.
    QString settingsPath() const { return dir.path() + "/config/Murnavell/settings.json"; }
    // Gives an empty object when the file is missing and also when its content is not a JSON
    // object, so a test cannot tell those cases apart.
    QJsonObject writtenSettings() const {
        QFile file(settingsPath());
        if (!file.open(QIODevice::ReadOnly)) return {};
        return QJsonDocument::fromJson(file.readAll()).object();
    }
    // Makes the parent folder first, since nothing else may have made it yet. WriteOnly truncates,
    // so each call replaces the whole file, and a failing ASSERT leaves only this helper, not the
    // calling test.
    void writeSettings(const QByteArray &json) {
        QDir().mkpath(QFileInfo(settingsPath()).path());
        QFile file(settingsPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(json);
    }

    // Removed with its contents when the fixture is destroyed, which gives each test a fresh home
    // and settings file.
    QTemporaryDir dir;
};

TEST_F(Initializer, FreshHomeReadsAllDefaultsAndWritesOnlyTheFirstLaunch) {
    Defaults defaults(settingsPath());
    KDTAppDelegate::initialize(defaults, {"ru-RU"});

    const QString folder = KDTAppDelegate::defaultReceivedFilesFolder();
    EXPECT_EQ(folder, "~/Downloads/Murnavell");
    // The table is built for the same code page (11, from "ru-RU") and the same folder the
    // initializer used, so every registered value can be compared key by key.
    const QList<RegisteredDefaults::Entry> table = RegisteredDefaults::all(11, folder);
    ASSERT_EQ(table.size(), 29);
    QStringList keys;
    for (const RegisteredDefaults::Entry &entry : table) {
        keys << entry.first;
        EXPECT_EQ(defaults.value(entry.first), entry.second) << qPrintable(entry.first);
    }
    EXPECT_EQ(keys.first(), "fontSize");
    EXPECT_EQ(keys.last(), "encoding");
    EXPECT_TRUE(keys.contains("sreensaverAwayEnabled"));
    EXPECT_TRUE(keys.contains("NSConstraintBasedLayoutVisualizeMutuallyExclusiveConstraints"));
    EXPECT_EQ(defaults.integerForKey("encoding"), 11);
    EXPECT_EQ(defaults.integerForKey("fontSize"), 18);
    EXPECT_EQ(defaults.arrayForKey("hotKey"), (QVariantList{393216, 1}));
    EXPECT_EQ(defaults.stringForKey("busyMessage"), "I am busy now. Please do not disturb me.");
    EXPECT_FALSE(defaults.boolForKey("grammarCheckingEnabled"));

    // Only the first-launch flag is the user's; the registered values are never written.
    EXPECT_EQ(writtenSettings(), (QJsonObject{{"firstLaunchCompleted", true}}));
}

TEST_F(Initializer, StartAtLoginIsRegisteredOnTheFirstLaunchOnly) {
    {
        // The inner scope ends the Defaults before the autostart entry is inspected, as the end of
        // a launch would.
        Defaults defaults(settingsPath());
        KDTAppDelegate::initialize(defaults, {});
    }
    ASSERT_TRUE(AutostartEntry::exists());
    QFile entry(AutostartEntry::path());
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QByteArray text = entry.readAll();
    // The entry must be a desktop file whose Exec value starts with a quote.
    EXPECT_TRUE(text.startsWith("[Desktop Entry]\n")) << text.constData();
    EXPECT_TRUE(text.contains("\nExec=\"")) << text.constData();

    // The user removes it; the next launches leave it removed.
    ASSERT_TRUE(QFile::remove(AutostartEntry::path()));
    // The first launch recorded firstLaunchCompleted in the settings file, so neither of these
    // launches may write the entry again.
    for (int launch = 0; launch < 2; ++launch) {
        Defaults defaults(settingsPath());
        KDTAppDelegate::initialize(defaults, {});
        EXPECT_FALSE(AutostartEntry::exists());
    }
}

TEST_F(Initializer, ReceivedFilesFolderThatIsGoneIsReset) {
    const QString kept = dir.path() + "/kept";
    ASSERT_TRUE(QDir().mkpath(kept));
    const QString gone = dir.path() + "/gone";
    // Three stored paths: a folder that exists is kept, an absolute path that was never made is
    // reset, and a "~" path that does not exist under the test HOME is reset to the default.
    struct Case {
        QString stored;
        QString expected;
    } cases[] = {{kept, kept}, {gone, "~/Downloads/Murnavell"}, {"~/nowhere", "~/Downloads/Murnavell"}};
    // One settings file serves all cases; setValue replaces the stored path before each
    // initialization.
    for (const Case &c : cases) {
        Defaults defaults(settingsPath());
        defaults.setValue("fileTransferPath", c.stored);
        KDTAppDelegate::initialize(defaults, {});
        EXPECT_EQ(defaults.stringForKey("fileTransferPath"), c.expected) << qPrintable(c.stored);
    }
}

// Hand-edited settings of the wrong kind: read as if unset, and the run goes on.
TEST_F(Initializer, UnusableHandEditedValuesAreTakenForUnset) {
    // Each case writes one key by hand. With the languages {"ru"} the registered encoding is 11,
    // so every rejected encoding reads back as 11 and only 13 survives. The numbers 10 and 99, the
    // fraction, the string, the bool and the array are all rejected, and any fileTransferPath that
    // is not a string falls back to the default folder.
    struct Case {
        QByteArray json;
        int encoding;
        QString path;
    } cases[] = {
        {R"({"encoding": 99})", 11, "~/Downloads/Murnavell"},
        {R"({"encoding": 10})", 11, "~/Downloads/Murnavell"},
        {R"({"encoding": 12.5})", 11, "~/Downloads/Murnavell"},
        {R"({"encoding": "14"})", 11, "~/Downloads/Murnavell"},
        {R"({"encoding": true})", 11, "~/Downloads/Murnavell"},
        {R"({"encoding": [13]})", 11, "~/Downloads/Murnavell"},
        {R"({"encoding": 13})", 13, "~/Downloads/Murnavell"},
        {R"({"fileTransferPath": 42})", 11, "~/Downloads/Murnavell"},
        {R"({"fileTransferPath": ["/tmp"]})", 11, "~/Downloads/Murnavell"},
        {R"({"fileTransferPath": {"a": 1}})", 11, "~/Downloads/Murnavell"},
    };
    for (const Case &c : cases) {
        // writeSettings overwrites the file, so each case starts from its own JSON alone.
        writeSettings(c.json);
        Defaults defaults(settingsPath());
        KDTAppDelegate::initialize(defaults, {"ru"});
        EXPECT_EQ(defaults.integerForKey("encoding"), c.encoding) << c.json.constData();
        EXPECT_EQ(defaults.value("fileTransferPath"), QVariant(c.path)) << c.json.constData();
    }
}

} // namespace

namespace {

TEST(AppInit, TheOnlyCopySortsTheListOfflineLastThenByName) {
    KDTAppDelegate delegate;
    // init() must succeed; the order expected is the offline flag first, then the name, both
    // ascending.
    ASSERT_TRUE(delegate.init()) << qPrintable(delegate.initError());
    const QList<KDTAppDelegate::SortDescriptor> expected{{"userOffline", true}, {"name", true}};
    EXPECT_EQ(delegate.sortDescriptors(), expected);
}

// The lock lies beside the store; where the data folder cannot be made (a file in its place) the
// program still starts, its lock in the runtime folder.
TEST(AppInit, WithoutADataFolderTheLockIsTakenInTheRuntimeFolder) {
    const QString data = KDTAppDelegate::applicationFilesDirectory();
    // The fallback lock lives under XDG_RUNTIME_DIR, so the test cannot run without it.
    ASSERT_FALSE(qEnvironmentVariable("XDG_RUNTIME_DIR").isEmpty());
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/Murnavell");
    QDir(data).removeRecursively();
    QDir().mkpath(QFileInfo(data).path());
    // An empty file at the data path makes creating that folder fail.
    QFile blocker(data);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    {
        // The scope destroys the delegate before the blocking file is removed.
        KDTAppDelegate delegate;
        EXPECT_TRUE(delegate.init()) << qPrintable(delegate.initError());
        EXPECT_TRUE(QFileInfo::exists(runtime + QStringLiteral("/instance.lock")));
    }
    QFile::remove(data);
}

} // namespace

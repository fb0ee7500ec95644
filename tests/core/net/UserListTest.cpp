/*
 * Tests how the user list turns presence packets into stored users, and how it looks users up and
 * lists them. Each test builds a packet with the fixture's presence(), passes it to
 * UpdateUserDataWithUDP or getUserById, and checks the stored row. Details requests and the online
 * sound are only recorded on a later turn, so tests call settle() before counting requests or
 * sounds. The fixture provides the context ctx, the list, the local user me, the requests log, now
 * and addUser(). Process-wide hooks (the networking switch, the forwarding handler, the installed
 * AppInterface, a Defaults value) are set inside a test, and most of them are reset before it
 * ends.
 */
#include "PresenceTestSupport.h"

#include "core/app/AppInterface.h"
#include "core/model/Group.h"
#include "core/model/LogEntry.h"
#include "core/model/Message.h"
#include "core/model/MessageForForwarding.h"

namespace {

// Adds nothing to PresenceFixture: every test uses its context, list, local user and request log
// as they are.
class UserListTest : public PresenceFixture {};

// Fills the "to" and session fields as a wildcard. NoIdMeansNoUser shows that "*" as a sender id
// counts as no id.
const QString kStar = QStringLiteral("*");

// The sender before the packet: unknown, or known with a status.
enum class Known { No, Online0, Online1, Offline };

// One row per packet scenario. Status strings follow the setup below: Known::Offline stores "10",
// Online1 stores "1" and Online0 stores "0".
struct UpdateCase {
    const char *name;
    Known known;
    QString word;
    QString status;
    QString to;      // "*", "me" or another id
    QString session; // "*", "own" (the local session) or a number
    // expected
    bool result;
    // The user's status after settle(); the row's own test ids make the lookup unambiguous.
    QString statusAfter; // empty: no user stored
    // Number of ids in requests after settle(), counted from an empty log.
    int infoRequests;
};

// Each row sends a single packet under its own sender id, so rows cannot see users created by
// earlier rows.
TEST_F(UserListTest, UpdateUserDataWithUDPAppliesEachWord) {
    // Reading a row: "UI available, was offline" stores a known user at "10", sends UI with status
    // "0", and expects the call to return the user, the status to read "10" and one details
    // request.
    const QList<UpdateCase> cases = {
        // Unknown senders are created offline and asked for their details.
        {"UI from unknown", Known::No, "UI", "0", "*", "77", true, "10", 2},
        {"RL from unknown", Known::No, "RL", "0", "*", "77", true, "0", 1},
        {"SS busy from unknown", Known::No, "SS", "1", "*", "77", true, "10", 2},
        {"TP from unknown", Known::No, "TP", "*", "me", "*", true, "10", 1},
        {"UO from unknown", Known::No, "UO", "0", "*", "77", true, "10", 1},
        // A known user.
        {"UI available, was available", Known::Online0, "UI", "0", "*", "77", true, "0", 0},
        {"UI available, was offline", Known::Offline, "UI", "0", "*", "77", true, "10", 1},
        {"RL available, was offline", Known::Offline, "RL", "0", "*", "77", true, "0", 0},
        {"AL available, was offline", Known::Offline, "AL", "0", "me", "77", true, "0", 0},
        {"SS busy, was available", Known::Online0, "SS", "1", "*", "77", true, "0", 1},
        {"SS available, was busy", Known::Online1, "SS", "0", "*", "77", true, "0", 0},
        {"SS busy, was busy", Known::Online1, "SS", "1", "*", "77", true, "1", 0},
        {"UO, was available", Known::Online0, "UO", "0", "*", "77", true, "10", 0},
        {"UO under the local session", Known::Online0, "UO", "0", "*", "own", false, "0", 0},
        {"TP keeps the status", Known::Online1, "TP", "*", "me", "*", true, "1", 0},
        // Addressed to someone else: ignored, nothing created.
        {"AL for another user", Known::No, "AL", "0", "A222222222", "77", false, "", 0},
        {"TP for another user", Known::Online0, "TP", "*", "A222222222", "*", false, "0", 0},
        {"AL for me", Known::Online1, "AL", "0", "me", "77", true, "0", 0},
    };
    for (const UpdateCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The log is shared across rows, so it is cleared to make infoRequests count this row
        // only.
        requests.clear();
        // The sender id is "A1" plus the case name's hash modulo 100000000, zero-padded to eight
        // digits. A remainder of 42, for example, gives "A100000042".
        const QString id = QStringLiteral("A1%1").arg(qHash(QString::fromLatin1(c.name)) % 100000000, 8, 10,
                                                      QLatin1Char('0'));
        User *before = nullptr;
        // Known senders are stored before the packet, so the test can later check that the same
        // row is updated and not replaced.
        if (c.known != Known::No) {
            before = addUser(id, QStringLiteral("198.18.0.9"),
                             c.known == Known::Offline   ? QStringLiteral("10")
                             : c.known == Known::Online1 ? QStringLiteral("1")
                                                         : QStringLiteral("0"),
                             QStringLiteral("Known"));
        }
        // "me" and "own" are resolved at run time to the local user's id and session number,
        // because the table cannot know them.
        const QString to = c.to == QLatin1String("me") ? me->userId() : c.to;
        const QString session =
            c.session == QLatin1String("own") ? QString::number(me->sessionId()) : c.session;
        User *got = list->UpdateUserDataWithUDP(presence(c.word, c.status, id, to, QStringLiteral("Peer"),
                                                         session, QStringLiteral("198.18.0.7")));
        // The deferred work must run before requests is counted, since requests are issued on a
        // later turn.
        settle();
        EXPECT_EQ(got != nullptr, c.result);
        User *stored = User::findByUserId(ctx.get(), id);
        // An empty statusAfter means the packet must leave no user behind, so no other check
        // applies.
        if (c.statusAfter.isEmpty()) {
            EXPECT_EQ(stored, nullptr);
            continue;
        }
        ASSERT_NE(stored, nullptr);
        if (before) {
            EXPECT_EQ(stored, before);
        }
        if (got) {
            EXPECT_EQ(got, stored);
        }
        EXPECT_EQ(stored->status(), c.statusAfter);
        EXPECT_EQ(int(requests.size()), c.infoRequests);
        // An accepted packet copies the sender's address (the last packet element), pc, version
        // and the fixture's now onto the row, whether the row was new or known.
        if (c.result) {
            EXPECT_EQ(stored->ip(), QStringLiteral("198.18.0.7")) << "the address follows the sender";
            EXPECT_EQ(stored->pc(), QStringLiteral("pc-") + id);
            EXPECT_EQ(stored->version(), QStringLiteral("5.1.0"));
            EXPECT_EQ(stored->seenLastTime(), now);
        }
        // Users created from a packet are put into the general group.
        if (!before && c.result) {
            EXPECT_EQ(stored->group(), Group::general(ctx.get()));
        }
    }
}

// A user made for an unknown id is made whole at once: it must end exactly as a blank row given
// the id, address and offline status one by one and then the same announcement, and observers
// of the insertion already see it so.
TEST_F(UserListTest, AUserMadeForAnUnknownIdEndsAsABlankRowToldTheSame) {
    // A snapshot of the user's fields taken inside the insertion signal, which shows what
    // observers see at that moment.
    QStringList seenAtInsert;
    int statusNotices = 0; // of the user last inserted
    // The lambdas capture locals by reference, so they are only valid while this test runs. Each
    // inserted user also gets a status watcher that counts into the shared counter.
    QObject::connect(ctx.get(), &ManagedObjectContext::objectInserted, [&](ManagedObject *o) {
        auto *u = dynamic_cast<User *>(o);
        if (!u) return;
        seenAtInsert = {u->userId(), u->ip(), u->name(), u->pc(), u->version(), u->status(), u->icon()};
        // The counter is reset on every insertion, so it counts only the status notices of the
        // newest user.
        statusNotices = 0;
        QObject::connect(u, &ManagedObject::attributeChanged, [&](const QString &key) {
            if (key == QLatin1String("status")) ++statusNotices;
        });
    });
    std::vector<User *> cameIn;
    // Records the users passed to the forwarding handler when they come in; only the count is
    // compared between the two paths.
    MessageForForwarding::setSendOnUserInHandler([&](User *u) { cameIn.push_back(u); });
    const QString to = me->userId();
    // Each entry is word, status, to and an optional fourth name. The last two entries pass "*"
    // and an empty string as the name.
    const QList<QStringList> words = {{"RL", "0", "*"},      {"UI", "0", "*"},    {"SS", "1", "*"},
                                      {"AL", "0", to},       {"UO", "0", "*"},    {"TP", "*", to},
                                      {"RL", "0", "*", "*"}, {"RL", "2", "*", ""}};
    int n = 0;
    for (const QStringList &w : words) {
        SCOPED_TRACE((w.join(' ')).toStdString());
        const QString name = w.size() > 3 ? w.at(3) : QStringLiteral("Peer Name");
        // For n = 3, the made id is "A300000003" and the blank id is "A400000003". The ids are
        // zero-padded to two digits and differ only in the prefix.
        const QString made = QStringLiteral("A3000000%1").arg(++n, 2, 10, QLatin1Char('0'));
        const QString blank = QStringLiteral("A4000000%1").arg(n, 2, 10, QLatin1Char('0'));
        // The reference row is filled by hand (id, address, offline status "10", general group),
        // so the first call treats it as a known user.
        User *reference = ctx->insert<User>();
        reference->setUserId(blank);
        reference->setIp(QStringLiteral("198.18.0.7"));
        reference->setStatus(QStringLiteral("10"));
        reference->setGroup(Group::general(ctx.get()));
        cameIn.clear();
        requests.clear();
        // Sending the packet to the reference must update that row rather than create a new one.
        ASSERT_EQ(list->UpdateUserDataWithUDP(
                      presence(w.at(0), w.at(1), blank, w.at(2), name, "77", QStringLiteral("198.18.0.7"))),
                  reference);
        settle();
        // The reference outcomes are saved before the logs are cleared for the unknown id.
        const std::vector<User *> referenceCameIn = cameIn;
        const int referenceRequests = int(requests.size());
        cameIn.clear();
        requests.clear();
        seenAtInsert.clear();
        User *user = list->UpdateUserDataWithUDP(
            presence(w.at(0), w.at(1), made, w.at(2), name, "77", QStringLiteral("198.18.0.7")));
        ASSERT_NE(user, nullptr);
        settle();
        // Every model attribute must match except userId and pc, which carry the differing id.
        for (const AttributeDescription &a : ctx->model().allAttributes(QStringLiteral("User"))) {
            if (a.name == QLatin1String("userId") || a.name == QLatin1String("pc")) continue;
            EXPECT_EQ(user->value(a.name), reference->value(a.name)) << a.name.toStdString();
        }
        EXPECT_EQ(user->pc(), QStringLiteral("pc-") + made);
        EXPECT_EQ(user->icon(), reference->icon());
        EXPECT_EQ(user->group(), reference->group());
        EXPECT_EQ(cameIn.size(), referenceCameIn.size());
        // A new id is asked for its details once more, as it is made.
        EXPECT_EQ(int(requests.size()), referenceRequests + 1);
        EXPECT_EQ(seenAtInsert, (QStringList{made, user->ip(), user->name(), user->pc(), user->version(),
                                             user->status(), user->icon()}));
        // Watchers of its status hear of it once.
        EXPECT_EQ(statusNotices, 1);
    }
}

// session is a literal session field, or "own" for the local session number; stops tells whether
// networking must end.
struct OwnIdCase {
    const char *name;
    QString session; // "own" for the local session number
    bool stops;
};

// Only a session that is neither "*", "0" nor the local one counts as another instance using the
// local id.
TEST_F(UserListTest, OwnIdFromAnotherSessionStopsNetworking) {
    const QList<OwnIdCase> cases = {
        {"own broadcast heard back", "own", false},
        {"no session", "*", false},
        {"session 0", "0", false},
        {"another session", "123456789", true},
    };
    for (const OwnIdCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Networking is restarted so that each case starts with it running.
        list->startEverything();
        std::vector<bool> switched;
        // The switch lambda refers to the local switched vector, which is why the switch is
        // cleared at the end of the test.
        UserList::setNetworkingSwitch([&](bool on) { switched.push_back(on); });
        // The address is set to loopback so that any address taken from the packet is easy to see.
        me->setIp(QStringLiteral("127.0.0.1"));
        const QString session =
            c.session == QLatin1String("own") ? QString::number(me->sessionId()) : c.session;
        const QString statusBefore = me->status();
        User *got = list->UpdateUserDataWithUDP(presence(QStringLiteral("UI"), QStringLiteral("1"),
                                                         me->userId(), kStar, QStringLiteral("Other"),
                                                         session, QStringLiteral("198.18.0.4")));
        // The stopped case returns null, turns the switch off once and leaves the address alone.
        // The other cases return me and take the packet's address.
        EXPECT_EQ(list->networkingStopped(), c.stops);
        if (c.stops) {
            EXPECT_EQ(got, nullptr);
            EXPECT_EQ(switched, std::vector<bool>{false});
            EXPECT_EQ(me->ip(), QStringLiteral("127.0.0.1"));
        } else {
            EXPECT_EQ(got, me);
            EXPECT_TRUE(switched.empty());
            EXPECT_EQ(me->ip(), QStringLiteral("198.18.0.4")) << "the copy learns its own address";
        }
        EXPECT_EQ(me->status(), statusBefore) << "nothing else of the local user changes";
        EXPECT_EQ(me->name(), QStringLiteral("Local Person"));
        settle();
        EXPECT_TRUE(requests.empty());
    }
    // Clears the process-wide switch so it no longer refers to a finished test's captures.
    UserList::setNetworkingSwitch({});
}

// A packet word matches only whole and in its own characters: not a prefix, not a longer field,
// not another case, not a character beyond Latin-1 whose low byte is the letter. A field on
// borrowed storage (as the frame splitter shares them) is read where it is, not copied.
TEST(PacketWordTest, OnlyTheWholeWordInItsOwnCharactersMatches) {
    // Two words stored back to back. The raw-data views below cover the first two and the next
    // five characters, so a match must stop at the view's length.
    static const char16_t borrowed[] = u"UIUOMFR";
    const struct {
        QString field;
        bool isUI;
        bool isUOMFR;
    } cases[] = {
        {QStringLiteral("UI"), true, false},
        {QStringLiteral("U"), false, false},
        {QStringLiteral("UIx"), false, false},
        {QStringLiteral("ui"), false, false},
        {QString(), false, false},
        {QString(QChar(0x0155)) + QLatin1Char('I'), false, false}, // low byte 0x55 is 'U'
        {QStringLiteral("UOMFR"), false, true},
        {QStringLiteral("UOMF"), false, false},
        {QString::fromRawData(reinterpret_cast<const QChar *>(borrowed), 2), true, false},
        {QString::fromRawData(reinterpret_cast<const QChar *>(borrowed + 2), 5), false, true},
    };
    for (const auto &c : cases) {
        // The data pointer is noted so the check below can show that matching did not copy or
        // detach the borrowed storage.
        const QChar *before = c.field.constData();
        EXPECT_EQ(isPacketWord(c.field, u"UI"), c.isUI) << c.field.toStdString();
        EXPECT_EQ(isPacketWord(c.field, u"UOMFR"), c.isUOMFR) << c.field.toStdString();
        EXPECT_EQ(c.field.constData(), before) << c.field.toStdString();
    }
}

// A packet needs at least nine fields before the trailing address. Fewer than nine is rejected and
// creates nothing.
TEST_F(UserListTest, ShortArraysAreIgnored) {
    for (int fields = 0; fields <= 9; ++fields) {
        QStringList packet =
            presence(QStringLiteral("RL"), QStringLiteral("0"), QStringLiteral("A300000001"), kStar,
                     QStringLiteral("Peer"), QStringLiteral("5"), QStringLiteral("198.18.0.3"));
        // The address stays last, so only the fields before it are cut to the first fields entries
        // and the address is appended again.
        const QString address = packet.takeLast();
        packet = packet.mid(0, fields);
        packet.append(address);
        User *got = list->UpdateUserDataWithUDP(packet);
        if (fields < 9) {
            EXPECT_EQ(got, nullptr) << fields << " fields";
            EXPECT_EQ(User::findByUserId(ctx.get(), QStringLiteral("A300000001")), nullptr)
                << fields << " fields";
        } else {
            ASSERT_NE(got, nullptr) << "nine fields are enough";
            // With exactly nine fields, the version field is absent, so the version stays empty.
            EXPECT_TRUE(got->version().isEmpty()) << "field 14 is read only when it is there";
        }
    }
}

TEST_F(UserListTest, NoIdMeansNoUser) {
    // Both "*" and the empty string are treated as a missing sender id.
    for (const char *id : {"*", ""}) {
        EXPECT_EQ(list->UpdateUserDataWithUDP(presence(QStringLiteral("UI"), QStringLiteral("0"),
                                                       QString::fromLatin1(id), kStar, QStringLiteral("X"),
                                                       QStringLiteral("5"), QStringLiteral("198.18.0.3"))),
                  nullptr)
            << id;
    }
    // With these arguments the list returns every non-removed user except me, so an empty result
    // shows that no user was created.
    EXPECT_EQ(list->allUsersWithoutOffline(false, true).size(), 0);
}

TEST_F(UserListTest, OnlyAnAnswerRenamesAKnownUser) {
    User *peer = addUser(QStringLiteral("A400000001"), QStringLiteral("198.18.0.5"), QStringLiteral("0"),
                         QStringLiteral("Old Name"));
    // TP is addressed to me, because a TP for another user is ignored entirely, as the first table
    // shows.
    for (const char *word : {"SS", "UI", "RL", "UC", "UO", "TP"}) {
        list->UpdateUserDataWithUDP(presence(QString::fromLatin1(word), QStringLiteral("0"), peer->userId(),
                                             word == QByteArray("TP") ? me->userId() : kStar,
                                             QStringLiteral("New Name"), QStringLiteral("5"),
                                             QStringLiteral("198.18.0.5")));
        EXPECT_EQ(peer->name(), QStringLiteral("Old Name")) << word;
    }
    // AL to me is the only word here that replaces an existing name.
    list->UpdateUserDataWithUDP(presence(QStringLiteral("AL"), QStringLiteral("0"), peer->userId(),
                                         me->userId(), QStringLiteral("New Name"), QStringLiteral("5"),
                                         QStringLiteral("198.18.0.5")));
    EXPECT_EQ(peer->name(), QStringLiteral("New Name"));
    // A user without a name takes it from any word.
    list->UpdateUserDataWithUDP(presence(QStringLiteral("SS"), QStringLiteral("0"),
                                         QStringLiteral("A400000002"), kStar, QStringLiteral("First"),
                                         QStringLiteral("5"), QStringLiteral("198.18.0.6")));
    EXPECT_EQ(User::findByUserId(ctx.get(), QStringLiteral("A400000002"))->name(), QStringLiteral("First"));
}

// Records the names passed to playSound, so sounds can be counted without playing anything.
class SoundRecorder : public AppInterface {
public:
    void playSound(const QString &name) override { sounds << name; }
    QStringList sounds;
};

TEST_F(UserListTest, EveryAnnouncementOfAnotherUserPlaysTheOnlineSoundLater) {
    SoundRecorder ui;
    // The recorder lives on this test's stack, so it is uninstalled at the end.
    AppInterface::install(&ui);
    User *peer =
        addUser(QStringLiteral("A450000001"), QStringLiteral("198.18.0.5"), QStringLiteral("0"), "P");
    // Four announcements from the same peer; the sound list is checked after the local user's
    // packet below.
    for (const char *word : {"UI", "RL", "SS", "UI"}) {
        const qsizetype before = ui.sounds.size();
        list->UpdateUserDataWithUDP(presence(QString::fromLatin1(word), QStringLiteral("0"), peer->userId(),
                                             kStar, QStringLiteral("P"), QStringLiteral("5"),
                                             QStringLiteral("198.18.0.5")));
        // Nothing plays during the call itself; the sound is only queued for settle().
        EXPECT_EQ(ui.sounds.size(), before) << "in a later turn";
        settle();
    }
    // The local user's own announcement is no newcomer.
    list->UpdateUserDataWithUDP(presence(QStringLiteral("UI"), QStringLiteral("0"), me->userId(), kStar,
                                         QStringLiteral("Me"), QString::number(me->sessionId()),
                                         QStringLiteral("198.18.0.1")));
    settle();
    // After the four peer announcements and the local one, exactly two "Online" entries have been
    // recorded.
    EXPECT_EQ(ui.sounds, (QStringList{"Online", "Online"}));
    // With the setting off, another peer announcement adds no sound.
    Defaults::standard().setValue(QStringLiteral("sounds.onUserOnline"), false);
    list->UpdateUserDataWithUDP(presence(QStringLiteral("UI"), QStringLiteral("0"), peer->userId(), kStar,
                                         QStringLiteral("P"), QStringLiteral("5"),
                                         QStringLiteral("198.18.0.5")));
    settle();
    EXPECT_EQ(ui.sounds.size(), 2);
    // Removes the override so later tests see the default setting again.
    Defaults::standard().removeObject(QStringLiteral("sounds.onUserOnline"));
    AppInterface::install(nullptr);
}

TEST_F(UserListTest, KnownIdFromNewAddressKeepsItsRow) {
    // An unknown id with an address is created with status "10". Its details request is only sent
    // on the next turn, after settle().
    User *first = list->getUserById(QStringLiteral("A500000001"), QStringLiteral("10.0.0.5"));
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(requests.empty()) << "asked on the next turn";
    settle();
    EXPECT_EQ(first->status(), QStringLiteral("10"));
    EXPECT_EQ(requests, std::vector<QString>{QStringLiteral("A500000001")});
    EXPECT_TRUE(list->someUsersExceptMeEverSeen());
    // The same id arriving from a new address updates the existing row and its address.
    User *again = list->UpdateUserDataWithUDP(
        presence(QStringLiteral("RL"), QStringLiteral("0"), QStringLiteral("A500000001"), kStar,
                 QStringLiteral("P"), QStringLiteral("5"), QStringLiteral("10.0.0.6")));
    EXPECT_EQ(again, first);
    EXPECT_EQ(first->ip(), QStringLiteral("10.0.0.6"));
    // Without an address, only users already stored are returned. An empty id returns null, and
    // the local id returns me.
    EXPECT_EQ(list->getUserById(QStringLiteral("A500000009"), QString()), nullptr)
        << "no address: known only";
    EXPECT_EQ(list->getUserById(QString(), QStringLiteral("10.0.0.7")), nullptr);
    EXPECT_EQ(list->getUserById(me->userId(), QStringLiteral("10.0.0.7")), me);
}

TEST_F(UserListTest, FormerLocalUserBecomesAnOrdinaryUserWithItsHistory) {
    // A second Me row holds an earlier local identity, with its own id, name and pc.
    Me *former = ctx->insert<Me>();
    former->User::setUserId(QStringLiteral("A600000001"));
    former->User::setName(QStringLiteral("Earlier Me"));
    former->User::setPc(QStringLiteral("old-pc"));
    Message *line = ctx->insert<Message>();
    line->setMessage(QStringLiteral("kept"));
    // One message line linked to the former row, which must count as its one log entry afterwards.
    line->addUserObject(former);
    // A copy it wrote for someone offline, and one held for it.
    User *carol = addUser(QStringLiteral("A600000003"), QStringLiteral("198.18.0.3"), QStringLiteral("10"));
    auto *written = ctx->insert<MessageForForwarding>();
    written->setMessageId(601);
    written->setSender(former);
    written->addRecipientsObject(carol);
    auto *forIt = ctx->insert<MessageForForwarding>();
    forIt->setMessageId(602);
    forIt->setSender(carol);
    forIt->addRecipientsObject(former);
    // Saving first means the conversion below works on stored rows.
    ASSERT_TRUE(ctx->save());

    // Looking up the former id without an address replaces the Me row with an ordinary user,
    // keeping its fields and links.
    User *user = list->getUserById(QStringLiteral("A600000001"), QString());
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(dynamic_cast<Me *>(user), nullptr);
    EXPECT_TRUE(former->isDeleted());
    EXPECT_EQ(user->name(), QStringLiteral("Earlier Me"));
    EXPECT_EQ(user->pc(), QStringLiteral("old-pc"));
    EXPECT_EQ(user->logEntriesNumber(), 1);
    ASSERT_TRUE(ctx->save());
    // After saving, only one Me row remains, the current local user.
    EXPECT_EQ(ctx->fetch<Me>().size(), 1) << "only the current local user is left";
    // Both copies are still there, with the user in the former row's place.
    EXPECT_FALSE(written->isDeleted());
    EXPECT_EQ(written->sender(), user);
    EXPECT_FALSE(forIt->isDeleted());
    // Both forwarding copies survive, with the new user in the former row's place as sender and as
    // recipient.
    EXPECT_EQ(forIt->recipients(), QList<User *>{user});
}

TEST_F(UserListTest, AllUsersWithoutOfflineFollowsItsFourPredicates) {
    User *online = addUser(QStringLiteral("A700000001"), QStringLiteral("198.18.0.2"), QStringLiteral("0"));
    User *offline = addUser(QStringLiteral("A700000002"), QStringLiteral("198.18.0.3"), QStringLiteral("10"));
    User *removed = addUser(QStringLiteral("A700000003"), QStringLiteral("198.18.0.4"), QStringLiteral("0"));
    removed->setRemoved(true);
    // Ids are sorted, so the comparisons ignore the order in which the list returns users.
    const auto ids = [](const QList<User *> &users) {
        QStringList out;
        for (User *u : users) out << u->userId();
        out.sort();
        return out;
    };
    QStringList all = {me->userId(), online->userId(), offline->userId(), removed->userId()};
    all.sort();
    // (true,true) returns only the online peer. (true,false) also includes me. (false,true)
    // returns the online and offline peers. (false,false) returns all four, including removed.
    EXPECT_EQ(ids(list->allUsersWithoutOffline(true, true)), QStringList{online->userId()});
    QStringList onlineAndMe = {me->userId(), online->userId()};
    onlineAndMe.sort();
    EXPECT_EQ(ids(list->allUsersWithoutOffline(true, false)), onlineAndMe);
    EXPECT_EQ(ids(list->allUsersWithoutOffline(false, true)),
              (QStringList{online->userId(), offline->userId()}));
    EXPECT_EQ(ids(list->allUsersWithoutOffline(false, false)), all);
}

TEST_F(UserListTest, GoOfflineMarksEveryOnlineUserOffline) {
    User *a = addUser(QStringLiteral("A800000001"), QStringLiteral("198.18.0.2"), QStringLiteral("0"));
    // A status of "2" is also set to "10", so every online status is set offline, not only "0".
    User *b = addUser(QStringLiteral("A800000002"), QStringLiteral("198.18.0.3"), QStringLiteral("2"));
    list->goOffline();
    EXPECT_EQ(a->status(), QStringLiteral("10"));
    EXPECT_EQ(b->status(), QStringLiteral("10"));
    // The local user keeps "0" after goOffline.
    EXPECT_EQ(me->status(), QStringLiteral("0")) << "the local user never goes offline by status";
}

} // namespace

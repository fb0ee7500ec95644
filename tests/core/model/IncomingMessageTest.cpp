/*
 * Tests how incoming message packets become stored lines, held copies and receipts, and what a new
 * line does in the interface. Each packet goes through Message::gotMessage, which answers at once,
 * or through Message::receive and receiveThen, which report whether it was refused. The tests fix
 * the local offset, the clock, the received-notice sender and the disk limit through hooks. After
 * each packet they check the store, the announced ids and the fixture's recorded interface calls.
 * Showing a line happens in a later event-loop turn, so several tests spin the loop before
 * counting conversations.
 */
#include "core/app/ErrorPresenter.h"
#include "core/app/GroupCommit.h"
#include "core/model/Chat.h"
#include "core/model/Group.h"
#include "core/model/LogQuery.h"
#include "core/model/SystemMessage.h"
#include "core/net/TCPserverTestSupport.h"
#include "core/wire/KDTAES.h"
#include "platform/store/Clock.h"
#include "support/EventLoopWait.h"
#include "support/FileSizeLimit.h"

#include <QDir>
#include <QFile>
#include <QTimeZone>

#include <optional>

namespace {

class IncomingMessageTest : public MessagingFixture {};

const QString kBob = QStringLiteral("A000000002");
const QString kCarol = QStringLiteral("A000000003");

// Turns a reply into plain strings so that a whole packet can be compared in one assertion; an
// empty reply gives an empty list.
QStringList texts(const PacketArray &a) {
    QStringList out;
    for (const PacketField &f : a) out.append(f.toString());
    return out;
}

// One row per packet word: the fields sent, whether a held copy or a Message is expected, the
// expected flags and id, and the expected stored time.
struct WordCase {
    const char *word;
    PacketArray fields;
    bool held; // stored as a MessageForForwarding
    bool mass;
    bool offline; // Message.offline
    qint64 id;
    qint64 seconds; // expected time, or 0 for "now"
};

TEST_F(IncomingMessageTest, EachMessageWordIsStoredAsItsKind) {
    // The author's local clock is taken to be 3600 s ahead of UTC, so "1700003600.75" in field 4
    // is stored as 1700003600.75 − 3600 = 1700000000.75, which is 1700000000 in whole seconds.
    Message::setLocalOffsetFunction([] { return 3600.0; });
    std::vector<qint64> announced;
    Message::setReceivedNoticeSender([&](qint64 id) { announced.push_back(id); });
    User *bob = peer(kBob, QStringLiteral("Bob"));
    // Carol is created offline, so a hand-over naming her as field 1 is kept for her and not shown
    // to this user.
    User *carol = peer(kCarol, QStringLiteral("Carol"), QStringLiteral("127.0.0.3"), false);
    const QString text = QStringLiteral("Привет 👋");
    const QList<WordCase> cases = {
        {"TSM", {"TSM", "111", "pc-bob", kBob, "*", me->userId(), text, "*"}, false, false, false, 111, 0},
        {"TMM", {"TMM", "112", "pc-bob", kBob, "*", me->userId(), text, "*"}, false, true, false, 112, 0},
        // Hand-over: field 1 the offline user, 2 the id, 4 the author's local seconds, 7 its name.
        {"TSOM",
         {"TSOM", kCarol, "113", kBob, "1700003600.75", me->userId(), text, "Bob"},
         true,
         false,
         false,
         113,
         1700000000},
        {"TSOMM",
         {"TSOMM", kCarol, "114", kBob, "1700003600", me->userId(), text, "Bob"},
         true,
         true,
         false,
         114,
         1700000000},
        // Delivery: field 2 the local seconds, 3 the holder, 7 the author.
        {"TSFM",
         {"TSFM", "115", "1700003600", kCarol, "Bob", me->userId(), text, kBob},
         false,
         false,
         true,
         115,
         1700000000},
        {"TSFMM",
         {"TSFMM", "116", "1700003600", kCarol, "Bob", me->userId(), text, kBob},
         false,
         true,
         true,
         116,
         1700000000},
    };
    for (const WordCase &c : cases) {
        SCOPED_TRACE(c.word);
        const PacketArray reply = Message::gotMessage(c.fields, QStringLiteral("127.0.0.2"));
        // The receipt is addressed to field 3: the author for a direct packet, and the holder
        // (Carol) for a forwarded delivery.
        EXPECT_EQ(texts(reply), (QStringList{"TMR", "*", "pc-alice", me->userId(), "*",
                                             c.fields.at(3).toString(), "*", "*"}));
        // A hand-over for Carol is stored only as an encrypted forwarding copy, with Bob as sender
        // and Carol as its only recipient, and never as a Message with the same id.
        if (c.held) {
            const QList<MessageForForwarding *> held = MessageForForwarding::findByMessageId(ctx, c.id);
            ASSERT_EQ(held.size(), 1);
            EXPECT_EQ(held[0]->mass(), c.mass);
            EXPECT_EQ(held[0]->sender(), bob);
            EXPECT_EQ(held[0]->recipients(), QList<User *>{carol});
            EXPECT_EQ(KDTAES::decryptString(held[0]->message(), true), text);
            EXPECT_EQ(held[0]->time().toSecsSinceEpoch(), c.seconds);
            EXPECT_EQ(Message::findByMessageId(ctx, c.id), nullptr);
        } else {
            Message *m = Message::findByMessageId(ctx, c.id);
            ASSERT_NE(m, nullptr);
            EXPECT_TRUE(m->incoming());
            EXPECT_EQ(m->mass(), c.mass);
            EXPECT_EQ(m->offline(), c.offline);
            EXPECT_EQ(m->message(), text);
            EXPECT_EQ(m->originalSenderName(), QStringLiteral("Bob"));
            EXPECT_EQ(m->user(), QList<User *>{bob});
            // Deliveries and hand-overs carry their own sending second; direct packets carry none
            // and are stamped on arrival, within a second of timeReceived.
            if (c.seconds) {
                EXPECT_EQ(m->time().toSecsSinceEpoch(), c.seconds);
            } else {
                EXPECT_LE(qAbs(m->time().msecsTo(m->timeReceived())), 1000);
            }
        }
    }
    // Only stored forwarded deliveries tell the other holders.
    EXPECT_EQ(announced, (std::vector<qint64>{115, 116}));
    // Shown in a later turn: the sender's conversation, once per line.
    EXPECT_TRUE(ui.conversations.empty());
    spinFor(50);
    // Six packets, two of them held for Carol: the four stored Messages each open Bob's
    // conversation once.
    EXPECT_EQ(ui.conversations.size(), 4u);
}

TEST_F(IncomingMessageTest, NothingIsStoredButEveryPacketIsAcknowledged) {
    User *bob = peer(kBob, QStringLiteral("Bob"));
    // Seeds one stored id and one held id, so the first two cases hit each kind of duplicate.
    ctx->insert<Message>()->setMessageId(500);
    auto *held = ctx->insert<MessageForForwarding>();
    held->setMessageId(501);
    struct Case {
        const char *what;
        PacketArray fields;
    };
    const QList<Case> cases = {
        {"id already stored", {"TSM", "500", "pc", kBob, "*", me->userId(), "x", "*"}},
        {"id only held", {"TSM", "501", "pc", kBob, "*", me->userId(), "x", "*"}},
        {"for another user", {"TSM", "502", "pc", kBob, "*", kCarol, "x", "*"}},
        {"hand-over for an unknown user", {"TSOM", "A0000000FF", "503", kBob, "1", me->userId(), "x", "Bob"}},
    };
    const int messagesBefore = all<Message>().size();
    const int heldBefore = all<MessageForForwarding>().size();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Every case still gets an 8-field receipt to Bob, so the sender stops resending a packet
        // this user will never keep.
        const PacketArray reply = Message::gotMessage(c.fields, QStringLiteral("127.0.0.2"));
        ASSERT_EQ(reply.size(), 8);
        EXPECT_EQ(reply.at(0).toString(), QStringLiteral("TMR"));
        EXPECT_EQ(reply.at(5).toString(), kBob);
    }
    EXPECT_EQ(all<Message>().size(), messagesBefore);
    EXPECT_EQ(all<MessageForForwarding>().size(), heldBefore);
    EXPECT_EQ(all<User>().size(), 2); // Alice and Bob: nobody was made up
    (void)bob;
}

// Packets of seven fields: only words that take nothing from field 7 are stored and answered. The
// others are dropped with an empty reply and no held copy.
TEST_F(IncomingMessageTest, SevenFieldsAreEnoughOnlyForWordsThatNeverReadFieldSeven) {
    peer(kBob, QStringLiteral("Bob"));
    struct Case {
        const char *word;
        qint64 id;
        bool stored;
    };
    // "TSM" and "TMM" never read field 7; a hand-over and a delivery read the author there.
    for (const Case &c : {Case{"TSM", 600, true}, Case{"TMM", 601, true}, Case{"TSOM", 602, false},
                          Case{"TSFMM", 603, false}}) {
        SCOPED_TRACE(c.word);
        const PacketArray seven = {c.word, QString::number(c.id), "pc", kBob, "*", me->userId(), "x"};
        const PacketArray reply = Message::gotMessage(seven, QStringLiteral("127.0.0.2"));
        const QStringList receipt = {"TMR", "*", "pc-alice", me->userId(), "*", kBob, "*", "*"};
        EXPECT_EQ(texts(reply), c.stored ? receipt : QStringList());
        EXPECT_EQ(Message::findByMessageId(ctx, c.id) != nullptr, c.stored);
    }
    EXPECT_TRUE(all<MessageForForwarding>().isEmpty());
}

TEST_F(IncomingMessageTest, NoReceiptAndNoAnnouncementUntilTheStoreHoldsThePacket) {
    Message::setLocalOffsetFunction([] { return 0.0; });
    std::vector<qint64> announced;
    Message::setReceivedNoticeSender([&](qint64 id) { announced.push_back(id); });
    peer(kBob, QStringLiteral("Bob"));
    peer(kCarol, QStringLiteral("Carol"), QStringLiteral("127.0.0.3"), false);
    // Starts from a saved store, so the refused packet is the only change the disk limit can
    // reject.
    ASSERT_TRUE(saveContextIfChanged());
    struct Case {
        PacketArray fields;
        qint64 id;
        bool held;
        bool announces; // a forwarded copy tells the other holders once it is stored
    };
    const QList<Case> cases = {
        {{"TSM", "1001", "pc-bob", kBob, "*", me->userId(), "one", "*"}, 1001, false, false},
        {{"TMM", "1002", "pc-bob", kBob, "*", me->userId(), "two", "*"}, 1002, false, false},
        {{"TSOM", kCarol, "1003", kBob, "1700000000", me->userId(), "three", "Bob"}, 1003, true, false},
        {{"TSOMM", kCarol, "1004", kBob, "1700000000", me->userId(), "four", "Bob"}, 1004, true, false},
        {{"TSFM", "1005", "1700000000", kCarol, "Bob", me->userId(), "five", kBob}, 1005, false, true},
        {{"TSFMM", "1006", "1700000000", kCarol, "Bob", me->userId(), "six", kBob}, 1006, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fields.at(0).toString().toStdString());
        {
            // While the limit is active any save fails; the receipt must be refused with no reply,
            // so the sender keeps the packet and sends it again.
            FileSizeLimit diskFull;
            ASSERT_TRUE(diskFull.active());
            const Message::Receipt receipt = Message::receive(c.fields, QStringLiteral("127.0.0.2"));
            EXPECT_TRUE(receipt.refused);
            EXPECT_TRUE(receipt.reply.isEmpty());
        }
        // Nothing was kept, not even in memory, and no holder was told to drop its copy.
        EXPECT_FALSE(User::messageIdExists(ctx, c.id));
        EXPECT_TRUE(announced.empty());

        // The sender tries again once there is room: stored for good, then answered.
        const Message::Receipt receipt = Message::receive(c.fields, QStringLiteral("127.0.0.2"));
        EXPECT_FALSE(receipt.refused);
        EXPECT_EQ(texts(receipt.reply), (QStringList{"TMR", "*", "pc-alice", me->userId(), "*",
                                                     c.fields.at(3).toString(), "*", "*"}));
        if (c.held) {
            const QList<MessageForForwarding *> held = MessageForForwarding::findByMessageId(ctx, c.id);
            ASSERT_EQ(held.size(), 1);
            EXPECT_FALSE(held[0]->isInserted());
        } else {
            Message *m = Message::findByMessageId(ctx, c.id);
            ASSERT_NE(m, nullptr);
            EXPECT_FALSE(m->isInserted());
        }
        // Only the forwarded deliveries announce their id, and only after the stored retry, never
        // after the refused try.
        EXPECT_EQ(announced, c.announces ? std::vector<qint64>{c.id} : std::vector<qint64>{});
        announced.clear();
    }
    spinFor(50);
    // Four of the six words are stored as Messages; the two hand-overs are held copies and are not
    // shown.
    EXPECT_EQ(ui.conversations.size(), 4u); // each stored line shown once, none of the refused
}

TEST_F(IncomingMessageTest, AHandOverNamingTheLocalUserIsAMessageForUs) {
    Message::setLocalOffsetFunction([] { return 3600.0; });
    std::vector<qint64> announced;
    Message::setReceivedNoticeSender([&](qint64 id) { announced.push_back(id); });
    User *bob = peer(kBob, QStringLiteral("Bob"));
    struct Case {
        const char *word;
        qint64 id;
        bool mass;
    };
    // A hand-over whose field 1 names this user is a message for us. It is stored as an offline
    // Message at 1700003600.5 − 3600 = 1700000000 s, no copy is held, and its id is announced.
    for (const Case &c : {Case{"TSOM", 1201, false}, Case{"TSOMM", 1202, true}}) {
        SCOPED_TRACE(c.word);
        const QString text = QStringLiteral("for you, %1").arg(c.id);
        const PacketArray fields = {
            c.word, me->userId(), QString::number(c.id), kBob, "1700003600.5", me->userId(), text, "Bob"};
        const PacketArray reply = Message::gotMessage(fields, QStringLiteral("127.0.0.2"));
        EXPECT_EQ(texts(reply), (QStringList{"TMR", "*", "pc-alice", me->userId(), "*", kBob, "*", "*"}));
        EXPECT_TRUE(MessageForForwarding::findByMessageId(ctx, c.id).isEmpty());
        Message *m = Message::findByMessageId(ctx, c.id);
        ASSERT_NE(m, nullptr);
        EXPECT_TRUE(m->incoming());
        EXPECT_TRUE(m->offline());
        EXPECT_EQ(m->mass(), c.mass);
        EXPECT_EQ(m->message(), text);
        EXPECT_EQ(m->user(), QList<User *>{bob});
        EXPECT_EQ(m->time().toSecsSinceEpoch(), 1700000000);
    }
    // Every other holder of those copies may drop it.
    EXPECT_EQ(announced, (std::vector<qint64>{1201, 1202}));
}

TEST_F(IncomingMessageTest, AForwardedCopyOfAStoredMessageUnderAnotherIdIsTheSameMessage) {
    Message::setLocalOffsetFunction([] { return 0.0; });
    std::vector<qint64> announced;
    Message::setReceivedNoticeSender([&](qint64 id) { announced.push_back(id); });
    // Arrival is fixed at 1700000000.4 s UTC with a zero offset, so the direct "TMM" below is
    // stamped in second 1700000000.
    QDateTime now = QDateTime::fromMSecsSinceEpoch(1'700'000'000'400, QTimeZone::utc());
    Clock::setNowFunction([&] { return now; });
    peer(kBob, QStringLiteral("Bob"));
    peer(kCarol, QStringLiteral("Carol"));
    const QString text = QStringLiteral("meeting at three");
    // A mass message that arrived directly (stamped on arrival); its receipt was lost, so the
    // author handed it over under a new id.
    Message::gotMessage({"TMM", "2001", "pc-bob", kBob, "*", me->userId(), text, "*"},
                        QStringLiteral("127.0.0.2"));
    // One that came forwarded carries its sending second.
    Message::gotMessage({"TSFMM", "2002", "1699999900", kCarol, "Bob", me->userId(), "earlier", kBob},
                        QString());
    // The same for messages to this user alone, which keep their ids on every path.
    Message::gotMessage({"TSM", "2003", "pc-bob", kBob, "*", me->userId(), "ok?", "*"},
                        QStringLiteral("127.0.0.2"));
    Message::gotMessage({"TSFM", "2004", "1699999900", kCarol, "Bob", me->userId(), "later?", kBob},
                        QString());
    // Setup deliveries announced 2002 and 2004; clearing leaves only what each case announces.
    announced.clear();
    struct Case {
        const char *what;
        const char *word;
        const char *seconds;
        const char *author;
        QString text;
        bool stored;
    };
    // A mass copy matches a stored mass line with the same author and text, sent in its second or
    // the one before it (1700000000 or 1699999999 for the direct one, exactly 1699999900 for the
    // forwarded one). A non-mass line, or a line with another text, another author or an earlier
    // second, is a new message.
    const QList<Case> cases = {
        {"the same second", "TSFMM", "1700000000", "A000000002", text, false},
        {"sent in the second before it arrived", "TSFMM", "1699999999", "A000000002", text, false},
        {"the same, held for us by its author", "TSOMM", "1700000000", "A000000002", text, false},
        {"a forwarded one, the same second", "TSFMM", "1699999900", "A000000002", "earlier", false},
        {"a forwarded one, another second", "TSFMM", "1699999901", "A000000002", "earlier", true},
        {"not a mass message", "TSFM", "1700000000", "A000000002", text, true},
        // Written again while the first was still held for us: two messages.
        {"to us alone, the text of a direct one", "TSFM", "1700000000", "A000000002", "ok?", true},
        {"to us alone, held for us by its author", "TSOM", "1700000000", "A000000002", "ok?", true},
        {"to us alone, the text and second of a forwarded one", "TSFM", "1699999900", "A000000002", "later?",
         true},
        {"another text", "TSFMM", "1700000000", "A000000002", text + "!", true},
        {"another author", "TSFMM", "1700000000", "A000000003", text, true},
        {"written long before", "TSFMM", "1699990000", "A000000002", text, true},
    };
    qint64 id = 2100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ++id;
        const QString word = QString::fromLatin1(c.word);
        const QString author = QString::fromLatin1(c.author);
        // Hand-overs put this user in field 1 and the author in field 3; deliveries put the second
        // in field 2, Carol as holder in field 3 and the author in field 7.
        const PacketArray fields =
            word.startsWith(QLatin1String("TSOM"))
                ? PacketArray{word,   me->userId(), QString::number(id), author, c.seconds, me->userId(),
                              c.text, "Bob"}
                : PacketArray{word,  QString::number(id), c.seconds, kCarol,
                              "Bob", me->userId(),        c.text,    author};
        const PacketArray reply = Message::gotMessage(fields, QStringLiteral("127.0.0.2"));
        // A recognised duplicate is still answered with a receipt, so its author drops it, but it
        // is neither stored nor announced.
        EXPECT_EQ(reply.value(0).toString(), QStringLiteral("TMR")); // answered as for a stored one
        EXPECT_EQ(Message::findByMessageId(ctx, id) != nullptr, c.stored);
        EXPECT_EQ(announced, c.stored ? std::vector<qint64>{id} : std::vector<qint64>{});
        announced.clear();
        // The next case must not find this one.
        if (Message *m = Message::findByMessageId(ctx, id)) ctx->deleteObject(m);
        saveContextIfChanged();
    }
    // Restores the real clock for the tests that follow.
    Clock::setNowFunction({});
}

TEST_F(IncomingMessageTest, AnUnknownSenderIsCreatedWithItsAddressAndAsked) {
    const PacketArray fields = {"TSM", "700", "pc-dave", "A000000004", "*", me->userId(), "hi", "*"};
    // The sender A000000004 is unknown, so it is created from the packet: the sending address
    // becomes its IP, it starts offline in the general group, and it is still answered.
    const PacketArray reply = Message::gotMessage(fields, QStringLiteral("198.18.0.4"));
    EXPECT_EQ(reply.at(5).toString(), QStringLiteral("A000000004"));
    User *dave = User::findByUserId(ctx, QStringLiteral("A000000004"));
    ASSERT_NE(dave, nullptr);
    EXPECT_EQ(dave->ip(), QStringLiteral("198.18.0.4"));
    EXPECT_TRUE(dave->userOffline());
    EXPECT_EQ(dave->group(), Group::general(ctx));
    // The roster asks in the main queue's next turn.
    EXPECT_TRUE(waitUntil([&] { return !infoRequests.isEmpty(); }, 1000));
    EXPECT_EQ(infoRequests, QStringList{QStringLiteral("A000000004")});
    Message *m = Message::findByMessageId(ctx, 700);
    ASSERT_NE(m, nullptr);
    // The new user has no name yet, so the stored line carries an empty sender name, unlike Bob's
    // lines, which carry "Bob".
    EXPECT_EQ(m->originalSenderName(), QString());
}

TEST_F(IncomingMessageTest, AnOfflineSenderTakesTheNameItCarries) {
    User *bob = peer(kBob, QStringLiteral("Bob"), QStringLiteral("127.0.0.2"), false);
    // Bob is offline, so the name in field 4 of a delivery renames him.
    Message::gotMessage({"TSFM", "800", "1", kCarol, "Robert", me->userId(), "x", kBob}, QString());
    EXPECT_EQ(bob->name(), QStringLiteral("Robert"));
    // Online users keep their name; "*" is no name.
    bob->setStatus(QStringLiteral("0"));
    // After the status change Bob counts as online, and the carried "Bobby" is ignored.
    Message::gotMessage({"TSFM", "801", "1", kCarol, "Bobby", me->userId(), "x", kBob}, QString());
    EXPECT_EQ(bob->name(), QStringLiteral("Robert"));
}

TEST_F(IncomingMessageTest, TheLocalOffsetFollowsTheSystemZoneAtEachUse) {
    // Without a hook the offset is read from the system zone at the moment of the call.
    EXPECT_EQ(Message::localOffsetFromGMT(),
              double(QTimeZone::systemTimeZone().offsetFromUtc(QDateTime::currentDateTimeUtc())));
    double offset = 7200;
    Message::setLocalOffsetFunction([&] { return offset; });
    peer(kBob, QStringLiteral("Bob"));
    // 1700007200 − 7200 and then 1700003600 − 3600 both give 1700000000, which shows the offset is
    // read again for each packet and not cached.
    Message::gotMessage({"TSFM", "900", "1700007200", kCarol, "Bob", me->userId(), "x", kBob}, QString());
    offset = 3600; // the zone changed between two deliveries
    // Another text: the same author, text and second would be the same message.
    Message::gotMessage({"TSFM", "901", "1700003600", kCarol, "Bob", me->userId(), "y", kBob}, QString());
    EXPECT_EQ(Message::findByMessageId(ctx, 900)->time().toSecsSinceEpoch(), 1700000000);
    EXPECT_EQ(Message::findByMessageId(ctx, 901)->time().toSecsSinceEpoch(), 1700000000);
}

// One row per sound and window rule: the two settings, whether the conversation window is in
// front, whether a call is live, whether the line is mass, and the expected raise and sounds.
struct PopupCase {
    const char *what;
    int minimize;
    int anyTime;
    bool inFront;
    bool callLive;
    bool mass;
    bool raised;
    QStringList sounds;
};

TEST_F(IncomingMessageTest, SoundAndWindowRulesOfANewLine) {
    User *bob = peer(kBob, QStringLiteral("Bob"));
    QObject window;
    bob->setConversationWindow(&window);
    // A mass line plays "Broadcast" instead of "Message". Minimized messages and a live call keep
    // the window from being raised but still play a sound. A window already in front gets neither,
    // unless sounds.anyTime is set, which gives both.
    const QList<PopupCase> cases = {
        {"plain", 0, 0, false, false, false, true, {"Message"}},
        {"mass", 0, 0, false, false, true, true, {"Broadcast"}},
        {"minimized messages", 1, 0, false, false, false, false, {"Message"}},
        {"window in front", 0, 0, true, false, false, false, {}},
        {"window in front, any time", 0, 1, true, false, false, true, {"Message"}},
        {"during a call", 0, 0, false, true, false, false, {"Message"}},
    };
    Defaults &settings = Defaults::standard();
    for (const PopupCase &c : cases) {
        SCOPED_TRACE(c.what);
        settings.setValue(QStringLiteral("minimizeMessages"), c.minimize);
        settings.setValue(QStringLiteral("sounds.anyTime"), c.anyTime);
        ui.windowInFront = c.inFront;
        ui.callLive = c.callLive;
        ui.raised.clear();
        ui.sounds.clear();
        auto *m = ctx->insert<Message>();
        m->setMass(c.mass);
        m->addUserObject(bob);
        m->playSoundAndPopupWindow();
        EXPECT_EQ(!ui.raised.empty(), c.raised);
        if (!ui.raised.empty()) {
            // Only Bob's conversation window may be raised.
            EXPECT_EQ(ui.raised.front().first, &window);
        }
        EXPECT_EQ(ui.sounds, c.sounds);
    }
    // Settings live in the shared defaults, so they are removed to keep later tests unaffected.
    settings.removeObject(QStringLiteral("minimizeMessages"));
    settings.removeObject(QStringLiteral("sounds.anyTime"));
    bob->setConversationWindow(nullptr);
}

TEST_F(IncomingMessageTest, SystemLinesGoToAUserOrAChat) {
    User *bob = peer(kBob, QStringLiteral("Bob"));
    auto *chat = ctx->insert<Chat>();
    // The third argument sets the error flag: false here, true for the chat line.
    SystemMessage *toUser = SystemMessage::addText(QStringLiteral("call ended"), bob, false);
    SystemMessage *toChat = SystemMessage::addText(QStringLiteral("Bob left"), chat, true);
    ASSERT_TRUE(toUser && toChat);
    EXPECT_EQ(toUser->user(), QList<User *>{bob});
    // A line to a user takes that user's name as sender; a line to a chat is signed "system" and
    // names no user.
    EXPECT_EQ(toUser->originalSenderName(), QStringLiteral("Bob"));
    EXPECT_FALSE(toUser->error());
    EXPECT_EQ(toUser->text(), QStringLiteral("call ended"));
    EXPECT_EQ(toChat->chat(), chat);
    EXPECT_TRUE(toChat->user().isEmpty());
    EXPECT_EQ(toChat->originalSenderName(), QStringLiteral("system"));
    EXPECT_TRUE(toChat->error());
    // With no target, no line is made and null is returned.
    EXPECT_EQ(SystemMessage::addText(QStringLiteral("x"), nullptr, false), nullptr);
}

// A run whose store could not be opened goes on in memory: nothing it takes in would outlive it.
// Packets received in one turn share one save, and no receipt is given before the save that
// holds its packet is over; when that save fails, none is given and nothing is kept.
TEST_F(IncomingMessageTest, PacketsOfOneTurnShareOneSaveAndEachWaitsForIt) {
    // Zero offset, and Carol offline, so the "TSOM" packet is held for her and the "TSFM" packet
    // is a delivery that announces its id.
    Message::setLocalOffsetFunction([] { return 0.0; });
    std::vector<qint64> announced;
    Message::setReceivedNoticeSender([&](qint64 id) { announced.push_back(id); });
    peer(kBob, QStringLiteral("Bob"));
    peer(kCarol, QStringLiteral("Carol"), QStringLiteral("127.0.0.3"), false);
    ASSERT_TRUE(saveContextIfChanged());
    int saves = 0;
    // Counts saves started on the context, to prove the whole batch shares one.
    QObject::connect(ctx, &ManagedObjectContext::willSave, ctx, [&saves] { ++saves; });
    // The same five packets run once with room and once with the disk full, using different id
    // bases so the two runs cannot see each other's ids.
    for (const bool diskFull : {false, true}) {
        SCOPED_TRACE(diskFull ? "disk full" : "room");
        const qint64 base = diskFull ? 2000 : 3000;
        const QList<PacketArray> packets = {
            {"TSM", QString::number(base + 1), "pc-bob", kBob, "*", me->userId(), "one", "*"},
            {"TSM", QString::number(base + 2), "pc-bob", kBob, "*", me->userId(), "two", "*"},
            // The first one again: known already, yet confirmed only with the same save.
            {"TSM", QString::number(base + 1), "pc-bob", kBob, "*", me->userId(), "one", "*"},
            {"TSOM", kCarol, QString::number(base + 3), kBob, "1700000000", me->userId(), "held", "Bob"},
            {"TSFM", QString::number(base + 4), "1700000000", kCarol, "Bob", me->userId(), "fwd", kBob},
        };
        std::optional<FileSizeLimit> limit;
        // The limit stays active until every receipt has come in, so the batch's single save falls
        // under it.
        if (diskFull) limit.emplace();
        saves = 0;
        std::vector<Message::Receipt> receipts;
        // Each receipt must find its packet stored: nothing of the batch is still unsaved then.
        bool unsavedAtReceipt = false;
        for (const PacketArray &p : packets)
            Message::receiveThen(p, QStringLiteral("127.0.0.2"), [&](const Message::Receipt &r) {
                // An accepted receipt given while the context still has changes would mean a
                // receipt came before its save.
                unsavedAtReceipt = unsavedAtReceipt || (!r.refused && ctx->hasChanges());
                receipts.push_back(r);
            });
        EXPECT_TRUE(receipts.empty()); // nothing is answered in the turn the packets came in
        ASSERT_TRUE(waitUntil([&] { return receipts.size() == size_t(packets.size()); }));
        limit.reset();
        // All five packets, including the repeated id, are written by one save whether it succeeds
        // or fails.
        EXPECT_EQ(saves, 1);
        EXPECT_FALSE(unsavedAtReceipt);
        for (const Message::Receipt &r : receipts) {
            EXPECT_EQ(r.refused, diskFull);
            EXPECT_EQ(r.reply.isEmpty(), diskFull);
        }
        // After a failed save none of the four ids exists, not even in memory; after a good save
        // all four do.
        for (qint64 id = base + 1; id <= base + 4; ++id)
            EXPECT_EQ(User::messageIdExists(ctx, id), !diskFull) << id;
        // Of the batch only the delivery announces, and only when the save succeeded.
        EXPECT_EQ(announced, diskFull ? std::vector<qint64>{} : std::vector<qint64>{base + 4});
        announced.clear();
    }
}

// A long run receives far more than it shows: once a line is stored, confirmed and shown, it
// leaves memory (read back from the store when asked for), so a host sending large messages
// fills the disk's history, not the copy's memory.
TEST_F(IncomingMessageTest, ReceivedLinesLeaveMemoryOnceStoredAndShown) {
    // Lets the context drop objects that nothing holds, so stored lines can leave memory.
    ctx->setReleasesUnheldObjects(true);
    User *bob = peer(kBob, QStringLiteral("Bob"));
    ASSERT_TRUE(saveContextIfChanged());
    // Runs the pending turn so that objects made during setup are counted in the baseline.
    QCoreApplication::processEvents();
    const qsizetype before = ctx->objectsInMemory();
    // Each line is 1 << 20 = 1048576 characters, so the 24 lines weigh far more than the baseline
    // objects.
    const QString text(1 << 20, QLatin1Char('m'));
    constexpr int kLines = 24;
    int receipts = 0;
    for (int i = 0; i < kLines; ++i)
        Message::receiveThen({"TSM", QString::number(7000 + i), "pc-bob", kBob, "*", me->userId(), text, "*"},
                             QStringLiteral("127.0.0.2"), [&](const Message::Receipt &r) {
                                 EXPECT_FALSE(r.refused);
                                 ++receipts;
                             });
    ASSERT_TRUE(waitUntil([&] { return receipts == kLines; }));
    // Stored, confirmed and shown lines must all be released, bringing the object count back to
    // the baseline.
    EXPECT_TRUE(waitUntil([&] { return ctx->objectsInMemory() == before; }))
        << ctx->objectsInMemory() - before << " objects stayed";
    // The history still holds all 24 lines, and the newest one can be read back with its full
    // text.
    EXPECT_EQ(LogQuery::count(bob), kLines);
    const QList<LogEntry *> newest = bob->lastLogEnties(1);
    ASSERT_EQ(newest.size(), 1);
    EXPECT_EQ(static_cast<Message *>(newest.first())->message(), text);
}

class StorelessRunTest : public MessagingFixture {
protected:
    // Records each error presented, so a test can count how often the user was told.
    class Recorder : public ErrorPresenter {
    public:
        void presentError(const AppError &error) override { errors.push_back(error); }
        std::vector<AppError> errors;
    };
    void SetUp() override {
        // A file where the store's folder belongs.
        ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("data"))));
        QFile blocker(dir.filePath(QStringLiteral("data/Murnavell")));
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
        // The recorder is installed before the fixture starts, so errors raised while opening the
        // store are recorded, and it is removed only after teardown.
        ErrorPresenter::install(&presented);
        MessagingFixture::SetUp();
    }
    void TearDown() override {
        MessagingFixture::TearDown();
        ErrorPresenter::install(nullptr);
    }
    Recorder presented;
};

TEST_F(StorelessRunTest, NoMessageIsAcknowledgedNoCopyHeldAndTheUserIsToldOnce) {
    ASSERT_EQ(delegate->storeState(), KDTAppDelegate::StoreState::InMemory);
    std::vector<qint64> announced;
    Message::setReceivedNoticeSender([&](qint64 id) { announced.push_back(id); });
    peer(kBob, QStringLiteral("Bob"));
    peer(kCarol, QStringLiteral("Carol"), QStringLiteral("127.0.0.3"), false);
    // Five packets, covering each kind of word and a repeat of the first: all must be refused with
    // no reply, nothing held, nothing announced.
    const QList<PacketArray> packets = {
        {"TSM", "3001", "pc-bob", kBob, "*", me->userId(), "one", "*"},
        {"TMM", "3002", "pc-bob", kBob, "*", me->userId(), "two", "*"},
        {"TSOM", kCarol, "3003", kBob, "1700000000", me->userId(), "three", "Bob"},
        {"TSFMM", "3004", "1700000000", kCarol, "Bob", me->userId(), "four", kBob},
        {"TSM", "3001", "pc-bob", kBob, "*", me->userId(), "one", "*"}, // asked again
    };
    for (const PacketArray &fields : packets) {
        SCOPED_TRACE(fields.at(0).toString().toStdString());
        const Message::Receipt receipt = Message::receive(fields, QStringLiteral("127.0.0.2"));
        EXPECT_TRUE(receipt.refused);
        EXPECT_TRUE(receipt.reply.isEmpty());
    }
    EXPECT_TRUE(all<Message>().isEmpty());
    EXPECT_TRUE(all<MessageForForwarding>().isEmpty());
    EXPECT_TRUE(announced.empty());
    spinFor(50);
    // The store-not-open error about messages that cannot be stored must be presented exactly
    // once, however many packets are refused.
    const auto told = std::count_if(presented.errors.begin(), presented.errors.end(), [](const AppError &e) {
        return e.code == StoreError::NotOpen && e.description.contains(QLatin1String("cannot be stored"));
    });
    EXPECT_EQ(told, 1);
}

} // namespace

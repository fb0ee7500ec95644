// Chat rooms: the packets on the wire, what each handler does to the store and answers, and
// packets that are short, hostile or about rooms and users this copy does not know.
#include "ModelTestSupport.h"
#include "core/model/Chat.h"
#include "core/model/SystemMessage.h"
#include "core/net/TCPserver.h"
#include "core/net/TCPserverTestSupport.h"
#include "core/wire/FrameTestSupport.h"
#include "core/wire/TextCodec.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/store/Clock.h"

#include <QTimeZone>

#include <mutex>

namespace {

// kAlice is the local user. It is the sender of every outgoing request and the recipient field of
// every incoming packet built by chatPacket.
const QString kAlice = QStringLiteral("A000000001");
const QString kBob = QStringLiteral("A000000002");
const QString kCarol = QStringLiteral("A000000003");
const QString kDave = QStringLiteral("A000000004");

// Flattens a packet to its field texts so that whole packets can be compared with EXPECT_EQ.
QStringList texts(const PacketArray &a) {
    QStringList out;
    for (const PacketField &f : a) out.append(f.toString());
    return out;
}

// Accepts any number of connections on loopback, keeps each request line and closes without
// a reply (the sender then sees an orderly close, which marks nobody offline).
class RecordingPeer {
public:
    // The accept thread starts at once, so requests sent before the first call to sent() are still
    // recorded.
    RecordingPeer() {
        fd_ = rawnet::listenLoopback(64, &port_);
        thread_ = std::thread([this] { run(); });
    }
    // run() checks stop_ every 20 ms, so join returns soon. The listening socket is closed only
    // once the thread no longer uses it.
    ~RecordingPeer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    // Counts connections, not complete lines: a connection that closed early still adds an entry.
    int count() const {
        std::lock_guard lock(mutex_);
        return int(lines_.size());
    }
    // The fields of every request as written: the plaintext between the packet id and the NUL.
    QList<QList<QByteArray>> requests() const {
        std::lock_guard lock(mutex_);
        QList<QList<QByteArray>> out;
        for (const QByteArray &line : lines_) {
            // chopped(2) drops the trailing "\r\n" before the frame is decoded; the plaintext is
            // then split on the byte 0xA6.
            QList<QByteArray> parts = frametest::plainOf(line.chopped(2)).split('\xA6');
            // The fields sit between two leading parts and one trailing part. An 11-part frame
            // keeps mid(2, 8), its 8 fields; a frame of fewer than 3 parts is kept whole.
            if (parts.size() >= 3) parts = parts.mid(2, parts.size() - 3);
            out.append(parts);
        }
        return out;
    }

private:
    // Handles one connection at a time, in the order they arrive. The 20 ms polls let the loop see
    // stop_ both while idle and while reading.
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            QByteArray line;
            char buf[4096];
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            // Reads until the line ends in "\r\n", the test stops, 5 seconds pass or the sender
            // closes; whatever has arrived by then is kept.
            while (!line.endsWith("\r\n") && !stop_ && std::chrono::steady_clock::now() < deadline) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 20) <= 0) continue;
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                line.append(buf, n);
            }
            ::close(c);
            // The lock guards only the list, which count() and requests() read from the test
            // thread.
            std::lock_guard lock(mutex_);
            lines_.append(line);
        }
    }
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    // Atomic because the test thread writes it while run() reads it.
    std::atomic<bool> stop_{false};
    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    QList<QByteArray> lines_;
};

// Records what the chat code asks of the windows and calls.
class ChatInterface : public RecordingInterface {
public:
    // Hands back windowToOpen, which is null unless a test sets it, as the window the chat code
    // receives.
    QObject *openChatWindow(Chat *chat, bool incoming) override {
        opened.push_back({chat, incoming});
        return windowToOpen;
    }
    // Hands back chatOfWindow as the chat the window reports for the join.
    Chat *usersJoinedToRoom(QObject *window, const QList<User *> &users, const QString &roomId) override {
        joins.push_back({window, users, roomId});
        return chatOfWindow;
    }
    void userLeftRoom(QObject *window, User *user) override { leaves.push_back({window, user}); }
    void conversationAddedUsers(Chat *callChat, User *callUser, const QList<User *> &users,
                                Chat *toChat) override {
        calls.push_back({callChat, callUser, users, toChat});
    }

    // One usersJoinedToRoom call: the window, the users passed and the room id, which is null when
    // the room is already stored.
    struct Join {
        QObject *window;
        QList<User *> users;
        QString roomId;
    };
    struct CallAdd {
        Chat *callChat;
        User *callUser;
        QList<User *> users;
        Chat *toChat;
    };
    // Each call is appended in order, so a test can check both how many calls happened and their
    // arguments.
    std::vector<std::pair<Chat *, bool>> opened;
    std::vector<Join> joins;
    std::vector<std::pair<QObject *, User *>> leaves;
    std::vector<CallAdd> calls;
    QObject *windowToOpen = nullptr;
    Chat *chatOfWindow = nullptr;
};

class ChatRoomTest : public MessagingFixture {
protected:
    // The server is given the recording peer's port, so its outgoing requests end up in wire. It
    // is made shared before the handlers are registered, and room admission is reset so that the
    // rate bound from an earlier test does not carry over.
    void SetUp() override {
        MessagingFixture::SetUp();
        frametest::useWesternEncoding();
        AppInterface::install(&chatUi);
        server = std::make_unique<TCPserver>(0, wire.port(), false);
        TCPserver::setShared(server.get());
        Chat::registerHandlers(*server);
        Chat::resetRoomAdmission();
        bob = peer(kBob, QStringLiteral("Bob"));
        carol = peer(kCarol, QStringLiteral("Carol"));
    }
    // Undoes SetUp in reverse: the shared pointer is cleared before the server it points to is
    // destroyed.
    void TearDown() override {
        Chat::setRandomSource({});
        TCPserver::setShared(nullptr);
        server.reset();
        MessagingFixture::TearDown();
    }
    // Waits for n requests and a little longer, so that any extra one shows too.
    QList<QList<QByteArray>> sent(int n) {
        // Waits up to 5 s for n connections, then 100 ms more. sent(0) therefore returns after 100
        // ms and shows that nothing was sent in that time.
        waitUntil([&] { return wire.count() >= n; }, 5000);
        spinFor(100);
        return wire.requests();
    }
    // Stores a room with the given number and members without sending anything.
    Chat *room(qint64 id, const QList<User *> &members = {}) {
        auto *c = ctx->insert<Chat>();
        c->setRoomId(id);
        c->setCurrentUsers(members);
        return c;
    }
    PacketArray chatPacket(const char *word, const QString &roomId, const QString &from,
                           const QString &payload) {
        // Builds an incoming packet in the field order that requests() shows: word, room, host,
        // sender, "*", recipient (the local user), payload, "*".
        return {word, roomId, "pc-x", from, "*", kAlice, payload, "*"};
    }

    RecordingPeer wire;
    ChatInterface chatUi;
    std::unique_ptr<TCPserver> server;
    User *bob = nullptr;
    User *carol = nullptr;
};

// Lets a braced list of byte strings be compared with a QList in EXPECT_EQ.
QList<QByteArray> bytes(std::initializer_list<QByteArray> l) { return QList<QByteArray>(l); }

TEST_F(ChatRoomTest, EveryRequestWordGoesOutFieldByField) {
    Chat *r = room(4711, {bob});
    r->informJoin();
    r->requestRoomInfo();
    r->sendMessage(QStringLiteral("hi \u00a6 Ω"));
    r->leaveChat();
    // One connection each: they may arrive in any order.
    QMap<QByteArray, QList<QByteArray>> got;
    // Keyed by the word in field 0, because the four requests can arrive in any order.
    for (const QList<QByteArray> &fields : sent(4)) got.insert(fields.value(0), fields);
    ASSERT_EQ(got.size(), 4);
    // A join carries the local user's id first and then the members as its payload.
    EXPECT_EQ(got["CRJR"], bytes({"CRJR", "4711", "pc-alice", "A000000001", "*", "A000000002",
                                  "A000000001,A000000002", "*"}));
    EXPECT_EQ(got["CRGRI"], bytes({"CRGRI", "4711", "pc-alice", "A000000001", "*", "A000000002", "*", "*"}));
    // The text goes out in the western code page set in SetUp, compared byte for byte.
    EXPECT_EQ(got["CRSM"], bytes({"CRSM", "4711", "pc-alice", "A000000001", "*", "A000000002",
                                  "hi \xc2\x01 \xce\xa9\x1f", "*"}));
    EXPECT_EQ(got["CRLR"], bytes({"CRLR", "4711", "pc-alice", "A000000001", "*", "A000000002", "*", "*"}));
}

// Each reply swaps the roles, with the local user as sender and Bob as recipient, and only the
// CRGRR reply carries a payload.
TEST_F(ChatRoomTest, EveryReplyAnswersTheSenderOfTheRequest) {
    room(31, {bob, carol});
    struct Case {
        const char *word;
        QStringList reply;
    };
    const QList<Case> cases = {
        {"CRJR", {"CRRR", "31", "pc-alice", kAlice, "*", kBob, "*", "*"}},
        {"CRLR", {"CRLRR", "31", "pc-alice", kAlice, "*", kBob, "*", "*"}},
        {"CRSM", {"CRSMR", "31", "pc-alice", kAlice, "*", kBob, "*", "*"}},
        // Bob left and wrote again: he is back, behind Carol.
        {"CRGRI", {"CRGRR", "31", "pc-alice", kAlice, "*", kBob, kAlice + "," + kCarol + "," + kBob, "*"}},
    };
    // The cases run in order on one room. The join adds Bob and Carol, the leave removes Bob, and
    // Bob's message adds him again at the end, so the CRGRR reply lists Alice, Carol and Bob.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.word);
        const QString payload =
            QString::fromLatin1(c.word) == "CRJR" ? kBob + "," + kCarol : QStringLiteral("x");
        EXPECT_EQ(texts(server->dispatch(chatPacket(c.word, "31", kBob, payload), "127.0.0.1")), c.reply);
    }
    // An answer to our own request is read, never answered.
    EXPECT_TRUE(server->dispatch(chatPacket("CRGRR", "31", kBob, kBob), "127.0.0.1").isEmpty());
}

TEST_F(ChatRoomTest, ARepliedFrameIsWrittenOnTheSameConnection) {
    room(77, {bob});
    // A fixed packet id makes the request frame the same on every run. The source is reset right
    // after, so later packets use the normal ids.
    KDTPacket::setIdSource([] { return 1234567u; });
    const QByteArray request = KDTPacket::PlainPackeFromArray(chatPacket("CRGRI", "77", kBob, "*")) + "\r\n";
    KDTPacket::setIdSource(nullptr);
    // Sent over a real socket, and the answer is read back from that same connection.
    const QByteArray answer = rawnet::exchange(server->listeningPort(), request);
    ASSERT_TRUE(answer.endsWith("\r\n"));
    const QList<QByteArray> parts = frametest::plainOf(answer.chopped(2)).split('\xA6');
    // Two leading parts, the eight fields and one trailing part.
    ASSERT_EQ(parts.size(), 11);
    EXPECT_EQ(parts.mid(2, 8), bytes({"CRGRR", "77", "pc-alice", "A000000001", "*", "A000000002",
                                      "A000000001,A000000002", "*"}));
    // The reply to a "CRGRR" of ours is dropped: the connection just closes.
    const QByteArray none =
        rawnet::exchange(server->listeningPort(),
                         KDTPacket::PlainPackeFromArray(chatPacket("CRGRR", "77", kBob, kBob)) + "\r\n");
    EXPECT_EQ(none, QByteArray());
}

TEST_F(ChatRoomTest, ANewRoomDrawsAFreeNumberAndTellsEveryMember) {
    carol->setStatus(QStringLiteral("10")); // told even when offline
    room(42);
    // 0 is drawn first and refused, and 42 belongs to room(42), so 43 is the first free number.
    QList<quint32> draws = {0, 42, 43};
    Chat::setRandomSource([&](quint32 bound) {
        EXPECT_EQ(bound, 999999u);
        return draws.takeFirst();
    });
    // The local user and the second Bob are dropped, which leaves {bob, carol}.
    QList<User *> users = {bob, me, carol, bob};
    Chat *r = Chat::createWithUsers(users);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->roomId(), 43); // 0 means "no room" to calls, 42 is taken
    EXPECT_EQ(r->currentUsers(), (QList<User *>{bob, carol}));
    EXPECT_TRUE(r->isLive());
    // One join goes to each member. The two may arrive in either order, so the recipients are
    // compared as a set.
    const QList<QList<QByteArray>> got = sent(2);
    ASSERT_EQ(got.size(), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(got[i][0], "CRJR");
        EXPECT_EQ(got[i][1], "43");
        EXPECT_EQ(got[i][6], "A000000001,A000000002,A000000003");
    }
    EXPECT_EQ(QSet<QByteArray>({got[0][5], got[1][5]}), QSet<QByteArray>({"A000000002", "A000000003"}));

    Chat::setRandomSource({});
    // With the real source, every drawn number stays strictly between 0 and 999999.
    for (int i = 0; i < 50; ++i) {
        const qint64 id = Chat::createWithUsers({}, QString())->roomId();
        EXPECT_GT(id, 0);
        EXPECT_LT(id, 999999);
    }
}

TEST_F(ChatRoomTest, JoinInfoForAnUnknownRoomCreatesItWithTheKnownMembers) {
    NoticeRecorder members(QStringLiteral("chatMembersChanged"));
    const PacketArray reply = Chat::receivedJoinInfo(
        chatPacket("CRJR", "123456", kBob, kBob + "," + kAlice + ",A999999999," + kCarol), "127.0.0.1");
    EXPECT_EQ(texts(reply), (QStringList{"CRRR", "123456", "pc-alice", kAlice, "*", kBob, "*", "*"}));
    Chat *r = Chat::findByChatRoomId(QStringLiteral("123456"));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->currentUsers(), (QList<User *>{bob, carol}));
    EXPECT_TRUE(r->isLive());
    EXPECT_EQ(members.count(r), 1);
    // With no stored room and no window, the call side is told with a null call chat, Bob as the
    // caller and the new room as the target.
    ASSERT_EQ(chatUi.calls.size(), 1u);
    EXPECT_EQ(chatUi.calls[0].callChat, nullptr);
    EXPECT_EQ(chatUi.calls[0].callUser, bob);
    EXPECT_EQ(chatUi.calls[0].toChat, r);
    // Two members known: nobody is asked for more.
    EXPECT_EQ(sent(0).size(), 0);
}

// A call learns a room's number before anyone joins it; the room it makes when someone does must
// be the one already stored, or its lines and its window part ways.
TEST_F(ChatRoomTest, ARoomMadeForAStoredNumberIsThatRoom) {
    Chat *first = Chat::createWithUsers({bob}, QStringLiteral("43"));
    ASSERT_NE(first, nullptr);
    // Both calls give the number 43; the second must return the same room and replace its members.
    Chat *again = Chat::createWithUsers({bob, carol}, QStringLiteral("43"));
    EXPECT_EQ(again, first);
    EXPECT_EQ(all<Chat>().size(), 1);
    EXPECT_EQ(first->currentUsers(), (QList<User *>{bob, carol}));
    EXPECT_TRUE(first->isLive());
    // A line for the number lands in the room the window has.
    EXPECT_EQ(texts(Chat::receivedMessage(chatPacket("CRSM", "43", kCarol, "hi"))).value(0), "CRSMR");
    const QList<Message *> lines = all<Message>();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0]->chat(), first);
}

// Join packets for ever new numbers make rooms up to a burst, then at a steady rate; each is still
// answered.
TEST_F(ChatRoomTest, RoomsMadeFromPacketsAreBoundedInRate) {
    QDateTime now = QDateTime::fromMSecsSinceEpoch(1700000000000, QTimeZone::utc());
    // The clock is frozen, so the rate depends only on the explicit steps of now.
    Clock::setNowFunction([&now] { return now; });
    const auto join = [&](int n) {
        return texts(Chat::receivedJoinInfo(chatPacket("CRJR", QString::number(500000 + n), kBob, kBob + "," + kCarol)));
    };
    // The eight joins past the burst are still answered but make no room.
    for (int n = 0; n < Chat::RoomsFromNetworkBurst + 8; ++n) EXPECT_EQ(join(n).value(0), "CRRR") << n;
    EXPECT_EQ(all<Chat>().size(), Chat::RoomsFromNetworkBurst);
    now = now.addSecs(3);
    // Three seconds later, ten new numbers are tried and only three rooms are made.
    for (int n = 100; n < 110; ++n) join(n);
    EXPECT_EQ(all<Chat>().size(), Chat::RoomsFromNetworkBurst + 3);
    // A room already stored is no new room: its join is taken whatever the rate.
    EXPECT_EQ(join(0).value(0), "CRRR");
    EXPECT_EQ(all<Chat>().size(), Chat::RoomsFromNetworkBurst + 3);
    Clock::setNowFunction({});
}

// Past the total, a packet makes a room only by taking the row of one that holds nothing; rooms
// with lines, members or a window keep theirs, and with none spare no room is made.
TEST_F(ChatRoomTest, PastTheTotalARoomFromAPacketTakesTheRowOfAnEmptyOne) {
    QObject window;
    Chat *withLine = room(1);
    auto *line = ctx->insert<Message>();
    line->setChat(withLine);
    Chat *withMember = room(2, {bob});
    Chat *withWindow = room(3);
    withWindow->setConversationWindow(&window);
    Chat *empty = room(4);
    // Rooms 5 up to MaxRooms each have a member, so room 4 is the only one that holds nothing.
    for (int n = 5; n <= Chat::MaxRooms; ++n) room(n, {carol});
    ASSERT_TRUE(ctx->save());
    const auto join = [&](const QString &number) {
        return texts(Chat::receivedJoinInfo(chatPacket("CRJR", number, kBob, kBob + "," + kCarol)));
    };
    EXPECT_EQ(join("700001").value(0), "CRRR");
    EXPECT_EQ(all<Chat>().size(), Chat::MaxRooms);
    // The empty room's row now carries the new number and the join's members.
    EXPECT_EQ(Chat::findByChatRoomId(QStringLiteral("700001")), empty);
    EXPECT_EQ(empty->currentUsers(), (QList<User *>{bob, carol}));
    // None spare now: the next number makes no room, and is still answered.
    EXPECT_EQ(join("700002").value(0), "CRRR");
    EXPECT_EQ(all<Chat>().size(), Chat::MaxRooms);
    EXPECT_EQ(Chat::findByChatRoomId(QStringLiteral("700002")), nullptr);
    for (Chat *kept : {withLine, withMember, withWindow}) EXPECT_FALSE(kept->isDeleted());
    EXPECT_EQ(withLine->roomId(), 1);
    EXPECT_EQ(withMember->roomId(), 2);
    EXPECT_EQ(withWindow->roomId(), 3);
}

TEST_F(ChatRoomTest, JoinInfoWithOneKnownMemberAsksThatMemberForTheRest) {
    // Only Bob is known, so the room starts with him alone and he is asked for the full list with
    // CRGRI.
    Chat::receivedJoinInfo(chatPacket("CRJR", "900", kBob, kBob + "," + kAlice + ",A999999999"));
    Chat *r = Chat::findByChatRoomId(QStringLiteral("900"));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->currentUsers(), QList<User *>{bob});
    const QList<QList<QByteArray>> got = sent(1);
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0], bytes({"CRGRI", "900", "pc-alice", "A000000001", "*", "A000000002", "*", "*"}));

    // Bob's answer names the whole room; it is read like a join and not answered.
    EXPECT_TRUE(
        server->dispatch(chatPacket("CRGRR", "900", kBob, kBob + "," + kCarol + "," + kAlice), "").isEmpty());
    // The answer's list, less the local user, replaces the members, and no second room is made.
    EXPECT_EQ(r->currentUsers(), (QList<User *>{bob, carol}));
    EXPECT_EQ(all<Chat>().size(), 1);
    // Still only the one earlier request: the answer made nobody ask again.
    EXPECT_EQ(sent(1).size(), 1);
}

TEST_F(ChatRoomTest, JoinInfoGoesToTheOpenWindowOfTheRoomOrOfTheSender) {
    QObject roomWindow, bobWindow;
    User *dave = peer(kDave, QStringLiteral("Dave"));
    Chat *stored = room(5, {bob});
    stored->setConversationWindow(&roomWindow);
    // Room 5 has a window, so the window is told only of the new members Carol and Dave, with a
    // null room id. The stored member list is left for the window to change.
    Chat::receivedJoinInfo(chatPacket("CRJR", "5", kBob, kBob + "," + kCarol + "," + kDave));
    ASSERT_EQ(chatUi.joins.size(), 1u);
    EXPECT_EQ(chatUi.joins[0].window, &roomWindow);
    EXPECT_EQ(chatUi.joins[0].users, (QList<User *>{carol, dave})); // only the new ones
    EXPECT_TRUE(chatUi.joins[0].roomId.isNull());
    EXPECT_EQ(stored->currentUsers(), QList<User *>{bob}); // the window changes the members
    EXPECT_EQ(chatUi.calls.back().callChat, stored);

    // No stored room: the open conversation with the sender becomes the room's window.
    bob->setConversationWindow(&bobWindow);
    // The chat the window returns for the join becomes the target given to the call side. No room
    // is stored for 6000 because the recording window makes none.
    Chat *ofWindow = room(6, {bob, carol});
    chatUi.chatOfWindow = ofWindow;
    Chat::receivedJoinInfo(chatPacket("CRJR", "6000", kBob, kBob + "," + kCarol));
    ASSERT_EQ(chatUi.joins.size(), 2u);
    EXPECT_EQ(chatUi.joins[1].window, &bobWindow);
    EXPECT_EQ(chatUi.joins[1].users, (QList<User *>{bob, carol}));
    EXPECT_EQ(chatUi.joins[1].roomId, QStringLiteral("6000"));
    EXPECT_EQ(Chat::findByChatRoomId(QStringLiteral("6000")), nullptr); // the window made none here
    EXPECT_EQ(chatUi.calls.back().callUser, bob);
    EXPECT_EQ(chatUi.calls.back().toChat, ofWindow);

    // A stored room without a window takes the sender's list as it stands.
    Chat *closed = room(7, {dave});
    // With no window, Carol's list is taken in its own order, less the local user, and replaces
    // Dave.
    Chat::receivedJoinInfo(chatPacket("CRJR", "7", kCarol, kCarol + "," + kBob + "," + kAlice));
    EXPECT_EQ(closed->currentUsers(), (QList<User *>{carol, bob}));
    EXPECT_TRUE(closed->isLive());
}

TEST_F(ChatRoomTest, ARoomMessageForAStoredRoomWithoutWindowIsStoredShownAndAsksForMembers) {
    Defaults::standard().setValue(QStringLiteral("sounds.enabled"), true);
    Defaults::standard().setValue(QStringLiteral("sounds.onIncoming"), true);
    QObject window;
    chatUi.windowToOpen = &window;
    // A room with no members known, as when read back from the store.
    Chat *r = room(321); // read back from the store: no members known
    NoticeRecorder updated(QStringLiteral("logUpdated"));
    // The payload's non-Latin characters must come back unchanged in the stored line.
    const PacketArray reply = server->dispatch(chatPacket("CRSM", "321", kBob, "Grüße 👋"), "127.0.0.1");
    EXPECT_EQ(texts(reply), (QStringList{"CRSMR", "321", "pc-alice", kAlice, "*", kBob, "*", "*"}));
    const QList<Message *> lines = all<Message>();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0]->incoming());
    EXPECT_EQ(lines[0]->chat(), r);
    EXPECT_EQ(lines[0]->user(), QList<User *>{bob});
    EXPECT_EQ(lines[0]->message(), QStringLiteral("Grüße 👋"));
    EXPECT_EQ(lines[0]->originalSenderName(), QStringLiteral("Bob"));
    EXPECT_EQ(r->currentUsers(), QList<User *>{bob});
    EXPECT_TRUE(r->isLive());
    // The window, the notice and the sound come in a later turn.
    EXPECT_TRUE(chatUi.opened.empty());
    // spinFor lets the deferred work run. The window then opens as incoming and is attached to the
    // room, and the log notice and the "Message" sound follow.
    spinFor(50);
    ASSERT_EQ(chatUi.opened.size(), 1u);
    EXPECT_EQ(chatUi.opened[0], (std::pair<Chat *, bool>{r, true}));
    EXPECT_EQ(r->conversationWindow(), &window);
    EXPECT_EQ(updated.count(r), 1);
    EXPECT_EQ(chatUi.sounds, QStringList{QStringLiteral("Message")});
    // No members were known for the room, so Bob is asked for the list.
    const QList<QList<QByteArray>> got = sent(1);
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0][0], "CRGRI");
    EXPECT_EQ(got[0][5], "A000000002");

    // A second line finds the window open and its writer a member: nothing more is asked.
    server->dispatch(chatPacket("CRSM", "321", kBob, "again"), "127.0.0.1");
    spinFor(50);
    // The window is already open, so no second window opens; the log notice fires again and no
    // request or join follows.
    EXPECT_EQ(chatUi.opened.size(), 1u);
    EXPECT_EQ(updated.count(r), 2);
    EXPECT_EQ(sent(1).size(), 1);
    EXPECT_TRUE(chatUi.joins.empty());

    // A line from a writer new to the room joins it through the open window, which lists it.
    server->dispatch(chatPacket("CRSM", "321", kCarol, "me too"), "127.0.0.1");
    // Carol is new to the room, so the open window is told about her alone and she is added to the
    // members.
    ASSERT_EQ(chatUi.joins.size(), 1u);
    EXPECT_EQ(chatUi.joins[0].window, &window);
    EXPECT_EQ(chatUi.joins[0].users, QList<User *>{carol});
    EXPECT_EQ(r->currentUsers(), (QList<User *>{bob, carol}));
    EXPECT_EQ(all<Message>().size(), 3);
}

TEST_F(ChatRoomTest, ARoomMessageIsOnlyStoredForAKnownRoomFromAKnownUser) {
    room(10, {bob});
    struct Case {
        const char *what;
        PacketArray fields;
        bool replied;
    };
    // A bad room number or an unknown room is still answered but stores nothing. An unknown sender
    // or the local user's own id gets no reply at all.
    const QList<Case> cases = {
        {"unknown room", chatPacket("CRSM", "11", kBob, "x"), true},
        {"not a room number", chatPacket("CRSM", "abc", kBob, "x"), true},
        {"unknown sender", chatPacket("CRSM", "10", "A999999999", "x"), false},
        {"the local user's id", chatPacket("CRSM", "10", kAlice, "x"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Chat::receivedMessage(c.fields).isEmpty(), !c.replied);
    }
    // Gives any deferred window or sound work the chance to run before the test checks that none
    // happened.
    spinFor(30);
    EXPECT_TRUE(all<Message>().isEmpty());
    EXPECT_TRUE(chatUi.opened.empty());
    EXPECT_TRUE(chatUi.sounds.isEmpty());
}

TEST_F(ChatRoomTest, ALeaveRemovesOnlyAMemberAndTheLastOneTakesTheRoomOutOfUse) {
    peer(kDave, QStringLiteral("Dave")); // known, but no member
    Chat *r = room(8, {bob, carol});
    // Makes the room live before the leaves are tested.
    Chat::receivedJoinInfo(chatPacket("CRJR", "8", kBob, kBob + "," + kCarol));
    ASSERT_TRUE(r->isLive());
    NoticeRecorder members(QStringLiteral("chatMembersChanged"));

    // Not a member, not known, or no such room: answered (or not) and nothing changes.
    EXPECT_EQ(texts(Chat::receivedLeaveInfo(chatPacket("CRLR", "8", kDave, "*")))[0],
              QStringLiteral("CRLRR"));
    // An unknown sender gets no reply, while an unknown room still gets one.
    EXPECT_TRUE(Chat::receivedLeaveInfo(chatPacket("CRLR", "8", "A999999999", "*")).isEmpty());
    EXPECT_FALSE(Chat::receivedLeaveInfo(chatPacket("CRLR", "99", kBob, "*")).isEmpty());
    EXPECT_EQ(r->currentUsers(), (QList<User *>{bob, carol}));
    EXPECT_TRUE(members.objects.empty());

    const PacketArray reply = server->dispatch(chatPacket("CRLR", "8", kBob, "*"), "127.0.0.1");
    EXPECT_EQ(texts(reply), (QStringList{"CRLRR", "8", "pc-alice", kAlice, "*", kBob, "*", "*"}));
    EXPECT_EQ(r->currentUsers(), QList<User *>{carol});
    EXPECT_TRUE(r->isLive());
    // Carol was the last member, so the room goes out of use but stays stored. Each of the two
    // leaves sent one members notice.
    Chat::receivedLeaveInfo(chatPacket("CRLR", "8", kCarol, "*"));
    EXPECT_TRUE(r->currentUsers().isEmpty());
    EXPECT_FALSE(r->isLive());
    EXPECT_EQ(members.count(r), 2);
    EXPECT_NE(Chat::findByChatRoomId(QStringLiteral("8")), nullptr); // the history stays

    // With its window open, the window is told instead.
    QObject window;
    // With a window open, the leave goes to the window through userLeftRoom.
    Chat *open = room(9, {bob});
    open->setConversationWindow(&window);
    Chat::receivedLeaveInfo(chatPacket("CRLR", "9", kBob, "*"));
    ASSERT_EQ(chatUi.leaves.size(), 1u);
    EXPECT_EQ(chatUi.leaves[0], (std::pair<QObject *, User *>{&window, bob}));
}

TEST_F(ChatRoomTest, ALineReachesOnlyOnlineMembersAndNothingIsHeld) {
    carol->setStatus(QStringLiteral("10"));
    Chat *r = room(12, {bob, carol});
    NoticeRecorder updated(QStringLiteral("logUpdated"));
    Message *m = r->sendMessage(QStringLiteral("to the room"));
    ASSERT_NE(m, nullptr);
    EXPECT_FALSE(m->incoming());
    EXPECT_EQ(m->chat(), r);
    // The line still lists both members as its users, although only Bob is sent it.
    EXPECT_EQ(m->user(), (QList<User *>{bob, carol}));
    EXPECT_EQ(m->originalSenderName(), QStringLiteral("Alice"));
    EXPECT_EQ(m->messageId(), 0);
    EXPECT_FALSE(m->isInserted()); // saved
    EXPECT_EQ(updated.count(r), 1);
    const QList<QList<QByteArray>> got = sent(1);
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0][0], "CRSM");
    EXPECT_EQ(got[0][5], "A000000002");
    // There is no hand-over and no copy kept for forwarding: the offline member simply misses the
    // line.
    EXPECT_TRUE(handOvers.empty());
    EXPECT_TRUE(all<MessageForForwarding>().isEmpty());
    EXPECT_EQ(r->lastLogEnties(5), QList<LogEntry *>{m});
}

TEST_F(ChatRoomTest, LeavingTellsEveryMemberAndEndsTheRoomsUse) {
    carol->setStatus(QStringLiteral("10"));
    // A room number is given, so no join is sent and the only requests are the two leaves.
    Chat *r = Chat::createWithUsers({bob, carol}, QStringLiteral("55"));
    ASSERT_TRUE(r->isLive());
    r->leaveChat();
    EXPECT_FALSE(r->isLive());
    const QList<QList<QByteArray>> got = sent(2);
    ASSERT_EQ(got.size(), 2); // the offline member too; a room number given: no join sent
    EXPECT_EQ(got[0][0], "CRLR");
    EXPECT_EQ(got[1][0], "CRLR");
}

TEST_F(ChatRoomTest, ShortAndHostilePacketsChangeNothing) {
    Chat *r = room(20, {bob});
    // A member list far beyond any room: read only up to its bound.
    QString longList;
    // MaxMemberIds unknown ids fill the whole bound, so Carol, who comes after them, is never
    // read.
    for (int i = 0; i < Chat::MaxMemberIds; ++i) longList += QStringLiteral("A%1,").arg(500000000 + i);
    const QString hugeId = QString(100000, u'A');
    struct Case {
        const char *what;
        PacketArray fields;
    };
    const QList<Case> cases = {
        {"nothing", {}},
        {"type only", {"CRJR"}},
        {"no member list", {"CRJR", "20", "pc", kCarol, "*", kAlice}},
        {"empty sender", chatPacket("CRJR", "21", "", kCarol)},
        {"room number not a number", chatPacket("CRJR", "abc", kBob, kBob + "," + kCarol)},
        {"commas only", chatPacket("CRJR", "22", kBob, QString(200000, u','))},
        {"a huge id", chatPacket("CRJR", "23", kBob, hugeId + "," + hugeId)},
        {"known id past the bound", chatPacket("CRJR", "24", "A999999999", longList + kCarol)},
    };
    // Each packet is dispatched as it is and again under each of the other room words, so every
    // handler sees every malformed shape.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        server->dispatch(c.fields, "127.0.0.1");
        for (const char *word : {"CRGRR", "CRGRI", "CRSM", "CRLR"}) {
            PacketArray other = c.fields;
            // An empty packet has no word to replace and is sent as it is.
            if (!other.isEmpty()) other[0] = QString::fromLatin1(word);
            server->dispatch(other, "127.0.0.1");
        }
    }
    spinFor(30);
    // Only the room made at the start remains, its member is unchanged, and nothing was stored or
    // sent.
    EXPECT_EQ(all<Chat>(), QList<Chat *>{r});
    EXPECT_EQ(r->currentUsers(), QList<User *>{bob});
    EXPECT_TRUE(all<Message>().isEmpty());
    EXPECT_EQ(sent(0).size(), 0);
}

TEST_F(ChatRoomTest, RoomNumbersAreTheIntegerValueOfTheirText) {
    // Leading zeros, a sign, a leading space and trailing junk are all accepted. Digits that
    // overflow give INT64_MAX, and text with no digits gives no number.
    const std::vector<std::pair<const char *, std::optional<qint64>>> cases = {
        {"0", 0},
        {"000123", 123},
        {"999998", 999998},
        {"999999", 999999},
        {"1234567", 1234567},
        {"-5", -5},
        {"+7", 7},
        {" 42", 42},
        {"12a", 12},
        {"99999999999999999999999", INT64_MAX},
        {"", std::nullopt},
        {"*", std::nullopt},
        {"abc", std::nullopt},
        {"-", std::nullopt},
    };
    for (const auto &[text, id] : cases)
        EXPECT_EQ(Chat::roomIdFromText(QString::fromLatin1(text)), id) << text;
    room(33, {bob});
    // findByChatRoomId parses the same way: "0033" and "33x" find room 33, while "x33" finds
    // nothing.
    EXPECT_NE(Chat::findByChatRoomId(QStringLiteral("0033")), nullptr);
    EXPECT_NE(Chat::findByChatRoomId(QStringLiteral("33x")), nullptr);
    EXPECT_EQ(Chat::findByChatRoomId(QStringLiteral("x33")), nullptr);
}

TEST_F(ChatRoomTest, RoomsOtherCopiesNumberOutsideOurRangeWorkLikeOurOwn) {
    // 999999 is outside the range drawn for new rooms, 4000000000 is beyond 32 bits and -17 is
    // negative, yet each must work like a number of our own.
    for (const char *number : {"999999", "4000000000", "-17"}) {
        SCOPED_TRACE(number);
        const QString roomText = QString::fromLatin1(number);
        // Joined, asked about and written to under the peer's number.
        EXPECT_EQ(
            texts(server->dispatch(chatPacket("CRJR", roomText, kBob, kBob + "," + kCarol), "127.0.0.1"))
                .value(0),
            QStringLiteral("CRRR"));
        Chat *r = Chat::findByChatRoomId(roomText);
        ASSERT_NE(r, nullptr);
        // The stored number equals the integer value of the text.
        EXPECT_EQ(r->roomId(), roomText.toLongLong());
        EXPECT_EQ(r->currentUsers(), (QList<User *>{bob, carol}));
        EXPECT_EQ(texts(server->dispatch(chatPacket("CRGRI", roomText, kCarol, "*"), "127.0.0.1")),
                  (QStringList{"CRGRR", roomText, "pc-alice", kAlice, "*", kCarol,
                               kAlice + "," + kBob + "," + kCarol, "*"}));
        EXPECT_EQ(texts(server->dispatch(chatPacket("CRSM", roomText, kBob, "hello"), "127.0.0.1")).value(0),
                  QStringLiteral("CRSMR"));
        QStringList stored;
        for (Message *m : all<Message>())
            if (m->chat() == r && m->incoming()) stored.append(m->message());
        EXPECT_EQ(stored, QStringList{QStringLiteral("hello")});
        // Our own packets for the room carry the same number.
        r->sendMessage(QStringLiteral("back"));
    }
    // Both members are online, so each room's line goes to two members, six CRSM requests in all.
    const QList<QList<QByteArray>> got = sent(6);
    QList<QByteArray> rooms;
    for (const QList<QByteArray> &request : got)
        if (request.value(0) == "CRSM") rooms.append(request.value(1));
    // The expected list holds each number twice, once for each member.
    EXPECT_EQ(rooms, bytes({"999999", "999999", "4000000000", "4000000000", "-17", "-17"}));
}

TEST_F(ChatRoomTest, TheLocalUserIsNeverAMemberOfItsRooms) {
    Chat *r = room(34);
    NoticeRecorder members(QStringLiteral("chatMembersChanged"));
    // The local user, the null entry and the second Bob are dropped.
    r->setCurrentUsers({me, bob, nullptr, bob, carol});
    EXPECT_EQ(r->currentUsers(), (QList<User *>{bob, carol}));
    r->setCurrentUsers({bob, carol, me});
    // The second list differs only by the local user, so the members do not change and no second
    // notice fires.
    EXPECT_EQ(members.count(r), 1); // the same members: no second notice
    // The id string puts the local user first, although the local user is not a member.
    EXPECT_EQ(r->userIDsString(), kAlice + "," + kBob + "," + kCarol);
}

} // namespace

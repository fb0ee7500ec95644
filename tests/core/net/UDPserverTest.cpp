#include "PresenceTestSupport.h"
#include "support/EventLoopWait.h"

#include "core/net/BroadcastItem.h"
#include "core/wire/KDTAES.h"
#include "core/wire/TextCodec.h"
#include "platform/runloop/Timer.h"
#include "platform/system/SystemIdentity.h"
#include "transport/SocketError.h"
#include "transport/UdpSocket.h"

#include <QMap>

#include <functional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The "*" used as the addressee id of refreshes meant for everyone, passed as peerPacket's `to`.
const QString kStar = QStringLiteral("*");

// Field strings of a packet in order, so whole packets compare as QStringLists and failures print
// readably.
QStringList texts(const PacketArray &array) {
    QStringList out;
    for (const PacketField &f : array) out << f.toString();
    return out;
}

// The joined fields of a frame before encryption: the bytes each field went out as.
QByteArray plainOf(const QByteArray &frame) {
    // Drops the frame's last two bytes before base64-decoding the rest, then cuts the decrypted
    // data to the ciphertext's length. What remains is the joined plaintext fields, used to check
    // the exact bytes a name went out as.
    const QByteArray ciphertext = QByteArray::fromBase64(frame.chopped(2));
    return KDTAES::decryptDataToData(ciphertext).left(ciphertext.size());
}

PacketArray decode(const QByteArray &frame) {
    // Clears KDTPacket's record of recent ids first, so every decode here starts from the same
    // state whatever was decoded before. A frame that fails to decode gives an empty array, which
    // the callers' size checks catch.
    KDTPacket::resetRecentIds();
    std::optional<PacketArray> array = KDTPacket::ArrayFromBase64AESdata(frame);
    return array ? *array : PacketArray{};
}

// Presence fixture with a running UDPserver. SetUp fixes the computer name and session id the
// expected packets carry, and requires the RawPeer to be bound.
class UDPserverTest : public PresenceFixture {
protected:
    void SetUp() override {
        PresenceFixture::SetUp();
        // These values appear in the expected packets: "desk-7" as field 2 and "424242" as the
        // session in the tail.
        me->setValue(QStringLiteral("pc"), QStringLiteral("desk-7"));
        me->setSessionId(424242);
        ASSERT_TRUE(peer.ok());
    }
    void startServer() {
        // Everyone-packets go only to 127.0.0.1. Receive port 0 lets the system choose (checked
        // non-zero below), and the second argument is the peer's port, so every send reaches
        // `peer`.
        UDPserver::setDefaultBroadcastsFunction([] { return QStringList{QStringLiteral("127.0.0.1")}; });
        server = std::make_unique<UDPserver>(0, peer.port());
        // The constructor publishes the server as UDPserver::shared(); later tests rely on that.
        ASSERT_EQ(UDPserver::shared(), server.get());
        ASSERT_NE(server->receivePort(), 0);
    }
    User *utfPeer() {
        User *u = addUser(QStringLiteral("A111111111"), QStringLiteral("127.0.0.1"), QStringLiteral("0"),
                          QStringLiteral("Peer"));
        u->setVersion(QStringLiteral("5.2"));
        u->setOSversion(QStringLiteral("Mac OS X Debian GNU/Linux 12 (bookworm)"));
        return u;
    }
    User *legacyPeer() {
        User *u = addUser(QStringLiteral("A222222222"), QStringLiteral("127.0.0.2"), QStringLiteral("0"),
                          QStringLiteral("Legacy"));
        u->setVersion(QStringLiteral("3.1"));
        u->setOSversion(QStringLiteral("Windows XP 5.1 "));
        return u;
    }
    // A frame as a peer sends it.
    static QByteArray frameOf(const QStringList &fields) {
        // Built with the same PlainPackeFromArray the server uses for its own sends, so datagrams
        // fed in have the server's frame format.
        PacketArray array;
        for (const QString &f : fields) array << PacketField(f);
        return KDTPacket::PlainPackeFromArray(array);
    }
    QStringList peerPacket(const QString &word, const QString &status, const QString &id, const QString &to,
                           const QString &name) {
        // Drops the last field presence() builds; AnswerToAnAnswer sets field 14 of the result, so
        // at least 15 fields remain.
        QStringList p = presence(word, status, id, to, name, QStringLiteral("99"), QString());
        p.removeLast();
        return p;
    }

    RawPeer peer;
};

// One row of the table test: the word, which addressee to pass, the old and new names for UC, the
// expected field strings, and the indexes expected to be data fields.
struct FieldCase {
    const char *name;
    QString word;
    int to; // 0 everyone, 1 UTF-8 peer, 2 legacy peer
    QString oldName;
    QString newName;
    QStringList fields;
    QList<int> dataFields; // fields sent as UTF-8 data
};

TEST_F(UDPserverTest, PresenceArrayForEachWordFieldByField) {
    User *utf = utfPeer();
    User *legacy = legacyPeer();
    ASSERT_TRUE(utf->UTF8compatible());
    ASSERT_FALSE(legacy->UTF8compatible());
    // Status "1" so field 1 carries it; the TP rows expect "*" there instead.
    me->setStatus(QStringLiteral("1"));
    const QString id = me->userId();
    const QString v = me->version();
    // The major version is part of every tail, and the test needs it to be at least 4.
    const QString major = UDPserver::majorVersion(v);
    ASSERT_GE(major.toInt(), 4);
    // The seven fields after field 7, shared by every word. Only the session differs, "*" for TP.
    // 8 leading fields plus 7 give the 15 asserted below.
    const auto tail = [&](const QString &session) {
        return QStringList{session, "0", major, "0", "1", "*", v};
    };
    const QString s = QStringLiteral("424242");
    // Everyone-words (UI, RL, SS, UO), and RL to one peer, leave fields 4 and 5 as "*". AL and TP
    // carry the addressee's address and id there. Field 6 is the status "1" for UI, RL and AL but
    // "*" for TP, SS and UO; UC puts the old name there. Only a UTF-8 peer gets names as data
    // fields: field 7 for AL and TP, fields 6 and 7 for UC. A legacy peer gets plain fields.
    const QList<FieldCase> cases = {
        {"UI",
         "UI",
         0,
         "",
         "",
         QStringList{"UI", "1", "desk-7", id, "*", "*", "1", "Local Person"} + tail(s),
         {}},
        {"RL",
         "RL",
         0,
         "",
         "",
         QStringList{"RL", "1", "desk-7", id, "*", "*", "1", "Local Person"} + tail(s),
         {}},
        {"RL to one",
         "RL",
         1,
         "",
         "",
         QStringList{"RL", "1", "desk-7", id, "*", "*", "1", "Local Person"} + tail(s),
         {}},
        {"AL UTF-8",
         "AL",
         1,
         "",
         "",
         QStringList{"AL", "1", "desk-7", id, "127.0.0.1", "A111111111", "1", "Local Person"} + tail(s),
         {7}},
        {"AL legacy",
         "AL",
         2,
         "",
         "",
         QStringList{"AL", "1", "desk-7", id, "127.0.0.2", "A222222222", "1", "Local Person"} + tail(s),
         {}},
        {"TP UTF-8",
         "TP",
         1,
         "",
         "",
         QStringList{"TP", "*", "desk-7", id, "127.0.0.1", "A111111111", "*", "Local Person"} + tail("*"),
         {7}},
        {"TP legacy",
         "TP",
         2,
         "",
         "",
         QStringList{"TP", "*", "desk-7", id, "127.0.0.2", "A222222222", "*", "Local Person"} + tail("*"),
         {}},
        {"SS",
         "SS",
         0,
         "",
         "",
         QStringList{"SS", "1", "desk-7", id, "*", "*", "*", "Local Person"} + tail(s),
         {}},
        {"UO",
         "UO",
         0,
         "",
         "",
         QStringList{"UO", "1", "desk-7", id, "*", "*", "*", "Local Person"} + tail(s),
         {}},
        {"UC UTF-8",
         "UC",
         1,
         "Old N\u00e4me",
         "New N\u00e4me",
         QStringList{"UC", "1", "desk-7", id, "*", "*", "Old N\u00e4me", "New N\u00e4me"} + tail(s),
         {6, 7}},
        {"UC legacy",
         "UC",
         2,
         "Old N\u00e4me",
         "New N\u00e4me",
         QStringList{"UC", "1", "desk-7", id, "*", "*", "Old N\u00e4me", "New N\u00e4me"} + tail(s),
         {}},
    };
    // to 0 selects no addressee, the form sent to everyone.
    for (const FieldCase &c : cases) {
        User *to = c.to == 1 ? utf : c.to == 2 ? legacy : nullptr;
        const PacketArray array = UDPserver::presencePacket(me, c.word, to, c.oldName, c.newName);
        ASSERT_EQ(array.size(), 15) << c.name;
        EXPECT_EQ(texts(array), c.fields) << c.name;
        for (int i = 0; i < array.size(); ++i)
            EXPECT_EQ(array.at(i).isData(), c.dataFields.contains(i)) << c.name << " field " << i;
        // And the frame carries them: the legacy form of a name is its code-page bytes.
        const PacketArray back = decode(KDTPacket::PlainPackeFromArray(array));
        EXPECT_EQ(texts(back), c.fields) << c.name;
    }
}

TEST_F(UDPserverTest, EmptyPresenceFieldsFallBackSoTheCopyStaysVisible) {
    // With status, computer name and name emptied, each everyone-word must still fill status with
    // "0", computer with the short host name and a non-empty name, and build a non-empty frame.
    me->setValue(QStringLiteral("status"), QString());
    me->setValue(QStringLiteral("pc"), QString());
    me->setValue(QStringLiteral("name"), QString());
    for (const char *word : {"UI", "RL", "SS", "UO"}) {
        const PacketArray array = UDPserver::presencePacket(me, QString::fromLatin1(word), nullptr, {}, {});
        const QStringList f = texts(array);
        EXPECT_EQ(f.at(1), QStringLiteral("0")) << word;
        EXPECT_EQ(f.at(2), SystemIdentity::shortHostName()) << word;
        EXPECT_FALSE(f.at(7).isEmpty()) << word;
        EXPECT_FALSE(KDTPacket::PlainPackeFromArray(array).isEmpty()) << word << " must be sendable";
    }
}

TEST_F(UDPserverTest, NamesWhoseBytesHoldTheFrameSeparatorArriveInEveryForm) {
    User *utf = utfPeer();
    User *legacy = legacyPeer();
    struct Case {
        const char *what;
        QString name;
        QString arrives;    // as a UTF-8 peer reads it
        QString arrivesOld; // as a legacy peer reads it
    };
    // U+0426 is D0 A6 and U+4E26 is E4 B8 A6 in UTF-8; the code pages write U+00A6 as 0xA6.
    const QList<Case> cases = {
        {"Cyrillic", QStringLiteral("Цветана"), QStringLiteral("Цветана"), QStringLiteral("Цветана")},
        {"CJK", QStringLiteral("並木 花"), QStringLiteral("並木 花"), QStringLiteral("    ")},
        {"broken bar", QStringLiteral("A¦B"), QStringLiteral("A¦B"), QStringLiteral("A|B")},
        {"outside the BMP", QStringLiteral("Sun 🌞"), QStringLiteral("Sun 🌞"), QStringLiteral("Sun  ")},
        {"U+0000 and U+0001",
         QStringLiteral("a") + QChar(0) + QStringLiteral("b") + QChar(1) + QStringLiteral("c"),
         QStringLiteral("a b c"), QStringLiteral("a b c")},
    };
    for (const Case &c : cases) {
        for (User *to : {utf, legacy}) {
            // Whether this addressee reads UTF-8; it selects which expected form applies.
            const bool wide = to == utf;
            SCOPED_TRACE(std::string(c.what) + (wide ? " to a UTF-8 peer" : " to a legacy peer"));
            // The qualified call runs User's setName directly rather than through Me.
            me->User::setName(c.name);
            // AL, TP and UC all carry the name in field 7, and UC also carries "Old " plus the
            // name in field 6.
            const PacketArray al = UDPserver::presencePacket(me, QStringLiteral("AL"), to, {}, {});
            const PacketArray tp = UDPserver::presencePacket(me, QStringLiteral("TP"), to, {}, {});
            const PacketArray uc = UDPserver::presencePacket(me, QStringLiteral("UC"), to,
                                                             QStringLiteral("Old ") + c.name, c.name);
            for (const PacketArray &array : {al, tp, uc}) {
                const QByteArray frame = KDTPacket::PlainPackeFromArray(array);
                const PacketArray back = decode(frame);
                // A name byte equal to the frame separator must not break the frame. A rejected
                // frame decodes empty and fails here. Per the table, the legacy form turns each
                // character the code page lacks into one space, a character outside the BMP
                // counting once, and U+0000 and U+0001 become spaces in both forms.
                ASSERT_EQ(back.size(), 15) << qPrintable(array.first().toString()) << " was rejected";
                EXPECT_EQ(back.at(7).toString(), wide ? c.arrives : c.arrivesOld);
                // Field 8, the session, must come through unchanged after the name's bytes.
                EXPECT_EQ(back.at(8).toString(), array.at(8).toString());
            }
            EXPECT_EQ(decode(KDTPacket::PlainPackeFromArray(uc)).at(6).toString(),
                      QStringLiteral("Old ") + (wide ? c.arrives : c.arrivesOld));
        }
    }
}

// Field 7 is replaced by a UTF-8 data field whose bytes hold the separator. The server must still
// read the whole answer and rename the known peer to it.
TEST_F(UDPserverTest, AnAnswerWithAUtf8NameThatHoldsTheSeparatorRenamesThePeer) {
    startServer();
    User *known = utfPeer();
    PacketArray al;
    for (const QString &f : peerPacket("AL", "0", known->userId(), me->userId(), "x")) al << PacketField(f);
    const QString name = QStringLiteral("Царь 並");
    al[7] = PacketField(encodeUtf8DataField(name));
    peer.sendTo(server->receivePort(), KDTPacket::PlainPackeFromArray(al));
    EXPECT_TRUE(waitUntil([&] { return known->name() == name; })) << qPrintable(known->name());
}

// Datagrams are decoded off the main thread, which alone switches the legacy code page: legacy
// text reads in the code page in effect when the datagram was read, not in one the main thread
// switched to before applying it.
TEST_F(UDPserverTest, LegacyTextReadsInTheCodePageInEffectWhenTheDatagramWasRead) {
    startServer();
    User *legacy = legacyPeer();
    Defaults::standard().setValue(QStringLiteral("encoding"), int(kEncodingWindows1251));
    resetLegacyTextEncodingCache();
    ASSERT_EQ(legacyTextEncoding(), kEncodingWindows1251);
    // Not UTF-8: "Алиса" in Windows-1251, "Àëèñà" in Windows-1252.
    const QByteArray bytes("\xC0\xEB\xE8\xF1\xE0");
    const QString cyrillic = QStringLiteral("Алиса");
    const QString western = QStringLiteral("Àëèñà");
    struct Case {
        const char *what;
        bool switchBeforeRead;
        QString arrives;
    };
    const QList<Case> cases = {{"read, then switched", false, cyrillic},
                               {"switched, then read", true, western}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts again from Windows-1251, because the end of the previous case switched
        // to Windows-1252.
        Defaults::standard().setValue(QStringLiteral("encoding"), int(kEncodingWindows1251));
        resetLegacyTextEncodingCache();
        ASSERT_EQ(legacyTextEncoding(), kEncodingWindows1251);
        legacy->setName(QStringLiteral("Legacy"));
        PacketArray al;
        for (const QString &f : peerPacket("AL", "0", legacy->userId(), me->userId(), "x"))
            al << PacketField(f);
        // The raw code-page bytes go in as field 7, not as UTF-8 data.
        al[7] = PacketField(bytes);
        // "é" is not in Windows-1251: encoding it switches the code page to Windows-1252.
        if (c.switchBeforeRead) encodeLegacyText(QStringLiteral("é"));
        peer.sendTo(server->receivePort(), KDTPacket::PlainPackeFromArray(al));
        // The main thread does not run meanwhile: it switches only once the datagram was read.
        for (int i = 0; i < 5000 && server->decodedWaiting() == 0; ++i) ::usleep(1000);
        // Exactly one decoded datagram waits for the main thread.
        ASSERT_EQ(server->decodedWaiting(), 1);
        // The main thread switches the code page only now. In the "switched, then read" case it
        // was already Windows-1252 before sending, so the datagram was read in that page.
        encodeLegacyText(QStringLiteral("é"));
        ASSERT_EQ(legacyTextEncoding(), kEncodingWindows1252);
        EXPECT_TRUE(waitUntil([&] { return legacy->name() != QLatin1String("Legacy"); }));
        EXPECT_EQ(legacy->name(), c.arrives);
    }
    // Restores the default encoding so later tests start from it.
    Defaults::standard().removeObject(QStringLiteral("encoding"));
    resetLegacyTextEncodingCache();
}

// While the main thread is busy, what the receiving socket reads waits for it only up to a
// bound: the socket is told to stop reading and the kernel's buffer holds the rest (or drops
// it), which is taken in once the main thread has taken what waits.
TEST_F(UDPserverTest, DatagramsWaitingForTheMainThreadAreBoundedAndTheRestTakenAfterwards) {
    startServer();
    constexpr int kSent = 2000;
    // Needs at least kSent times 2048 bytes of receive buffer. With less, the kernel could drop
    // datagrams and the final count could never reach kSent.
    if (server->receiveBufferSize() < kSent * 2048) GTEST_SKIP() << "the kernel's buffer would drop some";
    // Counting from the earlier total makes the check independent of any traffic before this test.
    const int before = server->receivedDatagrams();
    const std::uint16_t port = server->receivePort();
    // The payloads are not frames, so the server answers none; only their counting matters.
    for (int i = 0; i < kSent; ++i) peer.sendTo(port, "not a frame " + QByteArray::number(i));
    // The main thread does not run meanwhile.
    int waiting = -1;
    // Samples every 10 ms, for at most 400 samples, until two readings in a row agree, meaning the
    // reading thread has stopped adding.
    for (int i = 0; i < 400 && waiting != server->decodedWaiting(); ++i) {
        waiting = server->decodedWaiting();
        ::usleep(10000);
    }
    EXPECT_GT(waiting, 0);
    // At most a quarter of what was sent may wait, so the socket must have stopped reading long
    // before everything arrived.
    EXPECT_LE(waiting, kSent / 4);
    // waitUntil runs the main loop. It takes what waits, the socket reads again, and all 2000
    // datagrams are counted.
    EXPECT_TRUE(waitUntil([&] { return server->receivedDatagrams() - before == kSent; }))
        << server->receivedDatagrams() - before;
    // The socket stopped in time: the rest waited in the kernel, none was dropped here.
    EXPECT_EQ(server->decodedDropped(), 0);
}

// senderHost must give the dotted text for IPv4 addresses from all zeros to all ones. For those,
// for an IPv6 address, and for a three-byte and an empty buffer, it must give the same result as
// UdpSocket::hostFromAddress.
TEST(UDPserverSenderHost, WritesEveryAddressAsTheSocketDoes) {
    QList<QByteArray> addresses;
    for (const char *ip :
         {"0.0.0.0", "1.2.3.4", "9.10.99.100", "127.10.3.201", "192.168.255.255", "255.255.255.255"}) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(19771);
        ASSERT_EQ(::inet_pton(AF_INET, ip, &a.sin_addr), 1);
        addresses << QByteArray(reinterpret_cast<const char *>(&a), sizeof a);
        EXPECT_EQ(UDPserver::senderHost(addresses.last()), QString::fromLatin1(ip));
    }
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    ASSERT_EQ(::inet_pton(AF_INET6, "fe80::1", &six.sin6_addr), 1);
    addresses << QByteArray(reinterpret_cast<const char *>(&six), sizeof six);
    addresses << QByteArray(3, '\x02') << QByteArray();
    for (const QByteArray &address : addresses)
        EXPECT_EQ(UDPserver::senderHost(address), UdpSocket::hostFromAddress(address))
            << address.toHex().constData();
}

TEST_F(UDPserverTest, BroadcastGoesToEveryTargetFramedOnce) {
    // Two more loopback addresses from a stored range; the peer listens on all of them.
    RawPeer any("0.0.0.0");
    ASSERT_TRUE(any.ok());
    BroadcastItem range;
    range.setType(BroadcastItem::kRange);
    range.setFirstValue(QStringLiteral("127.0.0.2"));
    range.setSecondValue(QStringLiteral("127.0.0.3"));
    ASSERT_TRUE(range.validate());
    Defaults::standard().setValue(QStringLiteral("broadcasts"),
                                  QVariantList{range.dictionary(), QStringLiteral("not a target")});
    UDPserver::setDefaultBroadcastsFunction([] { return QStringList{QStringLiteral("127.0.0.1")}; });
    // Built here rather than by startServer, so sends go to the port of `any`, which listens on
    // every loopback address.
    server = std::make_unique<UDPserver>(0, any.port());
    server->SendUDPpacketTo(nullptr, QStringLiteral("UI"));
    const QList<QByteArray> got = any.collect(3);
    ASSERT_EQ(got.size(), 3);
    // All three copies are byte-identical: the packet is framed once, drawn id included, and the
    // same frame goes to each target.
    EXPECT_EQ(got.at(0), got.at(1));
    EXPECT_EQ(got.at(1), got.at(2));
    EXPECT_EQ(texts(decode(got.at(0))).first(), QStringLiteral("UI"));
    // Nothing more arrives within 100 ms: the invalid entry sends nothing and no target gets a
    // second copy.
    spinFor(100);
    EXPECT_TRUE(any.take().isEmpty());
}

// Refreshes of a whole office arriving together: each peer gets exactly one answer, addressed
// to it, and no newcomer is asked for its details before the answers of the datagrams handed
// over with its own have gone to the socket.
TEST_F(UDPserverTest, ABurstOfRefreshesIsAnsweredOnceEachAheadOfTheRequests) {
    startServer();
    constexpr int kPeers = 60;
    int askedBeforeAnswered = 0;
    // A request counts as too early when the server has no send pending and nothing waits unread
    // at the peer. At that moment the answer has neither been queued nor arrived.
    UserList::setInfoRequestFunction([&](User *u) {
        requests.push_back(u->userId());
        if (server->pendingSends() == 0 && peer.available() == 0) ++askedBeforeAnswered;
    });
    RawPeer office;
    // Ids are "A5" followed by the index padded to eight digits, so each of the 60 senders is a
    // distinct newcomer.
    for (int i = 0; i < kPeers; ++i)
        office.sendTo(server->receivePort(),
                      frameOf(peerPacket("RL", "0", QStringLiteral("A5%1").arg(i, 8, 10, QLatin1Char('0')),
                                         kStar, QStringLiteral("Peer %1").arg(i))));
    const QList<QByteArray> got = peer.collect(kPeers, 10000);
    ASSERT_TRUE(waitUntil([&] { return int(requests.size()) == kPeers; }));
    EXPECT_EQ(askedBeforeAnswered, 0);
    QMap<QString, int> answeredTo;
    for (const QByteArray &frame : got) {
        const QStringList answer = texts(decode(frame));
        ASSERT_GE(answer.size(), 6);
        EXPECT_EQ(answer.at(0), QStringLiteral("AL"));
        EXPECT_EQ(answer.at(4), QStringLiteral("127.0.0.1"));
        ++answeredTo[answer.at(5)];
    }
    // All 60 ids are present, and each was answered exactly once.
    EXPECT_EQ(answeredTo.size(), kPeers);
    for (auto it = answeredTo.cbegin(); it != answeredTo.cend(); ++it)
        EXPECT_EQ(it.value(), 1) << qPrintable(it.key());
    spinFor(100);
    EXPECT_TRUE(peer.take().isEmpty()) << "one answer each";
}

// The answers of one turn are the bytes presencePacket makes for each peer with the local
// user's values of the moment, also when those change between two datagrams of the turn.
TEST_F(UDPserverTest, AnswersOfATurnCarryTheLocalValuesOfTheirMoment) {
    startServer();
    me->setValue(QStringLiteral("name"), QStringLiteral("Local N\u00e4me"));
    User *utf = utfPeer();
    User *legacy = legacyPeer();
    // The plaintext without the packet id, which is drawn for each frame.
    const auto withoutId = [](const QByteArray &frame) {
        // Splits the plaintext on 0xA6, the byte its elements are joined with, and drops element
        // 1, the packet id.
        QList<QByteArray> elements = plainOf(frame).split(char(0xA6));
        if (elements.size() > 1) elements.removeAt(1);
        return elements.join(char(0xA6));
    };
    const auto refreshFrom = [&](User *u) {
        KDTPacket::resetRecentIds();
        // Applies the refresh directly, as if from 127.0.0.1. The expected answer is built right
        // after, with the local values of that moment.
        server->handleDatagram(
            frameOf(peerPacket("RL", "0", u->userId(), kStar, u == utf ? "Peer" : "Legacy")),
            QStringLiteral("127.0.0.1"));
        return withoutId(KDTPacket::PlainPackeFromArray(UDPserver::presencePacket(me, "AL", u, {}, {})));
    };
    const std::vector<std::pair<const char *, std::function<void()>>> changes = {
        {"unchanged", [] {}},
        {"name", [&] { me->setValue(QStringLiteral("name"), QStringLiteral("Andere N\u00e4me")); }},
        {"computer", [&] { me->setValue(QStringLiteral("pc"), QStringLiteral("desk-9")); }},
        {"status", [&] { me->setValue(QStringLiteral("status"), QStringLiteral("2")); }},
        {"version", [&] { me->setVersion(QStringLiteral("7.3.1")); }},
    };
    for (const auto &[what, change] : changes) {
        SCOPED_TRACE(what);
        ASSERT_TRUE(peer.take().isEmpty());
        QMap<QString, QByteArray> expected;
        expected[utf->userId()] = refreshFrom(utf);
        // The change falls between the two refreshes. The second answer must carry the new value
        // and the first the old one.
        change();
        expected[legacy->userId()] = refreshFrom(legacy);
        ASSERT_TRUE(utf->UTF8compatible());
        ASSERT_FALSE(legacy->UTF8compatible());
        // The two expected answers differ, addressee at least, so a swapped match would fail.
        ASSERT_NE(expected.first(), expected.last());
        const QList<QByteArray> got = peer.collect(2);
        ASSERT_EQ(got.size(), 2);
        for (const QByteArray &frame : got) {
            // Field 5, the addressee's id, selects which expected bytes this frame must match.
            const QString to = texts(decode(frame)).value(5);
            EXPECT_EQ(withoutId(frame), expected.value(to)) << qPrintable(to);
        }
        // Lets pending work finish, so the next case's check that the peer is empty holds.
        settle();
    }
}

TEST_F(UDPserverTest, RefreshIsAnsweredToTheRecordedAddressOnTheServicePort) {
    startServer();
    // The newcomer is asked for its details only once the answer is on its way.
    bool answeredFirst = false;
    UserList::setInfoRequestFunction([&](User *u) {
        requests.push_back(u->userId());
        // True when the answer was already queued in the server or waiting at the peer when the
        // request for details came.
        answeredFirst = server->pendingSends() > 0 || peer.available() > 0;
    });
    // Sends from a different source port. The answer must go to the service port, the one `peer`
    // listens on, not back to where the datagram came from.
    RawPeer other; // a different source port
    other.sendTo(server->receivePort(), frameOf(peerPacket("RL", "0", "A333333333", kStar, "Sender")));
    ASSERT_TRUE(waitUntil([&] { return !requests.empty(); }));
    EXPECT_TRUE(answeredFirst);
    const QList<QByteArray> got = peer.collect(1);
    ASSERT_EQ(got.size(), 1);
    const QStringList answer = texts(decode(got.first()));
    EXPECT_EQ(answer.at(0), QStringLiteral("AL"));
    EXPECT_EQ(answer.at(4), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(answer.at(5), QStringLiteral("A333333333"));
    User *sender = User::findByUserId(ctx.get(), QStringLiteral("A333333333"));
    ASSERT_NE(sender, nullptr);
    EXPECT_EQ(sender->status(), QStringLiteral("0"));
    EXPECT_EQ(sender->name(), QStringLiteral("Sender"));
    EXPECT_TRUE(other.take().isEmpty()) << "never to the datagram's source port";
}

// An addressee whose id is not plain ASCII: its answer is written in the legacy code page on
// the main thread, which alone may switch it, and reads back as the id.
TEST_F(UDPserverTest, AnAnswerToAnIdBeyondAsciiCarriesItInTheCodePage) {
    startServer();
    const QString id = QStringLiteral("Ц12345678");
    peer.sendTo(server->receivePort(), frameOf(peerPacket("RL", "0", id, kStar, "Sender")));
    const QList<QByteArray> got = peer.collect(1);
    ASSERT_EQ(got.size(), 1);
    const QStringList answer = texts(decode(got.first()));
    ASSERT_EQ(answer.size(), 15);
    EXPECT_EQ(answer.at(0), QStringLiteral("AL"));
    EXPECT_EQ(answer.at(5), id);
    EXPECT_EQ(answer.at(7), me->name());
    // Restores the default encoding, in case writing the answer switched the code page.
    Defaults::standard().removeObject(QStringLiteral("encoding"));
    resetLegacyTextEncodingCache();
}

TEST_F(UDPserverTest, AnswerToAnAnswerOnlyForUtf8WindowsPeers) {
    startServer();
    User *win =
        addUser(QStringLiteral("A444444444"), QStringLiteral("127.0.0.1"), QStringLiteral("0"), "Win");
    win->setVersion(QStringLiteral("10.2"));
    win->setOSversion(QStringLiteral("Windows 10 Pro"));
    QStringList al = peerPacket("AL", "0", win->userId(), me->userId(), "Win");
    // Field 14 carries the version. A Windows peer at "10.2" counts as UTF-8 and its AL is
    // answered with an AL. The AL from the non-Windows utfPeer gets no reply within 300 ms.
    al[14] = QStringLiteral("10.2");
    peer.sendTo(server->receivePort(), frameOf(al));
    EXPECT_EQ(texts(decode(peer.collect(1).value(0))).value(0), QStringLiteral("AL"));
    User *mac = utfPeer();
    peer.sendTo(server->receivePort(), frameOf(peerPacket("AL", "0", mac->userId(), me->userId(), "Peer")));
    spinFor(300);
    EXPECT_TRUE(peer.take().isEmpty());
}

TEST_F(UDPserverTest, NameChangeTellsEachOnlinePeerInItsOwnForm) {
    startServer();
    RawPeer second("127.0.0.2", peer.port());
    ASSERT_TRUE(second.ok());
    utfPeer();
    legacyPeer();
    // An offline user (status "10") at an address nobody listens on. The checks below count only
    // what the two online addresses received.
    User *gone =
        addUser(QStringLiteral("A555555555"), QStringLiteral("127.0.0.3"), QStringLiteral("10"), "Gone");
    (void)gone;
    me->setName(QStringLiteral("Local Person")); // the same name: nothing
    spinFor(200);
    EXPECT_TRUE(peer.take().isEmpty());
    me->setName(QStringLiteral("J\u00f6rg"));
    const QList<QByteArray> toUtf = peer.collect(1);
    const QList<QByteArray> toLegacy = second.collect(1);
    ASSERT_EQ(toUtf.size(), 1);
    ASSERT_EQ(toLegacy.size(), 1);
    // Both notices decode to the old and the new name in fields 6 and 7.
    EXPECT_EQ(texts(decode(toUtf.first())).mid(6, 2), (QStringList{"Local Person", "J\u00f6rg"}));
    EXPECT_EQ(texts(decode(toLegacy.first())).mid(6, 2), (QStringList{"Local Person", "J\u00f6rg"}));
    // The bytes differ: UTF-8 to one, the code page to the other.
    EXPECT_TRUE(plainOf(toUtf.first()).contains("\xa6Local Person\xa6J\xc3\xb6rg\xa6"));
    // In the code page "ö" is written as a single byte, while in UTF-8 it takes two.
    EXPECT_TRUE(plainOf(toLegacy.first()).contains("\xa6Local Person\xa6J\xf6rg\xa6"));
    EXPECT_EQ(me->name(), QStringLiteral("J\u00f6rg"));
}

TEST_F(UDPserverTest, RenameNoticeIsAnsweredWithAPersonalRefresh) {
    startServer();
    User *known = utfPeer();
    // A rename notice from a known peer is answered with an RL to it. The stored name stays
    // "Peer", because the new name is applied only when that peer answers.
    peer.sendTo(server->receivePort(), frameOf(peerPacket("UC", "0", known->userId(), kStar, "Renamed")));
    const QStringList answer = texts(decode(peer.collect(1).value(0)));
    ASSERT_FALSE(answer.isEmpty());
    EXPECT_EQ(answer.at(0), QStringLiteral("RL"));
    EXPECT_EQ(known->name(), QStringLiteral("Peer")) << "the new name comes with the answer";
}

TEST_F(UDPserverTest, LocalStatusChangesAreAnnounced) {
    startServer();
    // Status "10" is refused: nothing is sent and the status stays "0". Status "2" is announced as
    // SS carrying "2".
    me->setStatus(QStringLiteral("10"));
    spinFor(200);
    EXPECT_TRUE(peer.take().isEmpty()) << "offline by status is ignored and sends nothing";
    EXPECT_EQ(me->status(), QStringLiteral("0"));
    me->setStatus(QStringLiteral("2"));
    const QStringList ss = texts(decode(peer.collect(1).value(0)));
    ASSERT_FALSE(ss.isEmpty());
    EXPECT_EQ(ss.at(0), QStringLiteral("SS"));
    EXPECT_EQ(ss.at(1), QStringLiteral("2"));
    EXPECT_FALSE(me->statusString().isEmpty());
}

TEST_F(UDPserverTest, NewUserIdSaysOfflineUnderTheOldOneFirst) {
    startServer();
    const QString old = me->userId();
    // The id change sends UO under the old id, then UI under the new one, in that order and with
    // status "0", and saves the store.
    me->setUserId(QStringLiteral("A987654321"));
    const QList<QByteArray> got = peer.collect(2);
    ASSERT_EQ(got.size(), 2);
    EXPECT_EQ(texts(decode(got.at(0))).mid(0, 4), (QStringList{"UO", "0", "desk-7", old}));
    EXPECT_EQ(texts(decode(got.at(1))).mid(0, 4), (QStringList{"UI", "0", "desk-7", "A987654321"}));
    EXPECT_FALSE(ctx->hasChanges()) << "saved";
}

TEST_F(UDPserverTest, TypingBlockAndForwardingNotices) {
    startServer();
    User *known = utfPeer();
    // A block word is ignored before the roster sees it.
    peer.sendTo(server->receivePort(), frameOf(peerPacket("BL", "0", "A666666666", kStar, "X")));
    // Typing.
    now = now.addSecs(5);
    peer.sendTo(server->receivePort(), frameOf(peerPacket("TP", "*", known->userId(), me->userId(), "Peer")));
    ASSERT_TRUE(waitUntil([&] { return known->typingReceived() == now; }));
    // Checked after the TP datagram, sent after the BL one, has been handled.
    EXPECT_EQ(User::findByUserId(ctx.get(), QStringLiteral("A666666666")), nullptr);
    // A received-notice drops the announcing user from held copies of that id.
    User *other = legacyPeer();
    MessageForForwarding *both = ctx->insert<MessageForForwarding>();
    both->setMessageId(7001);
    both->addRecipientsObject(known);
    both->addRecipientsObject(other);
    MessageForForwarding *single = ctx->insert<MessageForForwarding>();
    single->setMessageId(7001);
    single->addRecipientsObject(known);
    MessageForForwarding *unrelated = ctx->insert<MessageForForwarding>();
    unrelated->setMessageId(7002);
    unrelated->addRecipientsObject(known);
    ASSERT_TRUE(ctx->save());
    // A UOMFR for message 7001 from `known`. Copies with id 7001 lose `known` as a recipient, a
    // copy whose only recipient was `known` is deleted, and the 7002 copy is untouched.
    const QStringList uomfr = {"UOMFR", "7001", "pc-x", known->userId(), "*", "*", "*", "*", "99"};
    peer.sendTo(server->receivePort(), frameOf(uomfr));
    ASSERT_TRUE(waitUntil([&] { return single->isDeleted(); }));
    EXPECT_EQ(both->recipients(), QList<User *>{other});
    EXPECT_EQ(unrelated->recipients(), QList<User *>{known});
    EXPECT_FALSE(ctx->hasChanges()) << "saved";
}

TEST_F(UDPserverTest, ForwardingNoticeTakesTheIntegerValueOfItsMessageId) {
    startServer();
    User *known = utfPeer();
    struct Case {
        const char *field;
        bool dropsTheCopy;
    };
    int heard = 0;
    // presenceReceived fires once the roster has taken a datagram, so `heard` tells when each
    // case's notice has been handled.
    QObject::connect(server.get(), &UDPserver::presenceReceived, server.get(), [&] { ++heard; });
    // Leading or trailing blanks, a plus sign or trailing letters still match message 7001. A
    // leading letter, an inner space or "*" match no held copy.
    const QList<Case> cases = {{"7001", true},  {" 7001", true},  {"+7001", true},  {"7001 ", true},
                               {"7001x", true}, {"x7001", false}, {"70 01", false}, {"*", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.field);
        MessageForForwarding *held = ctx->insert<MessageForForwarding>();
        held->setMessageId(7001);
        held->addRecipientsObject(known);
        ASSERT_TRUE(ctx->save());
        KDTPacket::resetRecentIds();
        const QStringList uomfr = {
            "UOMFR", QString::fromLatin1(c.field), "pc-x", known->userId(), "*", "*", "*", "*", "99"};
        const int before = heard;
        peer.sendTo(server->receivePort(), frameOf(uomfr));
        // The datagram was handled once the roster has taken it.
        ASSERT_TRUE(waitUntil([&] { return heard > before; }));
        EXPECT_EQ(held->isDeleted(), c.dropsTheCopy);
        // A copy left in place is deleted and saved, so each case starts with exactly one held
        // copy.
        if (!held->isDeleted()) {
            ctx->deleteObject(held);
            ASSERT_TRUE(ctx->save());
        }
    }
}

TEST_F(UDPserverTest, DatagramBeforeTheRosterIsPublishedIsDropped) {
    startServer();
    // With no published roster the datagram is dropped: no answer goes out, and the user does not
    // appear after the roster is published again.
    UserList::setShared(nullptr);
    peer.sendTo(server->receivePort(), frameOf(peerPacket("RL", "0", "A777777777", kStar, "Early")));
    spinFor(300);
    EXPECT_TRUE(peer.take().isEmpty());
    UserList::setShared(list.get());
    EXPECT_EQ(User::findByUserId(ctx.get(), QStringLiteral("A777777777")), nullptr);
}

TEST_F(UDPserverTest, FollowUpAsksOnlineUsersAndRemovesLongUnseenOnes) {
    startServer();
    User *online = utfPeer();
    // The two offline users sit either side of the 30-day limit, at 29 and 31 days unseen.
    User *recent = addUser(QStringLiteral("A800000029"), QStringLiteral("127.0.0.9"), QStringLiteral("10"));
    recent->setSeenLastTime(now.addDays(-29));
    User *old = addUser(QStringLiteral("A800000031"), QStringLiteral("127.0.0.9"), QStringLiteral("10"));
    old->setSeenLastTime(now.addDays(-31));
    // Copies held for others go after 30 days like the users; the local user's own stay.
    const auto held = [&](qint64 id, User *author, int daysAgo) {
        auto *m = ctx->insert<MessageForForwarding>();
        m->setMessageId(id);
        m->setMessage(KDTAES::encryptString(QStringLiteral("held"), true));
        m->setTime(now.addDays(-daysAgo));
        m->setSender(author);
        m->addRecipientsObject(recent);
        return QPointer<MessageForForwarding>(m);
    };
    // Two copies authored by the 31-day user, written 31 and 29 days ago, and one by the local
    // user 365 days ago, all held for `recent`.
    const QPointer<MessageForForwarding> oldCopy = held(1, old, 31), recentCopy = held(2, old, 29),
                                         ownCopy = held(3, me, 365);
    // A forced refresh broadcasts RL and arms the six-second follow-up timer.
    server->RefreshUserList(true);
    EXPECT_EQ(texts(decode(peer.collect(1).value(0))).value(0), QStringLiteral("RL"));
    ASSERT_NE(server->sixSecTimer(), nullptr);
    EXPECT_DOUBLE_EQ(server->sixSecTimer()->interval(), 6.0);
    settle();
    requests.clear();
    // Firing the follow-up asks only the online peer for details and clears the timer. It removes
    // the user unseen for 31 days, keeps the one at 29, and deletes only the 31-day copy; the
    // local user's own copy stays.
    server->sixSecTimer()->fire();
    settle();
    EXPECT_EQ(requests, std::vector<QString>{online->userId()});
    EXPECT_EQ(server->sixSecTimer(), nullptr);
    EXPECT_TRUE(old->removed());
    EXPECT_FALSE(recent->removed());
    EXPECT_FALSE(me->removed());
    EXPECT_TRUE(oldCopy->isDeleted());
    EXPECT_FALSE(recentCopy->isDeleted());
    EXPECT_FALSE(ownCopy->isDeleted());
}

TEST_F(UDPserverTest, FiredOneShotTimersDoNotPileUp) {
    startServer();
    const auto timers = [&] {
        // Runs pending deferred deletions first, so only Timer children still alive are counted.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return server->findChildren<Timer *>().size();
    };
    const qsizetype before = timers();
    // Five rounds of arming and firing both one-shot timers must leave the same number of Timer
    // children as before.
    for (int i = 0; i < 5; ++i) {
        server->RefreshUserList(false);
        server->sixSecTimer()->fire();
        server->resetSocketsWithDelay();
        server->resetTimer()->fire();
    }
    settle();
    EXPECT_EQ(timers(), before);
}

TEST_F(UDPserverTest, WorkStartsAndStops) {
    startServer();
    EXPECT_FALSE(server->isWorking());
    // Starting work arms a 360-second refresh timer and sends UI.
    server->beginWork();
    EXPECT_TRUE(server->isWorking());
    ASSERT_NE(server->refreshTimer(), nullptr);
    EXPECT_DOUBLE_EQ(server->refreshTimer()->interval(), 360.0);
    EXPECT_EQ(texts(decode(peer.collect(1).value(0))).value(0), QStringLiteral("UI"));
    // A "UO" queued just before the stop still leaves.
    me->goOffline();
    server->endWork();
    EXPECT_FALSE(server->isWorking());
    EXPECT_EQ(texts(decode(peer.collect(1).value(0))).value(0), QStringLiteral("UO"));
    // A status change while stopped sends nothing and asks for no socket rebuild.
    me->setStatus(QStringLiteral("1"));
    spinFor(300);
    EXPECT_TRUE(peer.take().isEmpty()) << "nothing is sent while stopped";
    EXPECT_FALSE(server->resetPending()) << "and no rebuild is asked for";
    server->beginWork();
    EXPECT_EQ(texts(decode(peer.collect(1).value(0))).value(0), QStringLiteral("UI"));
}

TEST_F(UDPserverTest, SocketErrorsInABurstGiveOneRebuild) {
    startServer();
    const int before = server->socketGenerations();
    const SocketError error(QStringLiteral("UdpSocketErrorDomain"), 5, QStringLiteral("boom"));
    // The first send error arms a 2-second rebuild timer. The later error and the close with an
    // error reuse it, and no rebuild happens until it fires.
    server->onDidNotSend(nullptr, 1, error);
    Timer *rebuild = server->resetTimer();
    ASSERT_NE(rebuild, nullptr);
    EXPECT_DOUBLE_EQ(rebuild->interval(), 2.0);
    server->onDidNotSend(nullptr, 2, error);
    server->onClose(nullptr, error);
    EXPECT_EQ(server->resetTimer(), rebuild) << "the later errors add no rebuild";
    EXPECT_EQ(server->socketGenerations(), before);
    rebuild->fire();
    // Firing it rebuilds the sockets once, counted by socketGenerations, and clears the pending
    // state and the timer.
    EXPECT_EQ(server->socketGenerations(), before + 1);
    EXPECT_FALSE(server->resetPending());
    EXPECT_EQ(server->resetTimer(), nullptr);
    // The rebuilt sockets work.
    peer.sendTo(server->receivePort(), frameOf(peerPacket("RL", "0", "A888888888", kStar, "After")));
    EXPECT_EQ(texts(decode(peer.collect(1).value(0))).value(0), QStringLiteral("AL"));
    // A close without an error changes nothing.
    server->onClose(nullptr, SocketError());
    EXPECT_FALSE(server->resetPending());
}

TEST_F(UDPserverTest, FailedRebuildKeepsTrying) {
    // The port is taken by a socket without port reuse: binding fails until it goes.
    RawPeer squatter("0.0.0.0");
    ASSERT_TRUE(squatter.ok());
    const std::uint16_t port = squatter.port();
    // Binding the taken port fails, so construction leaves a rebuild timer armed. Each attempt
    // counts a generation, failed or not.
    server = std::make_unique<UDPserver>(port, peer.port());
    ASSERT_NE(server->resetTimer(), nullptr);
    server->resetTimer()->fire();
    EXPECT_EQ(server->socketGenerations(), 2);
    ASSERT_NE(server->resetTimer(), nullptr) << "the failed rebuild asked for another";
    // Once the squatter has closed, the next attempt succeeds and nothing stays pending. A
    // datagram to the original port is answered.
    squatter.close();
    server->resetTimer()->fire();
    EXPECT_EQ(server->socketGenerations(), 3);
    EXPECT_FALSE(server->resetPending());
    RawPeer sender;
    sender.sendTo(port, frameOf(peerPacket("RL", "0", "A999999999", kStar, "Late")));
    EXPECT_EQ(texts(decode(peer.collect(1).value(0))).value(0), QStringLiteral("AL"));
}

} // namespace

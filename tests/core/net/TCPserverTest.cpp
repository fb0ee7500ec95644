/*
 * Drives a TCPserver over real loopback sockets and checks what it answers, stores, delivers and
 * retries. Each test gets a fresh server that listens on a port the system picks, and that server
 * is made the shared one. The tests talk to it through the rawnet helpers and decode its replies
 * with KDTPacket. They cover incoming dispatch, saving a message before its receipt, closes and
 * resets on bad or unstorable input, the line-length bound, the connection cap, GroupCommit
 * waiting, outgoing delivery, information-request retries, and listen and restart timers driven by
 * an injected clock. TearDown puts back the gather limit, the shared server and the clock
 * function, so a test may change any of them.
 */
#include "core/net/TCPserver.h"
#include "core/app/GroupCommit.h"
#include "core/net/TCPserverTestSupport.h"
#include "core/wire/KDTAES.h"
#include "core/wire/TextCodec.h"
#include "core/wire/UserInfoPacket.h"
#include "support/FileSizeLimit.h"
#include "transport/SocketError.h"
#include "transport/TcpSocket.h"

#include <QTimeZone>

namespace {

// The peer's user id: the sender of every incoming line built here and the recipient of outgoing
// ones. SetUp creates the user with it, and the expected receipts name it in field 5.
const QString kBob = QStringLiteral("A000000002");

// Flattens a decoded packet to strings, so a whole packet compares in one EXPECT_EQ and a failure
// prints every field.
QStringList texts(const PacketArray &a) {
    QStringList out;
    for (const PacketField &f : a) out.append(f.toString());
    return out;
}

// A plain frame followed by CR LF, the line end the server reads up to. Frames that the writer
// refuses to build are encrypted by hand in the tests instead.
QByteArray line(const PacketArray &fields) { return KDTPacket::PlainPackeFromArray(fields) + "\r\n"; }

// The fields of a reply line, or nullopt.
std::optional<PacketArray> readBack(const QByteArray &reply) {
    // The reply is passed as read, CR LF included; a reply that is empty or not a frame gives
    // nullopt, which the callers' ASSERT_TRUE catches.
    return KDTPacket::ArrayFromBase64AESdata(reply);
}

// Adds a listening server and the peer Bob to the messaging fixture; the local user `me` and the
// context `ctx` come from MessagingFixture.
class TCPserverTest : public MessagingFixture {
protected:
    // Port 0 lets the system choose a free port, which is then read back; setShared comes after
    // construction so that code looking up the shared server finds this one.
    void SetUp() override {
        MessagingFixture::SetUp();
        server = std::make_unique<TCPserver>(0, TCPserver::DefaultPort, false);
        TCPserver::setShared(server.get());
        ASSERT_TRUE(server->isListening());
        port = server->listeningPort();
        ASSERT_NE(port, 0);
        bob = peer(kBob, QStringLiteral("Bob"));
    }
    // The shared pointer is cleared before the server is destroyed so it never points at a freed
    // server; the gather limit and clock are restored because single tests change them.
    void TearDown() override {
        GroupCommit::setGatherLimit(GroupCommit::GatherLimit);
        TCPserver::setShared(nullptr);
        server.reset();
        Timer::setNowFunction({});
        MessagingFixture::TearDown();
    }
    // An eight-field "TSM" from Bob to the local user; `id` becomes the stored message id (4242 in
    // one test is looked up by that number) and the text goes through encodeTextField.
    PacketArray tsm(const QString &id, const QString &text = QStringLiteral("hi")) {
        return {"TSM", id, "pc-bob", kBob, "*", me->userId(), encodeTextFieldFor(text), "*"};
    }
    // Defined below as a thin wrapper over encodeTextField, so tsm can call it from inside the
    // fixture.
    static PacketField encodeTextFieldFor(const QString &text);

    // Owned by the fixture; one test releases it early to free the port.
    std::unique_ptr<TCPserver> server;
    std::uint16_t port = 0;
    // Set in SetUp by peer(); a test changes its address, status and version to steer the server.
    User *bob = nullptr;
};

PacketField TCPserverTest::encodeTextFieldFor(const QString &text) { return encodeTextField(text); }

// One request word and the first field expected in the reply.
struct RouteCase {
    const char *word;
    QString expectedReply; // empty: the connection closes without a frame
};

// Every pluggable word gets a handler that records the word and answers with "<word>-ANSWER".
// Built-in words such as "TSM" and "TRI" answer with "TMR" or "TSI" instead, and a word with an
// empty expectation must end with a close and no bytes.
TEST_F(TCPserverTest, TheDispatchTableAnswersEachWord) {
    // Later work plugs into these rows; the test's handlers answer with a marker word.
    QStringList reached;
    for (const QString &word : TCPserver::pluggableWords())
        server->setHandler(word, [&reached, word](const PacketArray &, const QString &) {
            reached.append(word);
            return PacketArray{word + QStringLiteral("-ANSWER"), "*", "pc", "A000000001", "*", "*", "*", "*"};
        });
    const QList<RouteCase> cases = {
        {"TSM", "TMR"},
        {"TMM", "TMR"},
        {"TSOM", "TMR"},
        {"TSFM", "TMR"},
        {"TSOMM", "TMR"},
        {"TSFMM", "TMR"},
        {"TRI", "TSI"},
        {"TSI", ""},
        {"TMR", ""},
        {"TRTCACTION", "TRTCACTION-ANSWER"},
        {"TRTCACTIONCALLCLOSED", "TRTCACTIONCALLCLOSED-ANSWER"},
        {"TRTCACTIONRECV", ""},
        {"CRJR", "CRJR-ANSWER"},
        {"CRGRR", ""},
        {"CRGRI", "CRGRI-ANSWER"},
        {"CRSM", "CRSM-ANSWER"},
        {"CRLR", "CRLR-ANSWER"},
        {"CRRR", ""},
        {"CRSMR", ""},
        {"CRLRR", ""},
        {"TRTCACTIONCALLCLOSEDRECV", ""},
        {"NOSUCHWORD", ""},
    };
    // Pre-incremented, so each request carries a new id from 1001 on; reusing an id would hit the
    // repeated-frame rule that closes the connection.
    int id = 1000;
    for (const RouteCase &c : cases) {
        SCOPED_TRACE(c.word);
        const PacketArray request = {c.word, QString::number(++id), "pc-bob", kBob,
                                     "*",    me->userId(),          "x",      "*"};
        const QByteArray reply = rawnet::exchange(port, line(request));
        // Words such as "TRTCACTIONRECV" and "CRGRR" reach their handlers, as the list below
        // shows, yet the test expects no frame back for them.
        if (c.expectedReply.isEmpty()) {
            EXPECT_TRUE(reply.isEmpty()) << reply.toStdString();
            continue;
        }
        ASSERT_TRUE(reply.endsWith("\r\n"));
        const std::optional<PacketArray> fields = readBack(reply);
        ASSERT_TRUE(fields);
        EXPECT_EQ(fields->at(0).toString(), c.expectedReply);
    }
    // The order of `reached` follows the order of `cases`, because each exchange finishes before
    // the next one starts.
    EXPECT_EQ(reached, (QStringList{"TRTCACTION", "TRTCACTIONCALLCLOSED", "TRTCACTIONRECV", "CRJR", "CRGRR",
                                    "CRGRI", "CRSM", "CRLR"}));
    // The server closes its side on its own schedule, so the count is polled until every accepted
    // connection is gone.
    EXPECT_TRUE(waitUntil([&] { return server->acceptedConnectionCount() == 0; }));
}

TEST_F(TCPserverTest, ReceiptAndInfoRepliesByteForByte) {
    // Cyrillic text and an emoji check that the text field survives encoding and storage
    // unchanged.
    const QByteArray tmr = rawnet::exchange(port, line(tsm("4242", QStringLiteral("Привет 😀"))));
    const std::optional<PacketArray> receipt = readBack(tmr);
    ASSERT_TRUE(receipt);
    // The receipt names the local side (pc-alice, A000000001) and the sender Bob; its other fields
    // are "*".
    EXPECT_EQ(texts(*receipt), (QStringList{"TMR", "*", "pc-alice", "A000000001", "*", kBob, "*", "*"}));
    Message *stored = Message::findByMessageId(ctx, 4242);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->message(), QStringLiteral("Привет 😀"));
    EXPECT_FALSE(stored->isInserted()); // saved before the reply

    // "TRI" for the local user from a known user: the "TSI" with the block.
    const PacketArray tri = {"TRI", "*", "pc-bob", kBob, "*", me->userId(), "*", "*"};
    const std::optional<PacketArray> tsi = readBack(rawnet::exchange(port, line(tri)));
    ASSERT_TRUE(tsi);
    // An invalid or null value becomes an empty string, so the expected block is built from the
    // same strings the local user holds.
    const auto values = [this](const QString &key) {
        const QVariant v = me->value(key);
        return v.isValid() && !v.isNull() ? v.toString() : QString();
    };
    // Passing Bob's UTF8compatible flag makes the comparison also cover the encoding the server
    // picks for him.
    const PacketArray expected = UserInfoPacket::MyUserInfoFor(values, kBob, bob->UTF8compatible());
    EXPECT_EQ(texts(*tsi), texts(expected));
    // For another user: closed. From an unknown user: the line end alone.
    const PacketArray triOther = {"TRI", "*", "pc-bob", kBob, "*", "A000000077", "*", "*"};
    // A "TRI" asking about a user other than the local one gets no bytes at all.
    EXPECT_EQ(rawnet::exchange(port, line(triOther)), QByteArray());
    const PacketArray triUnknown = {"TRI", "*", "pc-x", "A000000066", "*", me->userId(), "*", "*"};
    // A "TRI" from an id the context does not know gets a bare CR LF rather than a close.
    EXPECT_EQ(rawnet::exchange(port, line(triUnknown)), QByteArray("\r\n"));
}

TEST_F(TCPserverTest, BadInputClosesTheConnectionAndStoresNothing) {
    // Sent once first, so sending the same bytes again is the repeated-frame case.
    const QByteArray good = line(tsm("5151"));
    struct Case {
        const char *what;
        QByteArray bytes;
    };
    // A hand-over reads the author's name in field 7; "TSM" and "TMM" would take seven fields.
    const PacketArray seven = {"TSOM", kBob, "5252", kBob, "1700000000", me->userId(), "x"};
    // Seven fields cannot be framed by the writer: build the frame by hand.
    PacketArray raw = {"8", "1234567"};
    raw.append(seven);
    raw.append(PacketField(QByteArray(1, '\0')));
    const QByteArray shortFrame = KDTAES::encryptArrayForPacket(raw) + "\r\n";
    // The first send of `good` must be stored and answered before `before` is counted, so only the
    // bad cases are measured.
    ASSERT_TRUE(rawnet::exchange(port, good).endsWith("\r\n"));
    const int before = all<Message>().size();
    const QList<Case> cases = {
        {"garbage", QByteArray("this is no frame\x1f\x1f\r\n")},
        {"a repeated frame", good},
        {"a hand-over of seven fields", shortFrame},
        {"an empty line", QByteArray("\r\n")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        bool closed = false;
        // `closed` is set by exchange when the server ends the connection; each case expects no
        // reply bytes and a close.
        EXPECT_EQ(rawnet::exchange(port, c.bytes, &closed), QByteArray());
        EXPECT_TRUE(closed);
    }
    EXPECT_EQ(all<Message>().size(), before);
    // The hand-over's id 5252 must not be recorded, showing the seven-field "TSOM" was rejected,
    // not partly handled.
    EXPECT_FALSE(User::messageIdExists(ctx, 5252));
}

TEST_F(TCPserverTest, AMessageThatCannotBeStoredIsRefusedWithAReset) {
    // Pending changes are saved first, so the only save that meets the size limit is the one for
    // the new message.
    ASSERT_TRUE(saveContextIfChanged());
    {
        // The limit holds only while this block runs; leaving it gives the disk room again for the
        // second attempt.
        FileSizeLimit diskFull;
        ASSERT_TRUE(diskFull.active());
        // No receipt, and no orderly close either: that would tell the sender we are there and
        // took nothing, and it would neither keep nor hand over its message.
        const rawnet::ExchangeEnd end = rawnet::exchangeWithEnd(port, line(tsm("5353")));
        EXPECT_TRUE(end.reply.isEmpty()) << end.reply.toStdString();
        EXPECT_TRUE(end.reset);
    }
    EXPECT_FALSE(User::messageIdExists(ctx, 5353));
    // Asked again with room on the disk: stored, then answered.
    const std::optional<PacketArray> receipt = readBack(rawnet::exchange(port, line(tsm("5353"))));
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->at(0).toString(), QStringLiteral("TMR"));
    ASSERT_NE(Message::findByMessageId(ctx, 5353), nullptr);
    EXPECT_FALSE(Message::findByMessageId(ctx, 5353)->isInserted());
}

TEST_F(TCPserverTest, SevenFieldMessagesAreStoredAndAnswered) {
    for (const char *word : {"TSM", "TMM"}) {
        SCOPED_TRACE(word);
        // Separate ids keep the "TMM" case from counting as a repeat of the "TSM" one.
        const qint64 id = word == QLatin1String("TSM") ? 5454 : 5455;
        // Seven fields cannot be framed by the writer: build the frame by hand.
        PacketArray raw = {"8", QString::number(1234000 + id)}; // the fields and the NUL
        raw.append(PacketArray{word, QString::number(id), "pc-bob", kBob, "*", me->userId(), "seven"});
        raw.append(PacketField(QByteArray(1, '\0')));
        const std::optional<PacketArray> receipt =
            readBack(rawnet::exchange(port, KDTAES::encryptArrayForPacket(raw) + "\r\n"));
        ASSERT_TRUE(receipt);
        EXPECT_EQ(texts(*receipt), (QStringList{"TMR", "*", "pc-alice", "A000000001", "*", kBob, "*", "*"}));
        Message *m = Message::findByMessageId(ctx, id);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->message(), QStringLiteral("seven"));
    }
}

// Lines received over the network leave memory once stored, confirmed and shown, as those
// received any other way, and are read back whole.
TEST_F(TCPserverTest, ReceivedLinesLeaveMemoryOnceAnswered) {
    // With this set, the context drops objects nobody holds, which is what lets the count fall
    // back to `before`.
    ctx->setReleasesUnheldObjects(true);
    ASSERT_TRUE(saveContextIfChanged());
    // Pending events are run before counting, so work left from the save does not count as the
    // test's own objects.
    QCoreApplication::processEvents();
    const qsizetype before = ctx->objectsInMemory();
    for (int i = 0; i < 3; ++i) {
        const std::optional<PacketArray> receipt =
            readBack(rawnet::exchange(port, line(tsm(QString::number(5500 + i), QStringLiteral("kept")))));
        ASSERT_TRUE(receipt);
        EXPECT_EQ(receipt->at(0).toString(), QStringLiteral("TMR"));
    }
    // Released objects leave after later events, so the count is polled; on failure the message
    // gives the surplus.
    EXPECT_TRUE(waitUntil([&] { return ctx->objectsInMemory() == before; }))
        << ctx->objectsInMemory() - before << " objects stayed";
    for (int i = 0; i < 3; ++i) {
        const Message *m = Message::findByMessageId(ctx, 5500 + i);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->message(), QStringLiteral("kept"));
    }
}

TEST_F(TCPserverTest, ALineWithoutLineEndIsBounded) {
    // More than the bound, without CR LF: the server closes instead of buffering it all.
    QByteArray big(int(TCPserver::MaxLineLength) + 1024 * 1024, 'A');
    // Sending runs on another thread because sendAll can stall once the server stops reading,
    // while waitUntil keeps this thread waiting for up to 20 s.
    auto future = std::async(std::launch::async, [this, &big] {
        const int fd = rawnet::connectLoopback(port);
        const bool sent = rawnet::sendAll(fd, big);
        const QByteArray rest = rawnet::readUntilClosed(fd, 3000);
        ::close(fd);
        // Passes if the send failed because the server closed mid-stream, or if nothing came back
        // before the close.
        return !sent || rest.isEmpty();
    });
    ASSERT_TRUE(waitUntil(
        [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 20000));
    EXPECT_TRUE(future.get());
    EXPECT_TRUE(waitUntil([&] { return server->acceptedConnectionCount() == 0; }));
    // An unterminated line must store nothing.
    EXPECT_TRUE(all<Message>().isEmpty());
}

TEST_F(TCPserverTest, AtTheCapConnectionsWaitInsteadOfBeingClosed) {
    const int extra = 8;
    std::vector<int> fds;
    // From many hosts, each within what one host may hold.
    for (int i = 0; i < TCPserver::MaxAcceptedConnections + extra; ++i) {
        const QByteArray source = "127.0.1." + QByteArray::number(1 + i / 4);
        fds.push_back(rawnet::connectLoopbackFrom(port, source.constData()));
    }
    // A -1 would mean a connect failed, which would spoil the count of waiting connections.
    ASSERT_EQ(std::count(fds.begin(), fds.end(), -1), 0);
    EXPECT_TRUE(
        waitUntil([&] { return server->acceptedConnectionCount() == TCPserver::MaxAcceptedConnections; }));
    // A short pause shows that the count stays at the cap instead of only passing through it.
    spinFor(200);
    EXPECT_EQ(server->acceptedConnectionCount(), TCPserver::MaxAcceptedConnections);
    // Nobody was closed: the extra ones wait in the backlog.
    int closedByServer = 0;
    for (int fd : fds) {
        // Zero-timeout poll: a readable socket whose recv gives 0 or an error has been closed or
        // reset by the server.
        pollfd p{fd, POLLIN, 0};
        char c;
        if (::poll(&p, 1, 0) > 0 && ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0) ++closedByServer;
    }
    EXPECT_EQ(closedByServer, 0);
    // The waiting ones send their messages; as held ones go, they are taken in and answered.
    const std::vector<int> waiting(fds.end() - extra, fds.end());
    // Their lines are sent before they are accepted; the bytes wait in the socket until the server
    // takes them in.
    for (int i = 0; i < extra; ++i) rawnet::sendAll(waiting[i], line(tsm(QString::number(5600 + i))));
    // Closing the first `extra` accepted connections frees exactly as many slots as there are
    // waiting ones.
    for (int i = 0; i < extra; ++i) ::close(fds[i]);
    // Each waiting reply is read on another thread, up to 8 s per socket, while this thread waits
    // at most 15 s overall.
    auto answers = std::async(std::launch::async, [&waiting] {
        QList<QByteArray> out;
        for (int fd : waiting) out.append(rawnet::readUntilClosed(fd, 8000));
        return out;
    });
    ASSERT_TRUE(waitUntil(
        [&] { return answers.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 15000));
    const QList<QByteArray> replies = answers.get();
    for (int i = 0; i < extra; ++i) {
        SCOPED_TRACE(i);
        const std::optional<PacketArray> receipt = readBack(replies.at(i));
        ASSERT_TRUE(receipt);
        EXPECT_EQ(receipt->at(0).toString(), QStringLiteral("TMR"));
        EXPECT_NE(Message::findByMessageId(ctx, 5600 + i), nullptr);
    }
    for (int fd : fds) ::close(fd);
    EXPECT_TRUE(waitUntil([&] { return server->acceptedConnectionCount() == 0; }));
}

// Senders that came together share one sync: a save falling due waits for the lines of the
// connections already accepted, no longer once such a connection ends without one, and never
// beyond its limit (a peer that connects and sends nothing holds nobody's receipt for long).
TEST_F(TCPserverTest, ASaveWaitsForTheLinesOfAcceptedConnections) {
    // True once a reply or a close has arrived, checked without blocking.
    const auto answered = [](int fd) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    };
    const auto expectReceipt = [](int fd) {
        const std::optional<PacketArray> receipt = readBack(rawnet::readUntilClosed(fd));
        ASSERT_TRUE(receipt);
        EXPECT_EQ(receipt->at(0).toString(), QStringLiteral("TMR"));
        ::close(fd);
    };
    // A 10 s limit is far beyond the test's waits, so in this part only the accepted connections
    // decide when the save runs.
    GroupCommit::setGatherLimit(10.0);
    int fds[3];
    for (int &fd : fds) fd = rawnet::connectLoopback(port);
    // All three must be accepted before any line is sent, so the save has three connections to
    // wait for.
    ASSERT_TRUE(waitUntil([&] { return server->acceptedConnectionCount() == 3; }));
    const long saves = GroupCommit::savesMade();
    rawnet::sendAll(fds[0], line(tsm("7101")));
    // With two connections still silent, the save waits: no new save and no receipt after 200 ms.
    spinFor(200);
    EXPECT_FALSE(answered(fds[0]));
    EXPECT_EQ(GroupCommit::savesMade(), saves);
    // The second line arrives and the third connection closes without one, so no connection is
    // left to wait for.
    rawnet::sendAll(fds[1], line(tsm("7102")));
    ::close(fds[2]);
    ASSERT_TRUE(waitUntil([&] { return answered(fds[0]) && answered(fds[1]); }));
    // One save covers both messages.
    EXPECT_EQ(GroupCommit::savesMade(), saves + 1);
    expectReceipt(fds[0]);
    expectReceipt(fds[1]);
    EXPECT_NE(Message::findByMessageId(ctx, 7102), nullptr);
    ASSERT_TRUE(waitUntil([&] { return server->acceptedConnectionCount() == 0; }));

    // With a 0.2 s limit, a connection that never sends can hold the save back for at most that
    // long.
    GroupCommit::setGatherLimit(0.2);
    const int idle = rawnet::connectLoopback(port);
    const int sender = rawnet::connectLoopback(port);
    ASSERT_TRUE(waitUntil([&] { return server->acceptedConnectionCount() == 2; }));
    rawnet::sendAll(sender, line(tsm("7103")));
    ASSERT_TRUE(waitUntil([&] { return answered(sender); }));
    expectReceipt(sender);
    // The idle connection gets nothing; only the sender's line was answered.
    EXPECT_FALSE(answered(idle));
    ::close(idle);
    EXPECT_TRUE(waitUntil([&] { return server->acceptedConnectionCount() == 0; }));
}

// A message that comes again is confirmed and kept once: after the save that kept it, and in the
// save it shares with its first copy.
TEST_F(TCPserverTest, AMessageThatComesAgainIsConfirmedAndKeptOnce) {
    // Counts stored messages with that id straight from the context, so duplicates would show up.
    const auto kept = [&](qint64 id) {
        return ctx->fetch<Message>([id](const Message *m) { return m->messageId() == id; }).size();
    };
    const auto expectReceipt = [](const QByteArray &reply) {
        const std::optional<PacketArray> receipt = readBack(reply);
        ASSERT_TRUE(receipt);
        EXPECT_EQ(receipt->at(0).toString(), QStringLiteral("TMR"));
    };
    // Sent twice on separate connections: both get a receipt, the second after the save that kept
    // the first, and only one copy is stored.
    for (int i = 0; i < 2; ++i) expectReceipt(rawnet::exchange(port, line(tsm("7201"))));
    EXPECT_EQ(kept(7201), 1);

    // Both copies now arrive within one gather, so they share one save and the second must be
    // noticed before that save runs.
    GroupCommit::setGatherLimit(10.0);
    int fds[2];
    for (int &fd : fds) fd = rawnet::connectLoopback(port);
    ASSERT_TRUE(waitUntil([&] { return server->acceptedConnectionCount() == 2; }));
    const long saves = GroupCommit::savesMade();
    for (int fd : fds) rawnet::sendAll(fd, line(tsm("7202")));
    // Both connections are closed by the server once answered, and their receipts are read after
    // that.
    ASSERT_TRUE(waitUntil([&] { return server->acceptedConnectionCount() == 0; }));
    for (int fd : fds) {
        expectReceipt(rawnet::readUntilClosed(fd));
        ::close(fd);
    }
    EXPECT_EQ(GroupCommit::savesMade(), saves + 1);
    EXPECT_EQ(kept(7202), 1);
}

struct DeliveryCase {
    const char *what;
    // An empty value makes the peer answer nothing.
    QString replySender; // field 3 of the "TMR"; empty: no reply
    bool delivered;
    bool reset = false; // the peer resets the connection instead of closing it
};

// Only a receipt whose sender field is Bob's id or "*" counts as a delivery; a receipt from
// another user, or a reset with no reply, marks Bob offline and hands the message over.
TEST_F(TCPserverTest, OnlyTheRecipientsReceiptConfirmsADelivery) {
    const QList<DeliveryCase> cases = {
        {"the recipient", kBob, true},
        {"a lenient peer", "*", true},
        {"another user at that address", "A000000055", false},
        {"a peer that could not store it", "", false, true},
    };
    for (const DeliveryCase &c : cases) {
        SCOPED_TRACE(c.what);
        rawnet::OneShotPeer peerSide({}, 1, c.reset);
        // Called with the received request; its result is what the peer sends back.
        peerSide.replyFor = [&c](const QByteArray &) {
            if (c.replySender.isEmpty()) return QByteArray();
            return line({"TMR", "*", "pc-bob", c.replySender, "*", "A000000001", "*", "*"});
        };
        // Outgoing connections now go to the test peer instead of the default port.
        server->setConnectPort(peerSide.port());
        // Reset each round, so the later check for "10" sees the change made by this case.
        bob->setStatus(QStringLiteral("0"));
        handOvers.clear();
        int delivered = 0, failed = 0;
        auto c1 = QObject::connect(server.get(), &TCPserver::delivered, [&] { ++delivered; });
        auto c2 = QObject::connect(server.get(), &TCPserver::deliveryFailed, [&] { ++failed; });
        Message *m = bob->SendMessage(QStringLiteral("Привет 👋"));
        ASSERT_TRUE(
            waitUntil([&] { return delivered + failed == 1 && server->outgoingConnectionCount() == 0; }));
        // Disconnected here because the lambdas capture locals of this loop pass.
        QObject::disconnect(c1);
        QObject::disconnect(c2);
        // What went out, field by field.
        const std::optional<PacketArray> sent = readBack(peerSide.request());
        ASSERT_TRUE(sent);
        // The decoded request shows the text field as plain text, next to the message id the
        // sender chose.
        EXPECT_EQ(texts(*sent), (QStringList{"TSM", QString::number(m->messageId()), "pc-alice", "A000000001",
                                             "*", kBob, "Привет 👋", "*"}));
        EXPECT_EQ(delivered, c.delivered ? 1 : 0);
        EXPECT_EQ(bob->userOffline(), !c.delivered);
        // Confirmed: the author's copy that waited for the receipt is gone.
        if (c.delivered) {
            EXPECT_TRUE(MessageForForwarding::findByMessageId(ctx, m->messageId()).isEmpty());
        }
        EXPECT_EQ(handOvers.size(), c.delivered ? 1u : 2u); // the send's own check, then the failure's
        if (!c.delivered) {
            EXPECT_EQ(bob->status(), QStringLiteral("10"));
            EXPECT_EQ(handOvers.back().second, m);
        }
    }
}

TEST_F(TCPserverTest, FailedConnectionsMarkTheRecipientOffline) {
    struct Case {
        const char *what;
        QString ip;
        std::uint16_t port;
    };
    // A port nobody listens on (taken and released), and no address at all.
    std::uint16_t closedPort = 0;
    {
        rawnet::OneShotPeer gone;
        closedPort = gone.port();
    }
    const QList<Case> cases = {
        {"refused", "127.0.0.1", closedPort},
        {"no address", "", closedPort},
        {"not an address", "no such host name.invalid", closedPort},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        bob->setIp(c.ip);
        bob->setStatus(QStringLiteral("0"));
        server->setConnectPort(c.port);
        handOvers.clear();
        Message *m = bob->SendMessage(QStringLiteral("lost?"));
        // Each way of failing must mark Bob offline and end the outgoing connection.
        ASSERT_TRUE(waitUntil([&] { return bob->userOffline() && server->outgoingConnectionCount() == 0; }));
        EXPECT_EQ(bob->status(), QStringLiteral("10"));
        // One hand-over from the send's own check and one from the failure, as in the delivery
        // test.
        ASSERT_EQ(handOvers.size(), 2u);
        EXPECT_EQ(handOvers.back().second, m);
        EXPECT_NE(Message::findByMessageId(ctx, m->messageId()), nullptr); // the history keeps it
    }
}

TEST_F(TCPserverTest, AMassMessageKeepsACopyForAnOnlineRecipientWhoseHandOverFailedAtOnce) {
    // Carol is offline; Bob looks online but has no address, so the hand-over of Carol's copy
    // to him fails within the call, before his own packet goes out.
    User::setOfflineHandOverHandler({}); // the real hand-over
    User *carol = peer(QStringLiteral("A000000003"), QStringLiteral("Carol"), QStringLiteral("127.0.0.3"), false);
    bob->setIp(QString());
    // One message to both; Bob's empty address makes his hand-over fail within the call.
    Message *m = bob->SendMessage(QStringLiteral("for you both"), QList<User *>{bob, carol});
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(waitUntil([&] { return server->outgoingConnectionCount() == 0; }));
    EXPECT_TRUE(bob->userOffline());
    // A copy waits for each of them, saved.
    QStringList heldFor;
    // Deleted copies are skipped; each live copy must be saved (no pending changes), and across
    // them Bob and Carol appear once each.
    for (MessageForForwarding *held : all<MessageForForwarding>()) {
        if (held->isDeleted()) continue;
        EXPECT_FALSE(held->hasChanges());
        for (const User *u : held->recipients()) heldFor.append(u->name());
    }
    heldFor.sort();
    EXPECT_EQ(heldFor, (QStringList{QStringLiteral("Bob"), QStringLiteral("Carol")}));
}

TEST_F(TCPserverTest, AnArrayWithoutFrameStillSendsTheLineEnd) {
    rawnet::OneShotPeer peerSide;
    server->setConnectPort(peerSide.port());
    PacketArray noFrame = User::infoRequestPacket(bob);
    // Field 5 is the recipient field of the packet.
    noFrame[5] = QString(); // an empty field: no frame can be made
    // No held copy is passed, so no forwarding record depends on this send.
    server->SendTCPpacket(KDTPacket::PlainPackeFromArray(noFrame), bob, nullptr);
    ASSERT_TRUE(waitUntil([&] { return peerSide.done() && server->outgoingConnectionCount() == 0; }));
    EXPECT_EQ(peerSide.request(), QByteArray("\r\n"));
    // A close without a reply says nothing about reachability, so Bob stays online.
    EXPECT_FALSE(bob->userOffline()); // the peer closed: nothing is known about it
}

TEST_F(TCPserverTest, APeerThatClosesWithoutReplyIsNotMarkedAndGetsTheMessageLater) {
    std::vector<std::pair<QStringList, User *>> runSent;
    // Frames the forwarding run would send are recorded with their recipient instead of going out.
    MessageForForwarding::setPacketSender([&](const QByteArray &frame, User *to, ManagedObject *) {
        QStringList fields;
        if (const auto a = KDTPacket::ArrayFromBase64AESdata(frame)) fields = texts(*a);
        runSent.push_back({fields, to});
    });
    // The scheduled block runs at once, so each sendOnTimer call finishes its run before
    // returning.
    MessageForForwarding::setScheduler([](int, std::function<void()> block) { block(); });
    rawnet::OneShotPeer peerSide; // reads the line, answers nothing
    server->setConnectPort(peerSide.port());
    Message *m = bob->SendMessage(QStringLiteral("x"));
    // While its own delivery is under way, a run leaves the message to it.
    MessageForForwarding::sendOnTimer();
    EXPECT_TRUE(runSent.empty());
    ASSERT_TRUE(waitUntil([&] { return peerSide.done() && server->outgoingConnectionCount() == 0; }));
    EXPECT_FALSE(bob->userOffline());
    // No receipt: the author's copy still waits for Bob, and the next run delivers it.
    MessageForForwarding::sendOnTimer();
    ASSERT_EQ(runSent.size(), 1u);
    EXPECT_EQ(runSent[0].second, bob);
    // The later run uses "TSFM" with the original message id, so the peer can match it to the
    // message it never confirmed.
    EXPECT_EQ(runSent[0].first.value(0), QStringLiteral("TSFM"));
    EXPECT_EQ(runSent[0].first.value(1), QString::number(m->messageId()));
    // The real sender, scheduler and pending-delivery state are put back for the tests after this
    // one.
    MessageForForwarding::setPacketSender({});
    MessageForForwarding::setScheduler({});
    MessageForForwarding::resetPendingDeliveries();
}

// Closed and no-error codes of the socket domain, and an empty error, leave the user online. The
// two POSIX codes shown, the connect and read timeouts, a read over the limit and a lookup error
// mark the user offline.
TEST_F(TCPserverTest, DisconnectErrorsAreClassifiedByDomainAndCode) {
    struct Case {
        SocketError error;
        bool offline;
    };
    const QList<Case> cases = {
        {SocketError(), false},
        {SocketError(kTcpSocketErrorDomain, TcpSocketClosedError, "closed"), false},
        {SocketError(kTcpSocketErrorDomain, TcpSocketNoError, "none"), false},
        {SocketError(kTcpSocketPosixErrorDomain, 7, "Argument list too long"), true},
        {SocketError(kTcpSocketPosixErrorDomain, 111, "Connection refused"), true},
        {SocketError(kTcpSocketErrorDomain, TcpSocketConnectTimeoutError, "timeout"), true},
        {SocketError(kTcpSocketErrorDomain, TcpSocketReadTimeoutError, "timeout"), true},
        {SocketError(kTcpSocketErrorDomain, TcpSocketReadMaxedOutError, "too long"), true},
        {SocketError(kTcpSocketGaiErrorDomain, 7, "lookup"), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE((c.error.domain() + QLatin1Char(' ') + QString::number(c.error.code())).toStdString());
        EXPECT_EQ(TCPserver::isOfflineError(c.error), c.offline);
    }
}

TEST_F(TCPserverTest, AHeldCopyLosesTheRecipientThatConfirmed) {
    User *carol = peer(QStringLiteral("A000000003"), QStringLiteral("Carol"));
    // A held copy with id 77 for two recipients, saved so that its deletion later is a real
    // change.
    auto *held = ctx->insert<MessageForForwarding>();
    held->setMessageId(77);
    held->addRecipientsObject(bob);
    held->addRecipientsObject(carol);
    saveContextIfChanged();
    for (User *recipient : {bob, carol}) {
        // Each peer answers with a receipt naming the recipient it stands for.
        rawnet::OneShotPeer peerSide(
            line({"TMR", "*", "pc", recipient->userId(), "*", "A000000001", "*", "*"}));
        server->setConnectPort(peerSide.port());
        // chopped(2) drops the CR LF, since SendTCPpacket takes the frame without a line end.
        server->SendTCPpacket(line(tsm("78")).chopped(2), recipient, held);
        ASSERT_TRUE(waitUntil([&] { return peerSide.done() && server->outgoingConnectionCount() == 0; }));
    }
    // After both recipients have confirmed, none is left, so the copy is deleted and cannot be
    // found by id.
    EXPECT_TRUE(held->isDeleted());
    EXPECT_TRUE(MessageForForwarding::findByMessageId(ctx, 77).isEmpty());
}

TEST_F(TCPserverTest, AnEmptyAnswerToAnInformationRequestIsAskedAgainAFewTimes) {
    // 0.02 s between the first tries keeps the retries within the test's waits.
    server->setInfoRetryDelay(0.02);
    // Bob's information block, addressed to the local user, as a peer would send it.
    const auto bobsBlock = [this] {
        const auto values = [](const QString &key) -> QString {
            if (key == QLatin1String("status")) return QStringLiteral("0");
            if (key == QLatin1String("userId")) return QStringLiteral("A000000002");
            if (key == QLatin1String("pc")) return QStringLiteral("pc-bob");
            if (key == QLatin1String("version")) return QStringLiteral("10.7");
            return QString();
        };
        return line(UserInfoPacket::MyUserInfoFor(values, me->userId(), true));
    };
    struct Case {
        const char *what;
        int emptyAnswers; // before the block; -1: the peer closes without a word
        int requests;     // that reach the peer in all
        bool learned;
    };
    const QList<Case> cases = {
        {"known at the third request", 2, 3, true},
        {"never known: asked a bounded number of times", 99, 1 + TCPserver::InfoRequestRetries, false},
        {"a peer that closes is not asked again", -1, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared, so a learned version of "10.7" can only come from this case's block.
        bob->setVersion(QString());
        std::atomic<int> seen{0};
        rawnet::OneShotPeer peerSide({}, 1 + TCPserver::InfoRequestRetries + 1);
        // `seen` counts every request. With emptyAnswers = 2, requests 1 and 2 get a bare CR LF
        // and request 3 gets the block, giving 3 requests and a learned version.
        peerSide.replyFor = [&](const QByteArray &) {
            const int n = ++seen;
            if (c.emptyAnswers < 0) return QByteArray();
            return n <= c.emptyAnswers ? QByteArray("\r\n") : bobsBlock();
        };
        server->setConnectPort(peerSide.port());
        bob->RequestUserInfo();
        // Every request that is due (after 0.02 + 0.04 + 0.08 s at the most), then a while more
        // in which no further one may come.
        waitUntil([&] { return seen.load() >= c.requests; }, 10000);
        // The extra 600 ms would let a retry that should not happen arrive and raise `seen`.
        spinFor(600);
        EXPECT_EQ(seen.load(), c.requests);
        EXPECT_EQ(bob->version() == QLatin1String("10.7"), c.learned);
        // Empty answers and a silent close leave Bob online.
        EXPECT_FALSE(bob->userOffline());
    }
}

TEST_F(TCPserverTest, InformationAppliesTheStatusFirst) {
    // Setting a status clears the idle time ("1") or the status text ("0"); the block's own
    // values of those keys must win whatever order the keys come in.
    struct Case {
        const char *status;
        const char *idle;
        const char *text;
    };
    for (const Case &c :
         {Case{"1", "1234", "in a meeting"}, Case{"0", "", "at lunch"}, Case{"2", "60000", "away"}}) {
        SCOPED_TRACE(c.status);
        // Set to "10" before each case, so each case's status is a real change.
        bob->setStatus(QStringLiteral("10"));
        const auto values = [&c](const QString &key) -> QString {
            if (key == QLatin1String("status")) return QString::fromUtf8(c.status);
            if (key == QLatin1String("idleTime")) return QString::fromUtf8(c.idle);
            if (key == QLatin1String("statusString")) return QString::fromUtf8(c.text);
            if (key == QLatin1String("version")) return QStringLiteral("10.4");
            if (key == QLatin1String("userId")) return QStringLiteral("A000000002");
            if (key == QLatin1String("pc")) return QStringLiteral("pc-bob2");
            return QString();
        };
        // Called first, so the expected -1 afterwards shows that receiving the block cleared the
        // cached answer.
        bob->canCall();
        // The block is applied directly, without a socket.
        server->userInfoReceived(UserInfoPacket::MyUserInfoFor(values, QStringLiteral("A000000001"), true));
        EXPECT_EQ(bob->status(), QString::fromUtf8(c.status));
        EXPECT_EQ(bob->idleTime(), QString::fromUtf8(c.idle));
        EXPECT_EQ(bob->statusString(), QString::fromUtf8(c.text));
        EXPECT_EQ(bob->version(), QStringLiteral("10.4"));
        EXPECT_EQ(bob->pc(), QStringLiteral("pc-bob2"));
        EXPECT_EQ(bob->canCallCache(), -1);
    }
}

TEST_F(TCPserverTest, ASecondStartIsQuiet) {
    int starts = 0;
    // Counts adapter-change calls, which a real restart makes.
    server->setFileServerAdapterChanged([&] { ++starts; });
    // Both calls report success on a server that is already listening, with no restart and no
    // retry timer.
    EXPECT_TRUE(server->turnONserver());
    EXPECT_TRUE(server->turnONserver());
    EXPECT_EQ(starts, 0);
    EXPECT_EQ(server->networkChangeTimer(), nullptr); // no retry armed
    EXPECT_EQ(server->listeningPort(), port);
    EXPECT_TRUE(rawnet::exchange(port, line(tsm("6161"))).endsWith("\r\n"));
}

TEST_F(TCPserverTest, AFailedListenIsRetriedFiveSecondsLater) {
    // A fixed clock lets fire dates be compared exactly.
    QDateTime now = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, QTimeZone::utc());
    Timer::setNowFunction([&] { return now; });
    // The port is taken by the fixture's server.
    TCPserver second(port, TCPserver::DefaultPort, false);
    EXPECT_FALSE(second.isListening());
    ASSERT_NE(second.networkChangeTimer(), nullptr);
    EXPECT_EQ(second.networkChangeTimer()->fireDate(), now.addSecs(5));
    // Firing while the port is still taken arms the timer again instead of giving up.
    second.networkChangeTimer()->fire(); // still taken: armed again
    EXPECT_FALSE(second.isListening());
    ASSERT_NE(second.networkChangeTimer(), nullptr);
    EXPECT_TRUE(second.networkChangeTimer()->isValid());
    // The shared pointer is cleared before the fixture's server is destroyed, which frees the port
    // for the next try.
    TCPserver::setShared(nullptr);
    server.reset();
    second.networkChangeTimer()->fire();
    EXPECT_TRUE(second.isListening());
    EXPECT_EQ(second.listeningPort(), port);
}

TEST_F(TCPserverTest, ABurstOfNetworkChangesRestartsOnceFiveSecondsAfterTheLast) {
    QDateTime now = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, QTimeZone::utc());
    Timer::setNowFunction([&] { return now; });
    int starts = 0;
    server->setFileServerAdapterChanged([&] { ++starts; });
    Timer *first = nullptr;
    for (int i = 0; i < 10; ++i) {
        // Each call within 300 ms of the last reuses the same timer and moves its date on. Ten
        // calls at t, t + 0.3 s, ..., t + 2.7 s give a fire date of t + 7.7 s.
        server->run5secondTimer();
        if (!first) first = server->networkChangeTimer();
        EXPECT_EQ(server->networkChangeTimer(), first);
        now = now.addMSecs(300);
    }
    // `now` moved once more after the last call, so 300 ms is taken back.
    const QDateTime last = now.addMSecs(-300);
    EXPECT_EQ(first->fireDate(), last.addSecs(5));
    EXPECT_EQ(starts, 0);
    first->fire();
    EXPECT_EQ(starts, 1);
    // Once fired, the timer is spent, and the next change must arm a new one.
    EXPECT_FALSE(first->isValid());
    EXPECT_TRUE(server->isListening());
    // The next change arms a fresh timer.
    server->run5secondTimer();
    EXPECT_NE(server->networkChangeTimer(), nullptr);
    EXPECT_TRUE(server->networkChangeTimer()->isValid());
}

TEST_F(TCPserverTest, SleepStopsListeningAndAStaleRestartIsIgnored) {
    QDateTime now = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, QTimeZone::utc());
    Timer::setNowFunction([&] { return now; });
    int starts = 0;
    server->setFileServerAdapterChanged([&] { ++starts; });
    // Going to sleep stops listening and arms a restart 120 s ahead.
    server->onSystemPowerChange(true);
    EXPECT_FALSE(server->isListening());
    Timer *restart = server->postSleepRestartTimer();
    ASSERT_NE(restart, nullptr);
    EXPECT_EQ(restart->fireDate(), now.addSecs(120));
    // Woken long after the timer's date: only the wake notice restarts.
    now = now.addSecs(200);
    restart->fire();
    EXPECT_FALSE(server->isListening());
    // The wake notice restarts listening, and the adapter callback runs once.
    server->onSystemPowerChange(false);
    EXPECT_TRUE(server->isListening());
    EXPECT_EQ(starts, 1);
    // A timer that fires on time restarts by itself.
    server->onSystemPowerChange(true);
    // Here the timer fires exactly on its date, so it restarts the server itself.
    now = now.addSecs(120);
    server->postSleepRestartTimer()->fire();
    EXPECT_TRUE(server->isListening());
}

} // namespace

// UdpSocket against raw POSIX peers on 127.0.0.1.
#include "transport/UdpSocket.h"

#include "platform/dispatch/IoRuntime.h"
#include "support/EventLoopWait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QMap>
#include <QStringList>
#include <mutex>

#include <array>
#include <atomic>
#include <functional>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace {

// One delegate callback as recorded; fields that a kind does not use keep their defaults, so
// kinds() shows ":0" for events other than sent and not-sent.
struct Event {
    QString kind; // "sent", "notsent", "recv", "close", "connect", "noconnect"
    long tag = 0;
    QByteArray data;
    QByteArray address;
    SocketError error;
    // Whatever the receive filter stored for this datagram; null when no filter ran.
    std::shared_ptr<void> context;
};

// Records every UdpSocket callback in the order it is delivered; the tests match those events by
// kind, tag and order.
class Recorder : public UdpSocketDelegate {
public:
    std::vector<Event> events;

    void udpSocketDidSendDataWithTag(const std::shared_ptr<UdpSocket> &, long tag) override {
        events.push_back({"sent", tag, {}, {}, {}, {}});
    }
    void udpSocketDidNotSendDataWithTag(const std::shared_ptr<UdpSocket> &, long tag,
                                        const SocketError &err) override {
        events.push_back({"notsent", tag, {}, {}, err, {}});
    }
    void udpSocketDidReceiveData(const std::shared_ptr<UdpSocket> &, QByteArray data, QByteArray from,
                                 std::shared_ptr<void> context) override {
        events.push_back({"recv", 0, data, from, {}, context});
    }
    void udpSocketDidClose(const std::shared_ptr<UdpSocket> &, const SocketError &err) override {
        events.push_back({"close", 0, {}, {}, err, {}});
    }
    void udpSocketDidConnectToAddress(const std::shared_ptr<UdpSocket> &, QByteArray address) override {
        events.push_back({"connect", 0, {}, address, {}, {}});
    }
    void udpSocketDidNotConnect(const std::shared_ptr<UdpSocket> &, const SocketError &err) override {
        events.push_back({"noconnect", 0, {}, {}, err, {}});
    }

    int count(const QString &kind) const {
        return int(
            std::count_if(events.begin(), events.end(), [&](const Event &e) { return e.kind == kind; }));
    }
    std::vector<Event> of(const QString &kind) const {
        std::vector<Event> out;
        for (const auto &e : events)
            if (e.kind == kind) out.push_back(e);
        return out;
    }
    // "kind:tag" of every event in order, space-separated.
    std::string kinds() const {
        // Built so a failed expectation can show the whole event sequence, for example "sent:1
        // notsent:2 recv:0".
        QStringList out;
        for (const auto &e : events) out << e.kind + ":" + QString::number(e.tag);
        return out.join(' ').toStdString();
    }
};

QByteArray loopback(uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return QByteArray(reinterpret_cast<const char *>(&sa), sizeof sa);
}

// A plain blocking datagram socket on 127.0.0.1 with an ephemeral port.
class RawPeer {
public:
    // Binding to port 0 makes the system choose a free port, which getsockname then reports; the 4
    // MiB receive buffer lets a burst sent to this peer wait in the kernel.
    RawPeer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        const QByteArray a = loopback(0);
        ::bind(fd_, reinterpret_cast<const sockaddr *>(a.constData()), socklen_t(a.size()));
        int big = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len);
        port_ = ntohs(sa.sin_port);
    }
    ~RawPeer() { ::close(fd_); }
    uint16_t port() const { return port_; }
    int fd() const { return fd_; }

    // Returns the byte count sendto reports, or -1; tests use 0 for an empty datagram and -1 for
    // one the system refuses.
    ssize_t sendTo(uint16_t port, const QByteArray &data) const {
        const QByteArray a = loopback(port);
        return ::sendto(fd_, data.constData(), size_t(data.size()), 0,
                        reinterpret_cast<const sockaddr *>(a.constData()), socklen_t(a.size()));
    }
    // The next datagram within the bound, or nullopt.
    std::optional<QByteArray> receive(int timeoutMs = 3000) const {
        // Waits up to timeoutMs for a datagram; a timeout or a poll error gives nullopt.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
        // 70000 bytes is more than the largest IPv4 UDP payload of 65507, so no datagram is cut
        // short.
        QByteArray buffer(70000, Qt::Uninitialized);
        const ssize_t n = ::recv(fd_, buffer.data(), size_t(buffer.size()), 0);
        if (n < 0) return std::nullopt;
        buffer.resize(int(n));
        return buffer;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

class UdpSocketTest : public ::testing::Test {
protected:
    // Clears any lookup function a test installed, so later tests do not inherit it.
    void TearDown() override { UdpSocket::setLookupFunction({}); }

    // Every socket made here reports to the fixture's recorder on the main queue.
    std::shared_ptr<UdpSocket> makeSocket() { return UdpSocket::create(recorder, dispatch::Queue::main()); }

    // Every name looked up is found at 127.0.0.1.
    static void lookUpEveryNameAsLoopback() {
        // Every name resolves to one loopback address at the requested port, with no error.
        UdpSocket::setLookupFunction([](const QString &, uint16_t port) {
            std::pair<QList<QByteArray>, SocketError> result;
            result.first = {loopback(port)};
            return result;
        });
    }

    // A socket bound to 127.0.0.1 on an ephemeral port, receiving continuously.
    std::shared_ptr<UdpSocket> makeReceiver() {
        // With IPv6 disabled only an IPv4 socket is opened, so localPort() is that socket's port;
        // the checks use EXPECT because the function returns a value.
        auto sock = makeSocket();
        sock->setIPv6Enabled(false);
        SocketError err;
        EXPECT_TRUE(sock->bindToPort(0, QStringLiteral("127.0.0.1"), &err))
            << err.localizedDescription().toStdString();
        EXPECT_TRUE(sock->beginReceiving(&err)) << err.localizedDescription().toStdString();
        EXPECT_NE(sock->localPort(), 0);
        return sock;
    }

    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

TEST_F(UdpSocketTest, AddressHelpersReadBothFamiliesAndRejectShortData) {
    // A complete sockaddr_in6 for ::1 port 19771, the IPv6 counterpart of loopback(19771).
    sockaddr_in6 sa6{};
    sa6.sin6_family = AF_INET6;
    sa6.sin6_port = htons(19771);
    sa6.sin6_addr = in6addr_loopback;
    const QByteArray six(reinterpret_cast<const char *>(&sa6), sizeof sa6);
    struct Case {
        QByteArray address;
        QString host;
        uint16_t port;
        int family;
    } cases[] = {
        {loopback(19771), "127.0.0.1", 19771, AF_INET},
        {six, "::1", 19771, AF_INET6},
        {loopback(5).left(15), QString(), 0, 0},
        {six.left(20), QString(), 0, 0}, // an IPv6 family needs the whole structure
        {QByteArray(), QString(), 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(UdpSocket::hostFromAddress(c.address), c.host);
        // Checked separately because QString compares a null string equal to an empty one;
        // failures must give a null host, not just an empty one.
        EXPECT_EQ(UdpSocket::hostFromAddress(c.address).isNull(), c.host.isNull());
        EXPECT_EQ(UdpSocket::portFromAddress(c.address), c.port);
        EXPECT_EQ(UdpSocket::familyFromAddress(c.address), c.family);
    }
}

TEST_F(UdpSocketTest, LifecycleOfCloseAndReceiveChecks) {
    auto sock = makeSocket();
    sock->setIPv6Enabled(false);
    EXPECT_TRUE(sock->isClosed());
    SocketError err;
    EXPECT_FALSE(sock->beginReceiving(&err));
    EXPECT_EQ(err.code(), UdpSocket::BadConfigError);
    EXPECT_EQ(
        err.localizedDescription(),
        "Must bind socket before you can receive data. You can do this explicitly via bind, or implicitly "
        "via connect or by sending data.");
    // No close event is recorded here, because the socket was never opened; the single event
    // checked at the end proves it.
    sock->close(); // never opened: silent
    // Enabling port reuse opens the sockets, which is why isClosed() turns false and receiving can
    // start without a bind.
    ASSERT_TRUE(sock->enableReusePort(true, &err));
    EXPECT_FALSE(sock->isClosed());
    EXPECT_TRUE(sock->beginReceiving(&err)); // sockets exist, no bind needed
    EXPECT_TRUE(sock->isIPv4());
    EXPECT_FALSE(sock->isIPv6());
    sock->close();
    EXPECT_TRUE(sock->isClosed());
    ASSERT_TRUE(waitUntil([&] { return recorder->count("close") == 1; }));
    spinFor(50);
    // Exactly one event, the close with a null error, from the second close() only.
    ASSERT_EQ(recorder->events.size(), 1u);
    EXPECT_TRUE(recorder->events[0].error.isNull());
}

TEST_F(UdpSocketTest, ConfigurationErrorsCarryTheirTexts) {
    struct Case {
        const char *name;
        std::function<bool(UdpSocket &, SocketError *)> op;
        int code;
        QString text;
    } cases[] = {
        {"second bind",
         [](UdpSocket &s, SocketError *e) {
             s.setIPv6Enabled(false);
             // The first bind succeeds, so the case's code and text come from the second one.
             return s.bindToPort(0, QStringLiteral("127.0.0.1"), e) && s.bindToPort(0, e);
         },
         UdpSocket::BadConfigError, "Cannot bind a socket more than once."},
        {"bind with both families off",
         [](UdpSocket &s, SocketError *e) {
             s.setIPv4Enabled(false);
             s.setIPv6Enabled(false);
             return s.bindToPort(0, e);
         },
         UdpSocket::BadConfigError,
         "Both IPv4 and IPv6 have been disabled. Must enable at least one protocol first."},
        {"reuse port with both families off",
         [](UdpSocket &s, SocketError *e) {
             s.setIPv4Enabled(false);
             s.setIPv6Enabled(false);
             return s.enableReusePort(true, e);
         },
         UdpSocket::BadConfigError,
         "Both IPv4 and IPv6 have been disabled. Must enable at least one protocol first."},
        {"unknown interface",
         [](UdpSocket &s, SocketError *e) { return s.bindToPort(0, QStringLiteral("no-such-if0"), e); },
         UdpSocket::BadParamError,
         "Unknown interface. Specify valid interface by name (e.g. \"en1\") or IP address."},
        {"IPv6 off, IPv6 interface",
         [](UdpSocket &s, SocketError *e) {
             s.setIPv6Enabled(false);
             return s.bindToPort(0, QStringLiteral("::1"), e);
         },
         UdpSocket::BadParamError, "IPv6 has been disabled and specified interface doesn't support IPv4."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh socket per case, so earlier configuration cannot leak into the next case.
        auto sock = makeSocket();
        SocketError err;
        EXPECT_FALSE(c.op(*sock, &err));
        EXPECT_EQ(err.domain(), "UdpSocketErrorDomain");
        EXPECT_EQ(err.code(), c.code);
        EXPECT_EQ(err.localizedDescription(), c.text);
    }
    // Without a delegate nothing opens.
    auto orphan = UdpSocket::create(std::weak_ptr<UdpSocketDelegate>(), dispatch::Queue::main());
    SocketError err;
    EXPECT_FALSE(orphan->enableBroadcast(true, &err));
    EXPECT_EQ(err.localizedDescription(),
              "Attempting to use socket without a delegate. Set a delegate first.");
    EXPECT_TRUE(orphan->isClosed());
}

TEST_F(UdpSocketTest, BurstArrivesInOrderWithTheSendersAddress) {
    auto sock = makeReceiver();
    // Waiting in the kernel when reading starts, so that batches hold several senders: runs of
    // two from one sender, then the next. More than the datagrams allowed in flight, so the
    // burst reaches the delegate in several blocks and reading stops and resumes on the way.
    constexpr int kBurst = 150; // fits the default receive buffer
    // With receiving paused, the empty block run on the socket queue makes sure the pause is in
    // place before the burst is sent.
    sock->pauseReceiving();
    sock->performBlock([] {});
    RawPeer peers[3];
    // Two datagrams per sender in turn: indices 0 and 1 come from peer 0, 2 and 3 from peer 1, 4
    // and 5 from peer 2, then 6 and 7 from peer 0 again.
    const auto senderOf = [](int i) { return (i / 2) % 3; };
    for (int i = 0; i < kBurst; ++i)
        ASSERT_GT(peers[senderOf(i)].sendTo(sock->localPort(), "datagram " + QByteArray::number(i)), 0);
    // Everything waits in the kernel at this point, so the first reads take whole runs of
    // datagrams from different senders.
    ASSERT_TRUE(sock->beginReceiving());
    ASSERT_TRUE(waitUntil([&] { return recorder->count("recv") == kBurst; })) << recorder->count("recv");
    const auto got = recorder->of("recv");
    for (int i = 0; i < kBurst; ++i) {
        EXPECT_EQ(got[i].data, "datagram " + QByteArray::number(i));
        EXPECT_EQ(UdpSocket::hostFromAddress(got[i].address), "127.0.0.1");
        EXPECT_EQ(UdpSocket::portFromAddress(got[i].address), peers[senderOf(i)].port()) << i;
        // No receive filter is set, so no context accompanies any datagram.
        EXPECT_EQ(got[i].context, nullptr);
    }
    EXPECT_EQ(recorder->count("close"), 0);
}

// A delegate on a queue of its own, as the presence server's, that keeps every other datagram.
class Keeper : public UdpSocketDelegate {
public:
    // Guards the three vectors: callbacks run on the keeper queue while the test thread reads
    // them.
    std::mutex mutex;
    std::vector<std::string> seen; // a deep copy of each datagram when it was delivered
    std::vector<bool> terminated;  // whether the payload ended in a '\0' past its size
    std::vector<QByteArray> kept;  // every other datagram, held on
    void udpSocketDidReceiveData(const std::shared_ptr<UdpSocket> &, QByteArray data, QByteArray,
                                 std::shared_ptr<void>) override {
        std::lock_guard lock(mutex);
        // Copies the bytes at delivery time, so later reuse of any buffer cannot change what was
        // seen.
        seen.emplace_back(data.constData(), size_t(data.size()));
        // Reads the byte just past the payload, which QByteArray keeps as a '\0' terminator in its
        // own storage.
        terminated.push_back(data.constData()[data.size()] == '\0');
        // After the push, an even count means that this datagram's index is odd, so datagrams 1,
        // 3, 5 and so on are kept; kept[i] is datagram 2i+1.
        if (seen.size() % 2 == 0) kept.push_back(std::move(data));
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return seen.size();
    }
};

TEST_F(UdpSocketTest, BurstsBeyondTheBoundReachADelegateOnItsOwnQueueAndKeptDatagramsStayIntact) {
    // Each burst waits in the kernel before reading starts and holds more than the datagrams
    // allowed in flight, so reading stops and resumes on the way; what the delegate does not
    // keep is given back and copied into again by later bursts of smaller, equal and larger
    // sizes, which must never touch what it keeps.
    auto keeper = std::make_shared<Keeper>();
    // The delegate runs on a queue of its own, not on the main queue.
    auto sock = UdpSocket::create(keeper, dispatch::Queue::create("keeper"));
    sock->setIPv6Enabled(false);
    ASSERT_TRUE(sock->bindToPort(0, QStringLiteral("127.0.0.1")));
    // SO_RCVBUFFORCE can exceed the system limit but needs privilege; when it fails, plain
    // SO_RCVBUF is tried, and the system caps that value.
    sock->performBlock([&] { // room in the kernel for a burst of the largest
        const int big = 4 << 20;
        if (::setsockopt(sock->socketFD(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) < 0)
            ::setsockopt(sock->socketFD(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    });
    // {count, size} per round: 150 datagrams of 1400 bytes twice, then of 100, then of 2000, then
    // 60 of a single byte, 660 in all.
    const int rounds[][2] = {{150, 1400}, {150, 1400}, {150, 100}, {150, 2000}, {60, 1}};
    RawPeer peer;
    std::vector<std::string> expected;
    for (const auto &[count, size] : rounds) {
        sock->pauseReceiving();
        sock->performBlock([] {});
        for (int i = 0; i < count; ++i) {
            // Index N gives "N:" followed by the letter for N mod 26, cut to exactly size bytes;
            // index 5 at 100 bytes is "5:" and 98 'f', and index 600 at size 1 is just "6".
            QByteArray d(size, char('a' + expected.size() % 26));
            d.prepend(QByteArray::number(qulonglong(expected.size())) + ':');
            d.truncate(std::max(size, 1));
            ASSERT_GT(peer.sendTo(sock->localPort(), d), 0);
            expected.emplace_back(d.constData(), size_t(d.size()));
        }
        // Each round's datagrams wait in the kernel before this call, so they are read in bursts.
        ASSERT_TRUE(sock->beginReceiving());
        ASSERT_TRUE(waitUntil([&] { return keeper->count() == expected.size(); }))
            << keeper->count() << " of " << expected.size();
    }
    // Holds the lock for the remaining checks, because the delegate's queue may still be running.
    std::lock_guard lock(keeper->mutex);
    EXPECT_EQ(keeper->seen, expected);
    // Every delivered payload was followed by its terminator.
    EXPECT_EQ(std::count(keeper->terminated.begin(), keeper->terminated.end(), false), 0);
    // 330 of the 660 datagrams were kept.
    ASSERT_EQ(keeper->kept.size(), expected.size() / 2);
    for (size_t i = 0; i < keeper->kept.size(); ++i)
        EXPECT_EQ(keeper->kept[i].toStdString(), expected[2 * i + 1]) << "kept datagram " << 2 * i + 1;
    sock->close();
}

TEST_F(UdpSocketTest, EmptyDatagramIsDroppedAndReceivingGoesOn) {
    auto sock = makeReceiver();
    RawPeer peer;
    // An empty datagram sends 0 bytes; the socket must drop it without any callback.
    ASSERT_EQ(peer.sendTo(sock->localPort(), QByteArray()), 0);
    // The first empty datagram is read alone; the second arrives right before "after", so both are
    // also read together with a real one.
    spinFor(100);
    ASSERT_EQ(peer.sendTo(sock->localPort(), QByteArray()), 0);
    ASSERT_GT(peer.sendTo(sock->localPort(), "after"), 0);
    ASSERT_TRUE(waitUntil([&] { return recorder->count("recv") == 1; }));
    spinFor(50);
    // Exactly one event: neither empty datagram produced a receive or a close.
    ASSERT_EQ(recorder->events.size(), 1u) << recorder->kinds();
    EXPECT_EQ(recorder->events[0].data, "after");
    EXPECT_FALSE(sock->isClosed());
}

TEST_F(UdpSocketTest, MaxReceiveSizeCutsLongDatagrams) {
    auto sock = makeReceiver();
    // Set after receiving has started; the limit still applies to the next datagram.
    sock->setMax4ReceiveSize(100);
    RawPeer peer;
    QByteArray payload(300, '\0');
    for (int i = 0; i < payload.size(); ++i) payload[i] = char(i);
    ASSERT_GT(peer.sendTo(sock->localPort(), payload), 0);
    ASSERT_GT(peer.sendTo(sock->localPort(), "short"), 0);
    ASSERT_TRUE(waitUntil([&] { return recorder->count("recv") == 2; }));
    // The 300-byte datagram arrives as its first 100 bytes, and the next datagram is unaffected.
    EXPECT_EQ(recorder->events[0].data, payload.left(100));
    EXPECT_EQ(recorder->events[1].data, "short");
}

// Rounds of datagrams that wait in the kernel before reading starts, so that each round is read
// in one batch: datagrams far shorter and far longer than their neighbours, around the room a
// batch first gives each one, and the longest that fits, in both orders. Each byte is a function
// of its datagram and position, so a part misplaced or lost shows.
TEST_F(UdpSocketTest, LongAndShortDatagramsOfOneBatchArriveWholeAndInOrder) {
    // The receive buffer is enlarged so that each round, including its 65507-byte datagrams, waits
    // whole in the kernel.
    auto sock = makeReceiver();
    sock->performBlock([&] {
        const int big = 4 << 20;
        if (::setsockopt(sock->socketFD(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) < 0)
            ::setsockopt(sock->socketFD(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    });
    // Each inner list is one round of datagram sizes, sent in that order; 65507 is the largest
    // IPv4 UDP payload.
    const std::vector<std::vector<int>> rounds = {
        {1, 100, 1400, 2047, 2048, 2049, 3000, 9216, 9217, 20000},
        {65507, 100, 9300, 1},
        {20000, 9217, 9216, 3000, 2049, 2048, 2047, 1400, 100, 1},
        {100, 100, 65507},
    };
    // Byte j of datagram index is (131·index + 7·j + j/251) mod 256; for index 1, bytes 0 and 1
    // are 131 and 138.
    const auto pattern = [](int index, int size) {
        QByteArray d(size, Qt::Uninitialized);
        for (int j = 0; j < size; ++j) d[j] = char((index * 131 + j * 7 + j / 251) & 0xff);
        return d;
    };
    RawPeer peer;
    std::vector<QByteArray> expected;
    for (const auto &round : rounds) {
        sock->pauseReceiving();
        sock->performBlock([] {});
        for (const int size : round) {
            expected.push_back(pattern(int(expected.size()), size));
            // The whole datagram must be accepted, since any shortfall would change what the
            // receiver is expected to see.
            ASSERT_EQ(peer.sendTo(sock->localPort(), expected.back()), size);
        }
        ASSERT_TRUE(sock->beginReceiving());
        // Waits until every datagram sent so far, over all rounds, has been delivered.
        ASSERT_TRUE(waitUntil([&] { return recorder->count("recv") == int(expected.size()); }))
            << recorder->count("recv") << " of " << expected.size();
    }
    const auto got = recorder->of("recv");
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(got[i].data.size(), expected[i].size()) << "datagram " << i;
        EXPECT_TRUE(got[i].data == expected[i]) << "datagram " << i;
    }

    // A cut below the length: the part kept may end past the room of the batch's first part.
    sock->setMax4ReceiveSize(3000);
    sock->pauseReceiving();
    sock->performBlock([] {});
    // A 5000-byte datagram cut to 3000 bytes, followed by a short one in the same batch.
    const QByteArray cut = pattern(7, 5000);
    ASSERT_EQ(peer.sendTo(sock->localPort(), cut), cut.size());
    ASSERT_EQ(peer.sendTo(sock->localPort(), "short"), 5);
    ASSERT_TRUE(sock->beginReceiving());
    const int before = int(expected.size());
    ASSERT_TRUE(waitUntil([&] { return recorder->count("recv") == before + 2; }));
    // The delivered part is exactly the first 3000 bytes of the datagram.
    EXPECT_TRUE(recorder->of("recv")[before].data == cut.left(3000));
    EXPECT_EQ(recorder->of("recv")[before + 1].data, "short");
    EXPECT_EQ(recorder->count("close"), 0);
}

// What waits when receiving starts is read by the call itself, which holds the free socket
// queue, not left to a later report of the watch on an io thread.
TEST_F(UdpSocketTest, DatagramsWaitingWhenReceivingStartsAreReadByThatCall) {
    // The descriptor is read on the socket queue; afterwards the test uses it directly for
    // FIONREAD.
    auto sock = makeReceiver();
    int fd = -1;
    sock->performBlock([&] { fd = sock->socketFD(); });
    ASSERT_GE(fd, 0);
    RawPeer peer;
    for (int round = 0; round < 3; ++round) {
        sock->pauseReceiving();
        sock->performBlock([] {});
        for (int i = 0; i < 10; ++i) ASSERT_GT(peer.sendTo(sock->localPort(), "waiting"), 0);
        int waiting = 0;
        // A non-zero value means that datagrams are waiting in the kernel before receiving
        // resumes.
        ASSERT_EQ(::ioctl(fd, FIONREAD, &waiting), 0);
        ASSERT_GT(waiting, 0);
        ASSERT_TRUE(sock->beginReceiving());
        ASSERT_EQ(::ioctl(fd, FIONREAD, &waiting), 0);
        // Already zero when beginReceiving returns, so the call itself drained the socket instead
        // of leaving it to a later watch report.
        EXPECT_EQ(waiting, 0) << "round " << round;
        ASSERT_TRUE(waitUntil([&] { return recorder->count("recv") == 10 * (round + 1); }));
    }
    // Reading goes on from the watch once the socket ran dry.
    ASSERT_GT(peer.sendTo(sock->localPort(), "later"), 0);
    // 30 from the three rounds plus "later".
    ASSERT_TRUE(waitUntil([&] { return recorder->count("recv") == 31; }));
    EXPECT_EQ(recorder->events.back().data, "later");
}

TEST_F(UdpSocketTest, NumericAndLoopbackHostsNeedNoLookup) {
    std::atomic<int> lookups{0};
    // Counts lookups while still resolving through the system, so any name that reached the
    // resolver would show up.
    UdpSocket::setLookupFunction([&](const QString &host, uint16_t port) {
        ++lookups;
        return UdpSocket::systemLookup(host, port);
    });
    RawPeer peer;
    auto sock = makeSocket();
    sock->sendData("one", QStringLiteral("localhost"), peer.port(), -1, 1);
    sock->sendData("two", QStringLiteral("127.0.0.1"), peer.port(), -1, 2);
    // An empty payload gets no callback at all, so the kinds below hold only two entries.
    sock->sendData(QByteArray(), QStringLiteral("127.0.0.1"), peer.port(), -1, 3); // ignored
    EXPECT_EQ(peer.receive(), QByteArray("one"));
    EXPECT_EQ(peer.receive(), QByteArray("two"));
    ASSERT_TRUE(waitUntil([&] { return recorder->count("sent") == 2; }));
    spinFor(50);
    EXPECT_EQ(recorder->kinds(), "sent:1 sent:2");
    // Neither "localhost" nor the dotted address went through the lookup function.
    EXPECT_EQ(lookups.load(), 0);
}

// Dotted IPv4 text is read without the resolver exactly when the system's parser takes it;
// anything near it (leading zeros, a part over 255, extra text) still goes to the lookup. The
// send filter sees the address chosen and keeps every datagram off the network.
TEST_F(UdpSocketTest, DottedAddressesAreReadAsTheSystemReadsThem) {
    std::mutex mutex;
    QStringList lookedUp;
    QMap<long, QByteArray> chosen;
    // Records every host that reaches the lookup and answers with loopback, so looked-up sends
    // also complete.
    UdpSocket::setLookupFunction([&](const QString &host, uint16_t port) {
        std::lock_guard lock(mutex);
        lookedUp << host;
        std::pair<QList<QByteArray>, SocketError> result;
        result.first = {loopback(port)};
        return result;
    });
    const QString hosts[] = {
        QStringLiteral("192.168.1.20"), QStringLiteral("0.0.0.0"),    QStringLiteral("255.255.255.255"),
        QStringLiteral("10.0.0.1"),     QStringLiteral("010.0.0.1"),  QStringLiteral("1.2.3.256"),
        QStringLiteral("1.2.3"),        QStringLiteral("1.2.3.4.5"),  QStringLiteral("1.2.3.4 "),
        QStringLiteral("1..3.4"),       QStringLiteral("1234.1.1.1"), QStringLiteral("1.2.3.00"),
        QStringLiteral("1.2.3.\u0664"), QStringLiteral("1.2.3.04"),   QStringLiteral("1.2.3.-4"),
    };
    auto sock = makeSocket();
    sock->setIPv6Enabled(false);
    // Records the destination chosen for each tag and returns false, so nothing goes on the wire;
    // such datagrams are still reported as sent.
    sock->setSendFilter(
        [&](const QByteArray &, const QByteArray &address, long tag) {
            std::lock_guard lock(mutex);
            chosen[tag] = address;
            return false;
        },
        dispatch::Queue::create("filter"), false);
    const uint16_t port = 19771;
    // The tag is the host's index in the table, which later ties each chosen address back to its
    // host.
    for (long i = 0; i < long(std::size(hosts)); ++i) sock->sendData("x", hosts[i], port, -1, i);
    ASSERT_TRUE(waitUntil([&] { return recorder->count("sent") == int(std::size(hosts)); }));
    std::lock_guard lock(mutex);
    int numericHosts = 0;
    for (long i = 0; i < long(std::size(hosts)); ++i) {
        const QByteArray text = hosts[i].toLatin1();
        in_addr a{};
        // inet_pton is the reference parser: a host it accepts must bypass the lookup, and one it
        // rejects must go through it.
        const bool numeric = ::inet_pton(AF_INET, text.constData(), &a) == 1;
        numericHosts += numeric;
        EXPECT_EQ(lookedUp.contains(hosts[i]), !numeric) << text.constData();
        sockaddr_in expected{};
        expected.sin_family = AF_INET;
        expected.sin_port = htons(port);
        expected.sin_addr = a;
        if (numeric) {
            // A numeric host must produce exactly the sockaddr_in that inet_pton gives, with the
            // requested port.
            EXPECT_EQ(chosen.value(i), QByteArray(reinterpret_cast<const char *>(&expected), sizeof expected))
                << text.constData();
        }
    }
    EXPECT_EQ(numericHosts, 4) << "the table holds both kinds";
    // 15 hosts with 4 numeric ones gives 11 lookups; with the contains check above, each
    // non-numeric host was looked up once.
    EXPECT_EQ(lookedUp.size(), int(std::size(hosts)) - numericHosts);
}

// A batch goes out as its datagrams sent one by one would: in order, a name looked up, an empty
// payload ignored, a missing host reported as not sent without holding up the rest.
TEST_F(UdpSocketTest, BatchGoesOutAsItsDatagramsOneByOne) {
    // Names such as peer.test resolve to loopback through the installed lookup.
    lookUpEveryNameAsLoopback();
    RawPeer peer;
    auto sock = makeSocket();
    std::vector<UdpSocket::Outgoing> batch;
    // Outgoing holds payload, host, port and tag in that order.
    batch.push_back({"one", QStringLiteral("127.0.0.1"), peer.port(), 1});
    batch.push_back({"two", QStringLiteral("peer.test"), peer.port(), 2});
    batch.push_back({QByteArray(), QStringLiteral("127.0.0.1"), peer.port(), 3});
    batch.push_back({"nohost", QString(), peer.port(), 4});
    batch.push_back({"five", QStringLiteral("127.0.0.1"), peer.port(), 5});
    sock->sendData(std::move(batch), -1);
    EXPECT_EQ(peer.receive(), QByteArray("one"));
    EXPECT_EQ(peer.receive(), QByteArray("two"));
    EXPECT_EQ(peer.receive(), QByteArray("five"));
    ASSERT_TRUE(waitUntil([&] { return recorder->events.size() == 4; }));
    spinFor(50);
    // The empty payload (tag 3) has no event, and the null host (tag 4) is reported where it
    // stands in order.
    EXPECT_EQ(recorder->kinds(), "sent:1 sent:2 notsent:4 sent:5");
    EXPECT_EQ(recorder->events[2].error.code(), UdpSocket::BadParamError);
}

// A burst on a socket that is already open leaves in system calls of many datagrams: each still
// arrives, is reported or refused as it would be alone, in order; what cannot go at once (a
// name to look up, a refused target, a missing host) takes the queue without holding up the
// rest. A connected socket refuses every host as before.
TEST_F(UdpSocketTest, BurstOnAnOpenSocketKeepsEachDatagramsOutcomeAndOrder) {
    lookUpEveryNameAsLoopback();
    RawPeer peer;
    auto sock = makeSocket();
    sock->setIPv6Enabled(false);
    // The socket is opened before the burst, so the burst takes the path of an open socket.
    ASSERT_TRUE(sock->enableBroadcast(true)); // opens the socket
    std::vector<UdpSocket::Outgoing> burst;
    QStringList expected;
    QList<QByteArray> arrivals;
    for (long i = 0; i < 150; ++i) {
        UdpSocket::Outgoing d{"d" + QByteArray::number(i), QStringLiteral("127.0.0.1"), peer.port(), i};
        QString outcome = "sent";
        if (i == 10) {
            // Port 0 is refused by the system with EINVAL.
            d.port = 0;
            outcome = "notsent";
        } else if (i == 20) {
            // 65600 bytes is over the UDP limit, so the system refuses it with EMSGSIZE.
            d.data = QByteArray(65600, 'x');
            outcome = "notsent";
        } else if (i == 30) {
            // An empty payload gets no event and is left out of the expected kinds.
            d.data.clear();
            outcome.clear();
        } else if (i == 140) {
            // Needs a lookup, yet the peer must still receive it between d139 and d141.
            d.host = QStringLiteral("peer.test");
        } else if (i == 70) {
            // A null host is reported as not sent.
            d.host.clear();
            outcome = "notsent";
        }
        if (!outcome.isEmpty()) expected << outcome + ":" + QString::number(i);
        // The peer must receive exactly these payloads in tag order.
        if (outcome == "sent") arrivals << d.data;
        burst.push_back(std::move(d));
    }
    sock->sendData(std::move(burst), -1);
    for (const QByteArray &data : arrivals) ASSERT_EQ(peer.receive(), data);
    ASSERT_TRUE(waitUntil([&] { return recorder->events.size() == std::size_t(expected.size()); }));
    spinFor(30);
    EXPECT_EQ(recorder->kinds(), expected.join(' ').toStdString());
    // No tag before 10 was skipped, so event 10 is tag 10; the skipped tag 30 comes after 20, so
    // event 20 is tag 20.
    EXPECT_EQ(recorder->events[10].error.code(), EINVAL);
    EXPECT_EQ(recorder->events[20].error.code(), EMSGSIZE);
    // A 50 ms wait that receives nothing: no extra datagram and no duplicate.
    EXPECT_FALSE(peer.receive(50)) << "nothing more, nothing twice";

    recorder->events.clear();
    auto connected = makeSocket();
    connected->setIPv6Enabled(false);
    // A connected socket refuses any datagram that names a host.
    ASSERT_TRUE(connected->connectToHost(QStringLiteral("127.0.0.1"), peer.port()));
    ASSERT_TRUE(waitUntil([&] { return recorder->count("connect") == 1; }));
    std::vector<UdpSocket::Outgoing> refused;
    for (long i = 0; i < 3; ++i) refused.push_back({"c", QStringLiteral("127.0.0.1"), peer.port(), i});
    connected->sendData(std::move(refused), -1);
    ASSERT_TRUE(waitUntil([&] { return recorder->events.size() == 4; }));
    // The connect event comes first, then each datagram of the batch is refused in order.
    EXPECT_EQ(recorder->kinds(), "connect:0 notsent:0 notsent:1 notsent:2");
    EXPECT_EQ(recorder->events[1].error.code(), UdpSocket::BadConfigError);
    EXPECT_FALSE(peer.receive(50));
}

TEST_F(UdpSocketTest, DisabledFamilyGivesAddressChoiceError) {
    auto sock = makeSocket();
    sock->setIPv6Enabled(false);
    RawPeer peer;
    // With IPv6 disabled, the "::1" datagram has no usable address; the IPv4 datagram queued after
    // it must still go out.
    sock->sendData("v6", QStringLiteral("::1"), 19771, -1, 7);
    sock->sendData("v4", QStringLiteral("127.0.0.1"), peer.port(), -1, 8);
    ASSERT_TRUE(waitUntil([&] { return recorder->events.size() == 2; }));
    EXPECT_EQ(recorder->kinds(), "notsent:7 sent:8");
    EXPECT_EQ(recorder->events[0].error.code(), UdpSocket::OtherError);
    EXPECT_EQ(recorder->events[0].error.localizedDescription(),
              "IPv6 has been disabled and DNS lookup found no IPv4 address(es).");
    EXPECT_EQ(peer.receive(), QByteArray("v4"));
}

TEST_F(UdpSocketTest, QueueOrderHoldsWhenAnEarlierLookupIsSlowest) {
    std::atomic<bool> offIoThread{true};
    // Notes whether any lookup runs on an io thread, and makes slow.test take 300 ms.
    UdpSocket::setLookupFunction([&](const QString &host, uint16_t port) {
        if (dispatch::IoRuntime::onIoThread()) offIoThread = false;
        if (host == "slow.test") std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::pair<QList<QByteArray>, SocketError> result;
        result.first = {loopback(port)};
        return result;
    });
    RawPeer peer;
    auto sock = makeSocket();
    sock->sendData("first", QStringLiteral("slow.test"), peer.port(), -1, 1);
    sock->sendData("second", QStringLiteral("fast.test"), peer.port(), -1, 2);
    sock->sendData("third", QStringLiteral("127.0.0.1"), peer.port(), -1, 3);
    // The slow first lookup holds the later datagrams back, so the arrival order matches the send
    // order.
    EXPECT_EQ(peer.receive(), QByteArray("first"));
    EXPECT_EQ(peer.receive(), QByteArray("second"));
    EXPECT_EQ(peer.receive(), QByteArray("third"));
    ASSERT_TRUE(waitUntil([&] { return recorder->events.size() == 3; }));
    EXPECT_EQ(recorder->kinds(), "sent:1 sent:2 sent:3");
    // No lookup ran on an io thread.
    EXPECT_TRUE(offIoThread.load());
}

TEST_F(UdpSocketTest, FailedLookupCostsOnlyItsDatagram) {
    // nowhere.test fails with a resolver error, and every other name resolves to loopback.
    UdpSocket::setLookupFunction([](const QString &host, uint16_t port) {
        std::pair<QList<QByteArray>, SocketError> result;
        if (host == "nowhere.test")
            result.second =
                SocketError(UdpSocket::kResolverErrorDomain, EAI_NONAME, "Name or service not known");
        else
            result.first = {loopback(port)};
        return result;
    });
    RawPeer peer;
    auto sock = makeSocket();
    sock->sendData("lost", QStringLiteral("nowhere.test"), peer.port(), -1, 1);
    sock->sendData("kept", QStringLiteral("peer.test"), peer.port(), -1, 2);
    sock->sendData("nohost", QString(), peer.port(), -1, 3);
    EXPECT_EQ(peer.receive(), QByteArray("kept"));
    ASSERT_TRUE(waitUntil([&] { return recorder->events.size() == 3; }));
    EXPECT_EQ(recorder->kinds(), "notsent:1 sent:2 notsent:3");
    // A resolver failure is reported under this domain with the resolver's code.
    EXPECT_EQ(recorder->events[0].error.domain(), "kCFStreamErrorDomainNetDB");
    EXPECT_EQ(recorder->events[0].error.code(), EAI_NONAME);
    // The null host fails on its own with a parameter error, after the good datagram went out.
    EXPECT_EQ(recorder->events[2].error.code(), UdpSocket::BadParamError);
    EXPECT_EQ(recorder->events[2].error.localizedDescription(),
              "The host param is nil. Should be domain name or IP address string.");
}

TEST_F(UdpSocketTest, RefusedTargetMidQueueDoesNotStopTheRest) {
    struct Case {
        const char *name;
        QByteArray payload;
        bool portZero;
        int errnoCode;
    } cases[] = {
        {"no port", "to port 0", true, EINVAL},
        {"too long for the system", QByteArray(65600, 'x'), false, EMSGSIZE},
    };
    // A fresh peer, socket and event list per case keeps the cases independent.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        recorder->events.clear();
        RawPeer peer;
        auto sock = makeSocket();
        sock->setIPv6Enabled(false);
        sock->sendData("before", QStringLiteral("127.0.0.1"), peer.port(), -1, 1);
        // The second datagram goes to port 0 or carries 65600 bytes; the system refuses either
        // one.
        sock->sendData(c.payload, QStringLiteral("127.0.0.1"), c.portZero ? 0 : peer.port(), -1, 2);
        sock->sendData("after", QStringLiteral("127.0.0.1"), peer.port(), -1, 3);
        EXPECT_EQ(peer.receive(), QByteArray("before"));
        EXPECT_EQ(peer.receive(), QByteArray("after"));
        ASSERT_TRUE(waitUntil([&] { return recorder->events.size() == 3; }));
        spinFor(30);
        EXPECT_EQ(recorder->kinds(), "sent:1 notsent:2 sent:3");
        const SocketError &err = recorder->events[1].error;
        EXPECT_EQ(err.domain(), "POSIXErrorDomain");
        EXPECT_EQ(err.code(), c.errnoCode);
        EXPECT_EQ(err.userInfo().value(UdpSocket::kFailureReasonKey).toString(), "Error in send() function.");
        // A send refused for its target does not close the socket.
        EXPECT_FALSE(sock->isClosed());
    }
}

TEST_F(UdpSocketTest, CloseAfterSendingFlushesThenClosesAndTheObjectWorksAgain) {
    // "b" waits for a slow lookup, so the queue is still busy when the close is asked for and
    // when "c" arrives.
    UdpSocket::setLookupFunction([](const QString &, uint16_t port) {
        // Every lookup sleeps 200 ms, but only slow.test needs one; the numeric hosts skip it.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::pair<QList<QByteArray>, SocketError> result;
        result.first = {loopback(port)};
        return result;
    });
    RawPeer peer;
    auto sock = makeSocket();
    sock->setIPv6Enabled(false);
    // Opens the sockets, so close-after-sending has something to close.
    ASSERT_TRUE(sock->enableBroadcast(true));
    sock->sendData("a", QStringLiteral("127.0.0.1"), peer.port(), -1, 1);
    sock->sendData("b", QStringLiteral("slow.test"), peer.port(), -1, 2);
    sock->closeAfterSending();
    // Sent after the close request; it still goes out ahead of the close.
    sock->sendData("c", QStringLiteral("127.0.0.1"), peer.port(), -1, 3);
    for (const char *want : {"a", "b", "c"}) EXPECT_EQ(peer.receive(), QByteArray(want));
    ASSERT_TRUE(waitUntil([&] { return recorder->count("close") == 1; }));
    spinFor(30);
    // The close comes after every send, and its null error marks an orderly close.
    EXPECT_EQ(recorder->kinds(), "sent:1 sent:2 sent:3 close:0");
    EXPECT_TRUE(recorder->events.back().error.isNull());
    EXPECT_TRUE(sock->isClosed());

    // Reopened by the next configuration call, with the configuration kept (IPv6 stays off).
    recorder->events.clear();
    // Any configuration call after the close reopens the sockets; the IPv6 setting made earlier
    // still holds.
    ASSERT_TRUE(sock->enableBroadcast(true));
    EXPECT_FALSE(sock->isIPv6());
    sock->sendData("again", QStringLiteral("127.0.0.1"), peer.port(), -1, 4);
    EXPECT_EQ(peer.receive(), QByteArray("again"));
    ASSERT_TRUE(waitUntil([&] { return recorder->count("sent") == 1; }));
    sock->close();
    ASSERT_TRUE(waitUntil([&] { return recorder->count("close") == 1; }));
    EXPECT_EQ(recorder->kinds(), "sent:4 close:0");
}

TEST_F(UdpSocketTest, ReusePortLetsTwoSocketsBindOnePort) {
    auto first = makeSocket();
    first->setIPv6Enabled(false);
    ASSERT_TRUE(first->enableReusePort(true));
    // Port reuse is enabled before binding, and the bound port is read back for the second socket.
    ASSERT_TRUE(first->bindToPort(0, QStringLiteral("127.0.0.1")));
    const uint16_t port = first->localPort();
    ASSERT_NE(port, 0);

    auto second = makeSocket();
    second->setIPv6Enabled(false);
    ASSERT_TRUE(second->enableReusePort(true));
    SocketError err;
    EXPECT_TRUE(second->bindToPort(port, QStringLiteral("127.0.0.1"), &err))
        << err.localizedDescription().toStdString();
    // Both sockets now share one port.
    EXPECT_EQ(second->localPort(), port);

    RawPeer holder; // a socket without any reuse option holds its port alone
    auto third = makeSocket();
    third->setIPv6Enabled(false);
    ASSERT_TRUE(third->enableReusePort(true));
    // The raw peer bound its port without any reuse option, so this bind fails even though reuse
    // is enabled here.
    EXPECT_FALSE(third->bindToPort(holder.port(), QStringLiteral("127.0.0.1"), &err));
    EXPECT_EQ(err.domain(), "POSIXErrorDomain");
    EXPECT_EQ(err.code(), EADDRINUSE);
    EXPECT_EQ(err.userInfo().value(UdpSocket::kFailureReasonKey).toString(), "Error in bind() function");
    // A failed bind leaves the socket closed.
    EXPECT_TRUE(third->isClosed());
}

TEST_F(UdpSocketTest, FiltersDecideAndPassTheirContext) {
    auto sock = makeReceiver();
    auto filterQueue = dispatch::Queue::create("filter");
    // The same socket and filter queue are used for both modes; each setReceiveFilter replaces the
    // previous filter.
    for (bool async : {false, true}) {
        SCOPED_TRACE(async ? "async" : "sync");
        recorder->events.clear();
        sock->setReceiveFilter(
            [](const QByteArray &data, const QByteArray &, std::shared_ptr<void> *context) {
                *context = std::make_shared<int>(int(data.size()));
                // The filter stores the datagram's length as its context and drops anything that
                // starts with "drop".
                return !data.startsWith("drop");
            },
            filterQueue, async);
        RawPeer peer;
        for (const char *d : {"keep1", "drop", "keep22"}) peer.sendTo(sock->localPort(), d);
        ASSERT_TRUE(waitUntil([&] { return recorder->count("recv") == 2; }));
        spinFor(30);
        ASSERT_EQ(recorder->events.size(), 2u);
        EXPECT_EQ(recorder->events[0].data, "keep1");
        // The context for "keep1" is its length, 5.
        EXPECT_EQ(*std::static_pointer_cast<int>(recorder->events[0].context), 5);
        EXPECT_EQ(recorder->events[1].data, "keep22");
    }

    // A send filter that says no: reported sent, nothing on the wire.
    recorder->events.clear();
    RawPeer peer;
    auto sender = makeSocket();
    // The filter refuses only "secret"; a refused datagram is still reported as sent, so both tags
    // appear while only "public" reaches the peer.
    sender->setSendFilter([](const QByteArray &data, const QByteArray &, long) { return data != "secret"; },
                          filterQueue, false);
    sender->sendData("secret", QStringLiteral("127.0.0.1"), peer.port(), -1, 1);
    sender->sendData("public", QStringLiteral("127.0.0.1"), peer.port(), -1, 2);
    EXPECT_EQ(peer.receive(), QByteArray("public"));
    ASSERT_TRUE(waitUntil([&] { return recorder->count("sent") == 2; }));
    EXPECT_EQ(recorder->kinds(), "sent:1 sent:2");
}

TEST_F(UdpSocketTest, ReceiveOnceTakesOneDatagramAtATime) {
    auto sock = makeSocket();
    sock->setIPv6Enabled(false);
    ASSERT_TRUE(sock->bindToPort(0, QStringLiteral("127.0.0.1")));
    // receiveOnce delivers a single datagram and then stops reading.
    ASSERT_TRUE(sock->receiveOnce());
    RawPeer peer;
    for (const char *d : {"1", "2", "3"}) peer.sendTo(sock->localPort(), d);
    ASSERT_TRUE(waitUntil([&] { return recorder->count("recv") == 1; }));
    spinFor(100);
    // After 100 ms still one delivery: the other two datagrams wait in the kernel.
    EXPECT_EQ(recorder->count("recv"), 1);
    ASSERT_TRUE(sock->receiveOnce());
    ASSERT_TRUE(waitUntil([&] { return recorder->count("recv") == 2; }));
    // Switching to continuous receiving picks up the datagram that was still waiting.
    ASSERT_TRUE(sock->beginReceiving());
    ASSERT_TRUE(waitUntil([&] { return recorder->count("recv") == 3; }));
    EXPECT_EQ(recorder->events[2].data, "3");
    sock->pauseReceiving();
    // Paused: "held" stays in the kernel until receiving resumes.
    peer.sendTo(sock->localPort(), "held");
    spinFor(100);
    EXPECT_EQ(recorder->count("recv"), 3);
    ASSERT_TRUE(sock->beginReceiving());
    ASSERT_TRUE(waitUntil([&] { return recorder->count("recv") == 4; }));
    EXPECT_EQ(recorder->events[3].data, "held");
}

TEST_F(UdpSocketTest, ConnectedSocketTalksToItsPeerOnly) {
    RawPeer peer;
    RawPeer stranger;
    auto sock = makeSocket();
    sock->setIPv6Enabled(false);
    // Connects to the peer by raw address bytes, without a lookup.
    ASSERT_TRUE(sock->connectToAddress(loopback(peer.port())));
    ASSERT_TRUE(waitUntil([&] { return recorder->count("connect") == 1; }));
    // The connect event carries the address connected to.
    EXPECT_EQ(UdpSocket::portFromAddress(recorder->events[0].address), peer.port());
    EXPECT_TRUE(sock->isConnected());
    ASSERT_TRUE(sock->beginReceiving());
    sock->sendData("hello", -1, 1);
    // Even a host that equals the peer is refused on a connected socket.
    sock->sendData("named", QStringLiteral("127.0.0.1"), peer.port(), -1, 2); // a host is refused
    EXPECT_EQ(peer.receive(), QByteArray("hello"));
    const uint16_t local = sock->localPort();
    // The system drops datagrams from other addresses on a connected UDP socket, so only the
    // peer's datagram is delivered.
    stranger.sendTo(local, "from a stranger");
    peer.sendTo(local, "from the peer");
    ASSERT_TRUE(waitUntil([&] { return recorder->count("recv") == 1; }));
    spinFor(50);
    EXPECT_EQ(recorder->kinds(), "connect:0 sent:1 notsent:2 recv:0");
    EXPECT_EQ(recorder->events[2].error.localizedDescription(),
              "Cannot specify destination of packet for connected socket");
    EXPECT_EQ(recorder->events[3].data, "from the peer");
}

TEST_F(UdpSocketTest, DestroyedSocketStaysSilent) {
    RawPeer peer;
    {
        auto sock = makeReceiver();
        sock->sendData("x", QStringLiteral("127.0.0.1"), peer.port(), -1, 1);
        sock->close();
        ASSERT_TRUE(waitUntil([&] { return recorder->count("close") == 1; }));
        recorder->events.clear();
        // Reopens the sockets, so the socket is open when the block ends and it is destroyed.
        ASSERT_TRUE(sock->enableReusePort(true));
    }
    spinFor(50);
    // Destroying the socket while it is open produces no close callback.
    EXPECT_TRUE(recorder->events.empty());
}

TEST_F(UdpSocketTest, BuffersAreNeverLoweredBelowTheSystemDefault) {
    // The raw peer raises its own receive buffer, so it serves only as the reference for the send
    // default; the receive default is taken from a fresh socket below.
    RawPeer plain; // the system's defaults
    int defaultReceive = 0, defaultSend = 0;
    socklen_t len = sizeof(int);
    ::getsockopt(plain.fd(), SOL_SOCKET, SO_SNDBUF, &defaultSend, &len);
    auto sock = makeSocket();
    sock->setIPv6Enabled(false);
    // A small receive limit must still not lower the buffers below the system defaults.
    sock->setMax4ReceiveSize(1000);
    // The interface is named by "lo"; the bound address is checked to be 127.0.0.1.
    ASSERT_TRUE(sock->bindToPort(0, QStringLiteral("lo")));
    int receive = 0, send = 0;
    // Descriptors are read on the socket queue, where socket4FD() returns the real descriptor.
    sock->performBlock([&] {
        socklen_t l = sizeof(int);
        ::getsockopt(sock->socket4FD(), SOL_SOCKET, SO_RCVBUF, &receive, &l);
        l = sizeof(int);
        ::getsockopt(sock->socket4FD(), SOL_SOCKET, SO_SNDBUF, &send, &l);
    });
    const int fresh = ::socket(AF_INET, SOCK_DGRAM, 0);
    len = sizeof(int);
    ::getsockopt(fresh, SOL_SOCKET, SO_RCVBUF, &defaultReceive, &len);
    ::close(fresh);
    EXPECT_GE(receive, defaultReceive);
    // The receive buffer is at least 65535 bytes, whatever the receive limit.
    EXPECT_GE(receive, 65535);
    EXPECT_GE(send, defaultSend);
    EXPECT_EQ(UdpSocket::hostFromAddress(sock->localAddress()), "127.0.0.1"); // "lo" by name
    EXPECT_EQ(sock->socket4FD(), -1); // descriptors only on the socket queue
}

// isClosed() answers without waiting for the socket queue, but never misses a request of the
// caller's own that opens or closes the sockets and is still on its way there.
TEST_F(UdpSocketTest, IsClosedSeesTheCallersOwnOpeningAndClosingRequests) {
    RawPeer peer;
    struct Case {
        const char *name;
        std::function<void(UdpSocket &)> before; // leaves the socket open or closed
        std::function<void(UdpSocket &)> request;
        bool closedAfter;
    };
    // A one-datagram send that opens closed sockets.
    const auto send = [&](UdpSocket &s) { s.sendData("x", QStringLiteral("127.0.0.1"), peer.port(), -1, 1); };
    const std::vector<Case> cases = {
        {"first datagram opens", [](UdpSocket &) {}, send, false},
        {"datagram after a close opens again",
         [](UdpSocket &s) {
             s.enableBroadcast(true);
             s.close();
         },
         send, false},
        {"close after sending, nothing queued", [](UdpSocket &s) { s.enableBroadcast(true); },
         [](UdpSocket &s) { s.closeAfterSending(); }, true},
        {"datagram on open sockets", [](UdpSocket &s) { s.enableBroadcast(true); }, send, false},
    };
    for (const Case &c : cases) {
        // Twenty rounds per case, because the request and the isClosed() call race each other.
        for (int round = 0; round < 20; ++round) {
            auto sock = makeSocket();
            sock->setIPv6Enabled(false);
            c.before(*sock);
            // Another thread holds the socket queue, so the request still waits there when
            // isClosed() asks; a third lets it go a little later.
            std::atomic<bool> holding{false}, release{false};
            // Holds the socket queue in a sync block that spins until release is set, so the
            // request made next must wait behind it.
            std::thread holder([&, q = sock->socketQueue()] {
                q->sync([&] {
                    holding = true;
                    while (!release) std::this_thread::yield();
                });
            });
            while (!holding) std::this_thread::yield();
            c.request(*sock);
            // Frees the queue about 2 ms later, while or after isClosed() is asking.
            std::thread releaser([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                release = true;
            });
            // Must already reflect the queued request: opened by a send, closed by
            // close-after-sending with nothing queued.
            const bool closed = sock->isClosed();
            releaser.join();
            holder.join();
            ASSERT_EQ(closed, c.closedAfter) << c.name << ", round " << round;
            // Closes each round's socket before the next one is made.
            sock->close();
        }
    }
}

TEST_F(UdpSocketTest, DatagramsWithNoFamilyToGoOutOnAreReportedNotSent) {
    auto sock = makeSocket();
    sock->setIPv4Enabled(false);
    sock->setIPv6Enabled(false);
    // With both families disabled, each datagram is reported as not sent, and the socket is never
    // opened.
    sock->sendData("a", QStringLiteral("127.0.0.1"), 9, -1, 1);
    sock->sendData("b", QStringLiteral("127.0.0.1"), 9, -1, 2);
    ASSERT_TRUE(waitUntil([&] { return recorder->events.size() == 2; }));
    spinFor(30);
    EXPECT_EQ(recorder->kinds(), "notsent:1 notsent:2");
    EXPECT_EQ(recorder->events[0].error.localizedDescription(),
              "Both IPv4 and IPv6 have been disabled. Must enable at least one protocol first.");
    EXPECT_TRUE(sock->isClosed());
}

// Both families bound to loopback: datagrams on either socket arrive, each with its own
// family's sender address, and a send to "::1" goes out on the IPv6 socket.
TEST_F(UdpSocketTest, DualStackReceivesOnBothFamilies) {
    // Probes for an IPv6 loopback by binding a plain socket to ::1; without one the test is
    // skipped.
    const int probe = ::socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 lo6{};
    lo6.sin6_family = AF_INET6;
    lo6.sin6_addr = in6addr_loopback;
    const bool haveSix = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr *>(&lo6), sizeof lo6) == 0;
    if (probe >= 0) ::close(probe);
    if (!haveSix) GTEST_SKIP() << "no IPv6 loopback here";

    auto sock = makeSocket();
    // "localhost" with both families enabled binds one socket per family, each with its own port.
    ASSERT_TRUE(sock->bindToPort(0, QStringLiteral("localhost")));
    ASSERT_TRUE(sock->beginReceiving());
    const uint16_t port4 = sock->localPort_IPv4();
    const uint16_t port6 = sock->localPort_IPv6();
    ASSERT_NE(port4, 0);
    ASSERT_NE(port6, 0);

    // Shares the recorder, so it holds both the sender's sent events and the receiver's recv
    // events.
    auto sender = UdpSocket::create(recorder, dispatch::Queue::main());
    for (int i = 0; i < 5; ++i) {
        sender->sendData("four" + QByteArray::number(i), QStringLiteral("127.0.0.1"), port4, -1, i);
        sender->sendData("six" + QByteArray::number(i), QStringLiteral("::1"), port6, -1, 10 + i);
    }
    ASSERT_TRUE(waitUntil([&] { return recorder->count("recv") == 10; })) << recorder->kinds();
    QStringList four, six;
    for (const auto &e : recorder->of("recv")) {
        const QString host = UdpSocket::hostFromAddress(e.address);
        (host == "::1" ? six : four) << QString::fromLatin1(e.data);
        EXPECT_TRUE(host == "::1" || host == "127.0.0.1") << host.toStdString();
    }
    EXPECT_EQ(four.join(' '), "four0 four1 four2 four3 four4");
    EXPECT_EQ(six.join(' '), "six0 six1 six2 six3 six4");
    EXPECT_EQ(recorder->count("sent"), 10);
}

TEST_F(UdpSocketTest, BroadcastNeedsAnIPv4Socket) {
    auto sock = makeSocket();
    sock->setIPv4Enabled(false);
    SocketError err;
    // Fails because there is no IPv4 socket, yet no error is filled in.
    EXPECT_FALSE(sock->enableBroadcast(true, &err));
    EXPECT_TRUE(err.isNull());
}

// Only an error of the descriptor itself closes the socket (here it stops being a socket).
TEST_F(UdpSocketTest, BrokenDescriptorClosesWithTheSendError) {
    RawPeer peer;
    auto sock = makeSocket();
    sock->setIPv6Enabled(false);
    ASSERT_TRUE(sock->enableBroadcast(true));
    // Replaces the IPv4 socket's descriptor with /dev/null on the socket queue, so the next send
    // fails with ENOTSOCK.
    sock->performBlock([&] {
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        ::dup2(null, sock->socket4FD());
        ::close(null);
    });
    sock->sendData("x", QStringLiteral("127.0.0.1"), peer.port(), -1, 1);
    ASSERT_TRUE(waitUntil([&] { return recorder->count("close") == 1; }));
    spinFor(30);
    // The failure on the descriptor closes the socket with that error; the datagram itself gets no
    // callback of its own.
    EXPECT_EQ(recorder->kinds(), "close:0"); // the datagram gets no callback of its own
    const SocketError err = recorder->events[0].error;
    EXPECT_EQ(err.domain(), "POSIXErrorDomain");
    EXPECT_EQ(err.code(), ENOTSOCK);
    EXPECT_EQ(err.userInfo().value(UdpSocket::kFailureReasonKey).toString(), "Error in send() function.");
    EXPECT_TRUE(sock->isClosed());
    // The next datagram opens fresh sockets.
    sock->sendData("y", QStringLiteral("127.0.0.1"), peer.port(), -1, 2);
    EXPECT_EQ(peer.receive(), QByteArray("y"));
    ASSERT_TRUE(waitUntil([&] { return recorder->count("sent") == 1; }));
    EXPECT_EQ(recorder->kinds(), "close:0 sent:2");
}

// Random datagrams of every size at the receive path: nothing crashes, every datagram the system
// carried arrives intact and in order, and the socket keeps receiving.
TEST_F(UdpSocketTest, RandomDatagramsNeverStopTheReceivePath) {
    auto sock = makeReceiver();
    RawPeer peer;
    // A fixed seed makes the sizes and bytes the same on every run.
    std::mt19937 rng(20261210);
    std::uniform_int_distribution<int> size(0, 65535);
    std::vector<QByteArray> expected;
    for (int i = 0; i < 200; ++i) {
        // The first four sizes are fixed edge cases: empty, one byte, the largest payload the
        // system sends, and a size above it.
        const int n = i < 4 ? std::array{0, 1, 65507, 65535}[i] : size(rng);
        QByteArray d(n, Qt::Uninitialized);
        for (int k = 0; k < n; ++k) d[k] = char(rng());
        const ssize_t sent = peer.sendTo(sock->localPort(), d);
        // Skipped datagrams are left out of the expected list.
        if (sent <= 0) continue; // above 65507 the system refuses it; an empty one is dropped
        expected.push_back(d);
        // One at a time: UDP may drop a burst of 64 KiB datagrams, and every one is checked.
        ASSERT_TRUE(waitUntil([&] { return recorder->count("recv") == int(expected.size()); }))
            << "datagram " << i << " of " << n << " bytes";
    }
    // A last datagram proves that receiving still works; up to 10000 ms is allowed.
    peer.sendTo(sock->localPort(), "still here");
    ASSERT_TRUE(waitUntil([&] { return recorder->count("recv") == int(expected.size()) + 1; }, 10000))
        << recorder->count("recv") << " of " << expected.size() + 1;
    const auto got = recorder->of("recv");
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(got[i].data, expected[i]) << "datagram " << i;
    EXPECT_EQ(got.back().data, "still here");
    EXPECT_EQ(recorder->count("close"), 0);
    EXPECT_FALSE(sock->isClosed());
}

} // namespace

namespace {

// Bytes the kernel still holds in the socket's receive queue.
uint32_t kernelReceiveQueue(UdpSocket &sock) {
    // SO_MEMINFO fills an array of SK_MEMINFO_VARS counters; it is read on the socket queue
    // because only there is socketFD() valid, and a failed call leaves the array zero.
    uint32_t memory[SK_MEMINFO_VARS] = {};
    sock.performBlock([&] {
        socklen_t len = sizeof memory;
        ::getsockopt(sock.socketFD(), SOL_SOCKET, SO_MEMINFO, memory, &len);
    });
    // Memory the kernel holds for data waiting to be read on this socket; zero means that nothing
    // is waiting.
    return memory[SK_MEMINFO_RMEM_ALLOC];
}

} // namespace

TEST_F(UdpSocketTest, AStalledDelegateLeavesTheFloodInTheKernel) {
    // The delegate's queue does not run until the test lets it: its drain steps are held here.
    std::mutex heldMutex;
    std::vector<dispatch::Queue::Block> held;
    // Every block posted to the main queue is kept here instead of running, so the recorder
    // receives nothing until the test runs them.
    dispatch::Queue::setMainPoster([&](dispatch::Queue::Block block) {
        std::lock_guard lock(heldMutex);
        held.push_back(std::move(block));
    });
    struct RestorePoster {
        // Restores normal posting on every exit, including an early return from a failed ASSERT.
        ~RestorePoster() { dispatch::Queue::setMainPoster(nullptr); }
    } restore;
    auto sock = makeReceiver();
    const uint16_t port = sock->localPort();
    // Room in the kernel for the whole flood, so that nothing is lost there.
    sock->performBlock([&] {
        // 8 MiB of kernel buffer holds all 2000 datagrams, so none is lost while the delegate is
        // stalled.
        const int big = 8 << 20;
        if (::setsockopt(sock->socketFD(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) < 0)
            ::setsockopt(sock->socketFD(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    });
    constexpr int kFlood = 2000;
    RawPeer peer;
    // Each payload is its index padded to 8 digits: 42 is "00000042".
    for (int i = 0; i < kFlood; ++i)
        ASSERT_GT(peer.sendTo(port, QByteArray::number(i).rightJustified(8, '0')), 0);
    spinFor(300);
    // With deliveries held back, the socket must stop reading and leave the rest in the kernel
    // instead of buffering it all.
    EXPECT_GT(kernelReceiveQueue(*sock), 0u) << "everything was read although nobody took it";

    // Normal posting is restored before the held blocks run, so anything they post runs in the
    // usual way.
    dispatch::Queue::setMainPoster(nullptr);
    std::vector<dispatch::Queue::Block> release;
    {
        std::lock_guard lock(heldMutex);
        release.swap(held);
    }
    for (auto &block : release) block();
    // Up to 10000 ms for every datagram to arrive after the release.
    ASSERT_TRUE(waitUntil([&] { return recorder->count("recv") == kFlood; }, 10000))
        << recorder->count("recv") << " of " << kFlood;
    const auto received = recorder->of("recv");
    for (int i = 0; i < kFlood; ++i)
        ASSERT_EQ(received[size_t(i)].data, QByteArray::number(i).rightJustified(8, '0')) << "at " << i;
}

TEST_F(UdpSocketTest, EachFamilyHoldsOneDescriptor) {
    makeReceiver()->close(); // the runtime's own descriptors exist from here on
    spinFor(20);
    // Counts the entries in /proc/self/fd; System is included because sockets and other
    // non-regular files are listed only with it.
    const int before = int(QDir("/proc/self/fd").entryList(QDir::NoDotAndDotDot | QDir::System).size());
    auto sock = makeReceiver();
    spinFor(20);
    const int after = int(QDir("/proc/self/fd").entryList(QDir::NoDotAndDotDot | QDir::System).size());
    // An IPv4-only receiver adds exactly one descriptor.
    EXPECT_EQ(after - before, 1);
}

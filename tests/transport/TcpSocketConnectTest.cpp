// Listening, accepting, connecting and closing against raw POSIX peers on 127.0.0.1.
#include "TcpTestSupport.h"

#include "platform/dispatch/Queue.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <atomic>
#include <cmath>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>

using namespace tcptest;

namespace {

std::shared_ptr<TcpSocket> makeSocket(const std::shared_ptr<Recorder> &rec) {
    // Every socket made here reports to the given recorder on the main dispatch queue.
    return TcpSocket::create(rec, dispatch::Queue::main());
}

// The error names the failing system call under NSLocalizedFailureReason in its user info.
QString reasonOf(const SocketError &e) { return e.userInfo().value("NSLocalizedFailureReason").toString(); }

TEST(TcpSocketConnect, RefusedEndsInExactlyOneDisconnect) {
    auto rec = std::make_shared<Recorder>();
    auto sock = makeSocket(rec);
    // refusedPort comes from TcpTestSupport.h. The connect below is expected to fail there with
    // ECONNREFUSED.
    const uint16_t port = refusedPort();
    sock->readDataToData(TcpSocket::CRLFData(), -1, 1); // before the connect: dropped
    SocketError err;
    // The refusal is not known yet, so the call itself succeeds. The failure arrives later as a
    // disconnect.
    ASSERT_TRUE(sock->connectToHost("127.0.0.1", port, 5, &err));
    // The write and read are queued behind a connect that will fail. The recorded events show that
    // neither reports.
    sock->writeData("never", -1, 2);
    sock->readDataToData(TcpSocket::CRLFData(), -1, 3);
    ASSERT_TRUE(rec->waitDisconnect());
    // This waits a while longer so a duplicate disconnect would be recorded before the events are
    // checked.
    spinFor(300);
    // The only event is one disconnect, carrying the POSIX domain and ECONNREFUSED as its code.
    EXPECT_EQ(rec->events, QStringList({QString("disconnect:POSIXErrorDomain:%1").arg(ECONNREFUSED)}));
    EXPECT_EQ(reasonOf(rec->lastError), QString("Error in connect() function"));
    EXPECT_TRUE(sock->isDisconnected());
}

TEST(TcpSocketConnect, QueuedRequestsRunOnceConnected) {
    auto rec = std::make_shared<Recorder>();
    auto sock = makeSocket(rec);
    RawServer server;
    SocketError err;
    ASSERT_TRUE(sock->connectToHost("127.0.0.1", server.port(), 5, &err));
    // The write and the read are requested before the server has accepted. They wait in the
    // socket's queues until the connection is up.
    sock->writeData("ping\r\n", 5, 1);
    sock->readDataToData(TcpSocket::CRLFData(), 5, 2);
    ASSERT_TRUE(server.accept());
    // The write report is awaited before the server replies, so the read follows the write.
    ASSERT_TRUE(waitUntil([&] { return rec->events.contains("write:1"); }));
    server.send("pong\r\n");
    ASSERT_TRUE(waitUntil([&] { return !rec->reads.empty(); }));
    // A read to CRLF delivers the terminator along with the data.
    EXPECT_EQ(rec->reads.front(), QByteArray("pong\r\n"));
    EXPECT_EQ(rec->events.first(), QString("connect:127.0.0.1"));
    char buf[16] = {};
    // The server received exactly the six bytes of the write, with nothing added.
    EXPECT_EQ(::recv(server.peer(), buf, sizeof buf, MSG_DONTWAIT), 6);
}

TEST(TcpSocketConnect, SynchronousChecksFailWithoutChangingState) {
    auto rec = std::make_shared<Recorder>();
    auto sock = makeSocket(rec);
    SocketError err;
    // An empty host fails at once with a parameter error, and no disconnect follows.
    EXPECT_FALSE(sock->connectToHost("", 1, 5, &err));
    EXPECT_EQ(err.code(), TcpSocketBadParamError);
    RawServer server;
    ASSERT_TRUE(sock->connectToHost("127.0.0.1", server.port(), 5, &err));
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(waitUntil([&] { return sock->isConnected(); }));
    // A connect on a connected socket fails synchronously with the configuration error and leaves
    // the connection up.
    EXPECT_FALSE(sock->connectToHost("127.0.0.1", server.port(), 5, &err));
    EXPECT_EQ(err.domain(), QString(kTcpSocketErrorDomain));
    EXPECT_EQ(err.code(), TcpSocketBadConfigError);
    EXPECT_EQ(err.localizedDescription(),
              QString("Attempting to connect while connected or accepting connections. Disconnect first."));
    EXPECT_TRUE(sock->isConnected());

    // An empty weak pointer means there is no delegate. The connect is refused before any system
    // call.
    auto orphan = TcpSocket::create(std::weak_ptr<TcpSocketDelegate>(), dispatch::Queue::main());
    EXPECT_FALSE(orphan->connectToHost("127.0.0.1", server.port(), 5, &err));
    EXPECT_EQ(err.localizedDescription(),
              QString("Attempting to connect without a delegate. Set a delegate first."));
}

TEST(TcpSocketConnect, DisconnectReportsOnlyStartedSockets) {
    auto rec = std::make_shared<Recorder>();
    auto sock = makeSocket(rec);
    // A socket that never started gives no disconnect report.
    sock->disconnect();
    spinFor(100);
    EXPECT_TRUE(rec->events.isEmpty());

    RawServer server;
    SocketError err;
    // User data set before the connect is checked after the disconnect, to show it outlives the
    // connection.
    sock->setUserData(std::make_shared<int>(42));
    ASSERT_TRUE(sock->connectToHost("127.0.0.1", server.port(), 5, &err));
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(waitUntil([&] { return sock->isConnected(); }));
    sock->disconnect();
    // The second disconnect adds no event: the list below holds one "disconnect".
    sock->disconnect();
    ASSERT_TRUE(rec->waitDisconnect());
    spinFor(100);
    EXPECT_EQ(rec->events, QStringList({"connect:127.0.0.1", "disconnect"}));
    ASSERT_TRUE(sock->userData());
    EXPECT_EQ(*std::static_pointer_cast<int>(sock->userData()), 42);
}

TEST(TcpSocketConnect, DisabledFamilyIsNeverConnectedTo) {
    // An IPv6 peer on ::1 at the same port where IPv4 refuses.
    const int fd6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = in6addr_loopback;
    int on = 1;
    ::setsockopt(fd6, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    // Port 0 lets the kernel choose, and getsockname below reads the chosen port.
    if (::bind(fd6, reinterpret_cast<sockaddr *>(&sin6), sizeof sin6) < 0) {
        ::close(fd6);
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    ::listen(fd6, 8);
    socklen_t len = sizeof sin6;
    ::getsockname(fd6, reinterpret_cast<sockaddr *>(&sin6), &len);
    const uint16_t port = ntohs(sin6.sin6_port);
    // A zero-timeout poll shows whether any connection waits in the backlog, which only an IPv6
    // connect could have made.
    auto pending = [fd6] {
        pollfd p{fd6, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    };

    auto rec = std::make_shared<Recorder>();
    auto sock = makeSocket(rec);
    sock->setIPv6Enabled(false);
    // A 50 ms delay before the other address family keeps each case short.
    sock->setAlternateAddressDelay(0.05);
    SocketError err;
    // The result below is ECONNREFUSED from IPv4, with nothing waiting on the IPv6 listener.
    ASSERT_TRUE(sock->connectToHost("localhost", port, 5, &err));
    ASSERT_TRUE(rec->waitDisconnect());
    spinFor(200);
    EXPECT_FALSE(pending()) << "an IPv6 connect was made although IPv6 is disabled";
    EXPECT_EQ(rec->lastError.code(), ECONNREFUSED);

    auto rec2 = std::make_shared<Recorder>();
    auto only6 = makeSocket(rec2);
    only6->setIPv6Enabled(false);
    // An IPv6-only host with IPv6 disabled leaves no address to try. This is reported as a
    // disconnect with TcpSocketOtherError.
    ASSERT_TRUE(only6->connectToHost("::1", port, 5, &err));
    ASSERT_TRUE(rec2->waitDisconnect());
    EXPECT_EQ(rec2->lastError.code(), TcpSocketOtherError);
    EXPECT_EQ(rec2->lastError.localizedDescription(),
              QString("IPv6 has been disabled and DNS lookup found no IPv4 address."));
    EXPECT_FALSE(pending());

    // Enabled, the same host reaches the IPv6 peer after the IPv4 refusal.
    auto rec3 = std::make_shared<Recorder>();
    auto both = makeSocket(rec3);
    both->setAlternateAddressDelay(0.05);
    ASSERT_TRUE(both->connectToHost("localhost", port, 5, &err));
    // The event text is "connect:" followed by "::1".
    EXPECT_TRUE(waitUntil([&] { return rec3->events.contains("connect:::1"); }))
        << rec3->events.join(" ").toStdString();
    ::close(fd6);
}

TEST(TcpSocketConnect, RefusedCyclesLeaveNoDescriptorBehind) {
    const uint16_t port = refusedPort();
    // The descriptor count taken before the loop must match the count after all 500 sockets are
    // gone.
    const int before = baselineDescriptors();
    int failures = 0;
    for (int i = 0; i < 500; ++i) {
        auto rec = std::make_shared<Recorder>();
        auto sock = makeSocket(rec);
        SocketError err;
        // A cycle fails if the connect call is refused, no disconnect comes within 2 s, or more
        // than one disconnect is reported.
        if (!sock->connectToHost("127.0.0.1", port, 1, &err) || !rec->waitDisconnect(2000) ||
            rec->disconnects != 1)
            ++failures;
    }
    spinFor(50);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(openDescriptors(), before);
}

TEST(TcpSocketAccept, ChildHasDelegateIsConnectedAndReadsInTheCallbackRun) {
    auto rec = std::make_shared<Recorder>();
    auto listener = makeSocket(rec);
    SocketError err;
    ASSERT_TRUE(listener->acceptOnInterface("127.0.0.1", 0, &err))
        << err.localizedDescription().toStdString();
    const uint16_t port = listener->localPort();
    ASSERT_NE(port, 0);
    QString hostSeen;
    bool connectedSeen = false;
    // This runs inside the accept callback. The read queued here must still catch bytes that
    // arrived before it.
    rec->onAccept = [&](const std::shared_ptr<TcpSocket> &child) {
        hostSeen = child->connectedHost();
        connectedSeen = child->isConnected();
        child->readDataToData(TcpSocket::CRLFData(), 5, 1);
    };
    const int client = rawConnect(port);
    ASSERT_GE(client, 0);
    // Sent at once: the bytes may arrive before the delegate hears of the child.
    ::send(client, "hi\r\n", 4, MSG_NOSIGNAL);
    ASSERT_TRUE(waitUntil([&] { return !rec->reads.empty(); }));
    EXPECT_EQ(rec->reads.front(), QByteArray("hi\r\n"));
    EXPECT_EQ(hostSeen, QString("127.0.0.1"));
    EXPECT_TRUE(connectedSeen);
    ASSERT_EQ(rec->children.size(), 1u);
    // An accepted child reports to the listener's delegate.
    EXPECT_EQ(rec->children.front()->delegate(), rec);
    EXPECT_EQ(TcpSocket::hostFromAddress(rec->children.front()->connectedAddress()), QString("127.0.0.1"));
    // On the child's own queue too: the client's end, as the kernel has it.
    sockaddr_in clientEnd{};
    socklen_t clientEndLength = sizeof clientEnd;
    ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr *>(&clientEnd), &clientEndLength), 0);
    QString hostInside;
    uint16_t portInside = 0;
    int noDelay = 0;
    // The getters and the raw descriptor are read on the child's own queue, where they are
    // expected to give real values.
    rec->children.front()->performBlock([&] {
        hostInside = rec->children.front()->connectedHost();
        portInside = rec->children.front()->connectedPort();
        socklen_t length = sizeof noDelay;
        ::getsockopt(rec->children.front()->socketFD(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &length);
    });
    EXPECT_EQ(hostInside, QString("127.0.0.1"));
    // The child's connected port is the client's local port as the kernel reports it.
    EXPECT_EQ(portInside, ntohs(clientEnd.sin_port));
    // Short exchanges leave at once: the child has TCP_NODELAY (the listener's, handed on).
    EXPECT_NE(noDelay, 0);
    ::close(client);
    ASSERT_TRUE(rec->waitDisconnect());
    EXPECT_EQ(rec->lastError.code(), 7);
}

TEST(TcpSocketAccept, RelistenOnTheSamePortAtOnce) {
    auto rec = std::make_shared<Recorder>();
    auto listener = makeSocket(rec);
    SocketError err;
    ASSERT_TRUE(listener->acceptOnPort(0, &err));
    const uint16_t port = listener->localPort();
    // A connection in the backlog at the close, too.
    const int client = rawConnect(port);
    listener->disconnect();
    // The same port can be bound again at once, despite the connection left behind.
    EXPECT_TRUE(listener->acceptOnPort(port, &err)) << err.localizedDescription().toStdString();
    auto otherRec = std::make_shared<Recorder>();
    auto other = makeSocket(otherRec);
    // A second socket on the held port fails with EADDRINUSE from bind and stays disconnected.
    EXPECT_FALSE(other->acceptOnPort(port, &err));
    EXPECT_EQ(err.domain(), QString(kTcpSocketPosixErrorDomain));
    EXPECT_EQ(err.code(), EADDRINUSE);
    EXPECT_EQ(reasonOf(err), QString("Error in bind() function"));
    EXPECT_TRUE(other->isDisconnected());
    // A socket that is already listening refuses another accept with a configuration error.
    EXPECT_FALSE(listener->acceptOnPort(port, &err));
    EXPECT_EQ(err.localizedDescription(),
              QString("Attempting to accept while connected or accepting connections. Disconnect first."));
    if (client >= 0) ::close(client);
}

TEST(TcpSocketAccept, OutOfDescriptorsBacksOffAndGoesOn) {
    auto rec = std::make_shared<Recorder>();
    auto listener = makeSocket(rec);
    SocketError err;
    ASSERT_TRUE(listener->acceptOnInterface("127.0.0.1", 0, &err));
    const uint16_t port = listener->localPort();
    // The client socket is created before the limit drops, because afterwards no descriptor could
    // be made.
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    spinFor(50);

    rlimit old{};
    ::getrlimit(RLIMIT_NOFILE, &old);
    rlimit tight = old;
    // dup returns the lowest free descriptor number, and closing it frees it again. A limit equal
    // to that number leaves no number below the limit free. For example, with 0–5 in use it
    // returns 6, and a limit of 6 blocks every new descriptor.
    const int lowestFree = ::dup(0);
    ::close(lowestFree);
    tight.rlim_cur = rlim_t(lowestFree); // no descriptor number left: accept() gets EMFILE
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    sockaddr_in sin = loopback(port);
    // The kernel completes the handshake into the backlog, so connect succeeds even though accept
    // cannot take the connection.
    const int rc = ::connect(client, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    rusage r0{}, r1{};
    ::getrusage(RUSAGE_SELF, &r0);
    spinFor(400);
    ::getrusage(RUSAGE_SELF, &r1);
    ::setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_EQ(rc, 0);
    // This adds user and system time in milliseconds, from the seconds and microsecond parts of
    // both.
    auto cpuMs = [](const rusage &r) {
        return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000.0 +
               (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1000.0;
    };
    // A listener spinning on EMFILE would burn a core for the whole 400 ms.
    EXPECT_LT(cpuMs(r1) - cpuMs(r0), 250.0);
    // No child can be made while the limit holds.
    EXPECT_TRUE(rec->children.empty());
    // After the limit is restored, the pending connection is accepted within 3 s.
    ASSERT_TRUE(waitUntil([&] { return rec->children.size() == 1; }, 3000));
    ::close(client);
}

TEST(TcpSocketGetters, NeverDeadlockFromCallbacksOrTheSocketQueue) {
    auto rec = std::make_shared<Recorder>();
    // Delegate queue = socket queue: callbacks run on the socket queue itself.
    auto queue = dispatch::Queue::create("tcp-getters");
    // The third argument is the socket queue. Sharing it with the delegate queue makes each
    // callback run on the queue its getters would otherwise dispatch to.
    auto sock = TcpSocket::create(rec, queue, queue);
    RawServer server;
    std::atomic<int> seen{0};
    QString host;
    uint16_t localPort = 0;
    rec->onConnect = [&](const std::shared_ptr<TcpSocket> &s) {
        host = s->connectedHost();
        localPort = s->localPort();
        if (s->isConnected() && !s->isDisconnected() && s->delegate() == rec && s->isIPv4()) ++seen;
        // With no read in progress the progress is NaN, and the null pointers mean no tag or
        // counts are wanted.
        float p = s->progressOfReadReturningTag(nullptr, nullptr, nullptr);
        if (std::isnan(p)) ++seen;
    };
    SocketError err;
    ASSERT_TRUE(sock->connectToHost("127.0.0.1", server.port(), 5, &err));
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(waitUntil([&] { return seen.load() == 2; }));
    EXPECT_EQ(host, QString("127.0.0.1"));
    EXPECT_NE(localPort, 0);
    int fdInside = -2;
    QString hostInside;
    sock->performBlock([&] {
        fdInside = sock->socketFD();
        hostInside = sock->connectedHost();
    });
    EXPECT_GE(fdInside, 0);
    EXPECT_EQ(hostInside, QString("127.0.0.1"));
    // Outside the socket's queue the descriptor is not handed out: -1 is returned, while inside it
    // was valid.
    EXPECT_EQ(sock->socketFD(), -1);

    // And from the main queue while the socket queue is busy with callbacks.
    auto rec2 = std::make_shared<Recorder>();
    auto sock2 = makeSocket(rec2);
    RawServer server2;
    // This second socket reports on the main queue. Its getter must answer while the first
    // socket's queue may be busy.
    rec2->onConnect = [&](const std::shared_ptr<TcpSocket> &s) {
        if (s->connectedPort() == server2.port()) ++seen;
    };
    ASSERT_TRUE(sock2->connectToHost("127.0.0.1", server2.port(), 5, &err));
    ASSERT_TRUE(server2.accept());
    ASSERT_TRUE(waitUntil([&] { return seen.load() == 3; }));
    sock->disconnect();
}

// A delegate on a queue of its own calls back into its socket synchronously from each callback,
// while a thread of the test's own asks for the writes: the reports it then runs itself (and
// those the io thread runs) come in order and never wait for the socket queue they came from.
TEST(TcpSocketGetters, CallbacksRunByTheReportingThreadMayCallBackIntoTheSocket) {
    struct Delegate : TcpSocketDelegate {
        // The mutex guards events. The delegate queue appends to them and the test thread reads
        // them at the end.
        std::mutex m;
        QStringList events;
        std::atomic<bool> ended{false};
        void note(const QString &e) {
            std::lock_guard lock(m);
            events << e;
        }
        void socketDidConnectToHost(const std::shared_ptr<TcpSocket> &s, const QString &, uint16_t) override {
            note("connect:" + s->connectedHost());
        }
        void socketDidWriteData(const std::shared_ptr<TcpSocket> &s, long tag) override {
            note(QString("write:%1:%2").arg(tag).arg(s->isConnected()));
            // The read is queued from inside the second write's report, and its tag 3 appears in
            // the event list.
            if (tag == 2) s->readDataToLength(4, 5, 3);
        }
        void socketDidReadData(const std::shared_ptr<TcpSocket> &s, const QByteArray &data,
                               long tag) override {
            note(QString("read:%1:%2:%3")
                     .arg(tag)
                     .arg(QString::fromLatin1(data))
                     .arg(s->connectedPort() != 0));
            // The disconnect comes from inside the read callback, and its own report must still
            // arrive.
            s->disconnect();
        }
        void socketDidDisconnect(const std::shared_ptr<TcpSocket> &, const SocketError &) override {
            note("disconnect");
            ended = true;
        }
    };
    auto delegate = std::make_shared<Delegate>();
    // The delegate runs on a queue of its own, apart from the socket queue and the main queue.
    auto sock = TcpSocket::create(delegate, dispatch::Queue::create("tcp-hand-off-delegate"));
    RawServer server;
    std::atomic<bool> connected{false}, wrote{false};
    std::thread caller([&] {
        SocketError err;
        if (!sock->connectToHost("127.0.0.1", server.port(), 5, &err)) {
            wrote = true;
            return;
        }
        while (!connected.load()) std::this_thread::yield();
        sock->writeData("ab", -1, 1);
        sock->writeData("cd", -1, 2);
        wrote = true;
    });
    const bool accepted = server.accept();
    connected = true;
    caller.join();
    ASSERT_TRUE(accepted);
    char got[4] = {};
    size_t have = 0;
    ASSERT_TRUE(waitUntil([&] {
        // Non-blocking receives add to the buffer until all four bytes, "ab" then "cd", are in.
        const ssize_t n = ::recv(server.peer(), got + have, sizeof got - have, MSG_DONTWAIT);
        if (n > 0) have += size_t(n);
        return have == sizeof got;
    }));
    EXPECT_EQ(QByteArray(got, 4), QByteArray("abcd"));
    server.send("pong");
    ASSERT_TRUE(waitUntil([&] { return delegate->ended.load(); }));
    std::lock_guard lock(delegate->m);
    // The recorded order is connect, both writes in tag order, the read, then one disconnect.
    EXPECT_EQ(delegate->events,
              (QStringList{"connect:127.0.0.1", "write:1:1", "write:2:1", "read:3:pong:1", "disconnect"}));
}

TEST(TcpSocketUnix, PathTooLongIsAnErrorAndShortOneWorks) {
    auto rec = std::make_shared<Recorder>();
    auto sock = makeSocket(rec);
    // 200 characters plus the temp path exceed what a Unix socket address path can hold.
    const QString longPath = QDir::tempPath() + "/" + QString(200, 'p');
    SocketError err;
    // An over-long path yields an empty address, and both accept and connect refuse it with a
    // parameter error.
    EXPECT_TRUE(TcpSocket::getInterfaceAddressFromUrl(QUrl::fromLocalFile(longPath)).isEmpty());
    EXPECT_FALSE(sock->acceptOnUrl(QUrl::fromLocalFile(longPath), &err));
    EXPECT_EQ(err.code(), TcpSocketBadParamError);
    EXPECT_FALSE(sock->connectToUrl(QUrl::fromLocalFile(longPath), 1, &err));
    EXPECT_EQ(err.code(), TcpSocketBadParamError);

    QTemporaryDir dir;
    const QUrl url = QUrl::fromLocalFile(dir.filePath("s"));
    rec->onAccept = [](const std::shared_ptr<TcpSocket> &child) {
        child->readDataToData(TcpSocket::LFData(), 5, 1);
    };
    ASSERT_TRUE(sock->acceptOnUrl(url, &err)) << err.localizedDescription().toStdString();
    auto crec = std::make_shared<Recorder>();
    auto client = makeSocket(crec);
    ASSERT_TRUE(client->connectToUrl(url, 5, &err)) << err.localizedDescription().toStdString();
    client->writeData("unix\n", 5, 1);
    ASSERT_TRUE(waitUntil([&] { return !rec->reads.empty(); }));
    EXPECT_EQ(rec->reads.front(), QByteArray("unix\n"));
    sock->disconnect();
    // Disconnecting the listener removes its socket file.
    EXPECT_FALSE(QFile::exists(url.toLocalFile()));
}

} // namespace

namespace {

TEST(TcpSocketConnect, AdoptsAConnectedDescriptor) {
    RawServer server;
    const int fd = rawConnect(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(server.accept());
    auto rec = std::make_shared<Recorder>();
    SocketError err;
    // The descriptor is already connected, so the socket reports connected at once and reads from
    // it without a connect.
    auto sock = TcpSocket::socketFromConnectedSocketFD(fd, rec, dispatch::Queue::main(), nullptr, &err);
    ASSERT_TRUE(sock);
    EXPECT_TRUE(sock->isConnected());
    sock->readDataToData(TcpSocket::LFData(), 5, 1);
    server.send("adopted\n");
    ASSERT_TRUE(waitUntil([&] { return !rec->reads.empty(); }));
    EXPECT_EQ(rec->reads.front(), QByteArray("adopted\n"));

    // A socket that was never connected is refused with TcpSocketOtherError. The caller keeps it
    // and closes it here.
    const int loose = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_FALSE(TcpSocket::socketFromConnectedSocketFD(loose, rec, dispatch::Queue::main(), nullptr, &err));
    EXPECT_EQ(err.code(), TcpSocketOtherError);
    ::close(loose);
}

} // namespace

namespace {

TEST(TcpSocketUnix, AConnectWithATimeoutStaysUpPastIt) {
    QTemporaryDir dir;
    const QUrl url = QUrl::fromLocalFile(dir.filePath("s"));
    auto rec = std::make_shared<Recorder>();
    auto listener = makeSocket(rec);
    SocketError err;
    ASSERT_TRUE(listener->acceptOnUrl(url, &err)) << err.localizedDescription().toStdString();
    auto crec = std::make_shared<Recorder>();
    auto client = makeSocket(crec);
    // The connect time-out is 0.2 s, and it must not end the connection once the connect has
    // succeeded.
    ASSERT_TRUE(client->connectToUrl(url, 0.2, &err)) << err.localizedDescription().toStdString();
    ASSERT_TRUE(waitUntil([&] { return rec->children.size() == 1; }));
    spinFor(600); // three times the connect time-out
    EXPECT_EQ(crec->disconnects, 0) << crec->events.join(' ').toStdString();
    EXPECT_TRUE(client->isConnected());
    client->disconnect();
    listener->disconnect();
}

// A connect the system refuses on the spot (TCP to the limited broadcast address): one
// disconnect with the system's error, and the socket takes the next connect.
struct ImmediateFailure {
    const char *name;
    std::function<bool(TcpSocket &, SocketError *)> connect;
};

class ImmediateFailures : public ::testing::TestWithParam<ImmediateFailure> {};

QByteArray broadcastAddress() {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(9);
    sin.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    return QByteArray(reinterpret_cast<const char *>(&sin), sizeof sin);
}

TEST_P(ImmediateFailures, EndOnceAndLeaveTheSocketFreeForTheNextConnect) {
    auto rec = std::make_shared<Recorder>();
    auto sock = makeSocket(rec);
    SocketError err;
    ASSERT_TRUE(GetParam().connect(*sock, &err)) << err.localizedDescription().toStdString();
    ASSERT_TRUE(rec->waitDisconnect());
    spinFor(100);
    // The system refuses TCP to this address with ENETUNREACH. That appears as one disconnect and
    // nothing else.
    EXPECT_EQ(rec->events, QStringList{QString("disconnect:POSIXErrorDomain:%1").arg(ENETUNREACH)});
    EXPECT_EQ(reasonOf(rec->lastError), "Error in connect() function");
    EXPECT_TRUE(sock->isDisconnected());

    // After the immediate failure the same object connects normally, so no stale state is left
    // from the first attempt.
    RawServer server;
    ASSERT_TRUE(sock->connectToHost("127.0.0.1", server.port(), 5, &err))
        << err.localizedDescription().toStdString();
    ASSERT_TRUE(server.accept());
    EXPECT_TRUE(waitUntil([&] { return sock->isConnected(); }));
    sock->disconnect();
}

// Three entry points run the same checks, and each instance is named by its name field.
INSTANTIATE_TEST_SUITE_P(
    EntryPoints, ImmediateFailures,
    ::testing::Values(ImmediateFailure{"AddressWithoutTimeout",
                                       [](TcpSocket &s, SocketError *e) {
                                           return s.connectToAddress(broadcastAddress(), e);
                                       }},
                      ImmediateFailure{"AddressWithTimeout",
                                       [](TcpSocket &s, SocketError *e) {
                                           return s.connectToAddress(broadcastAddress(), 5, e);
                                       }},
                      ImmediateFailure{"Host",
                                       [](TcpSocket &s, SocketError *e) {
                                           // The address as text goes through host resolution and
                                           // reaches the same immediate failure.
                                           return s.connectToHost("255.255.255.255", 9, 5, e);
                                       }}),
    [](const ::testing::TestParamInfo<ImmediateFailure> &info) { return std::string(info.param.name); });

} // namespace

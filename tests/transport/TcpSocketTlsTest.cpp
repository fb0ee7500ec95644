// TLS in place over loopback: a TcpSocket listener and client, or a raw POSIX peer, with a
// self-signed certificate made for the run.
#include "TcpTestSupport.h"

#include "platform/dispatch/Queue.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>

#include <gtest/gtest.h>

#include <sys/ioctl.h>

using namespace tcptest;

namespace {

// Used as the certificate's common name, as its only DNS subject alternative name, and as the peer
// name the trusted cases ask for; the WrongPeerName case asks for "other.test" and expects the
// handshake to end with a TLS error.
constexpr const char *kHostName = "murnavell.test";

// The server's identity (key and certificate, PEM), made once with the openssl tool.
const QByteArray &identity() {
    // A function-local static is initialized once, on the first call, so the openssl tool runs
    // once per test run and every later call returns the same bytes; on any failure the lambda
    // returns an empty array, which the tests check before using it.
    static QByteArray pem = [] {
        // The temporary directory and its two files are removed when the lambda returns, after
        // their contents have been read into memory.
        QTemporaryDir dir;
        const QString key = dir.filePath("key.pem"), cert = dir.filePath("cert.pem");
        QProcess p;
        p.start("openssl",
                {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", key, "-out", cert, "-days", "2", "-subj", QString("/CN=%1").arg(kHostName),
                 "-addext", QString("subjectAltName=DNS:%1").arg(kHostName)});
        // The wait allows up to 20000 ms; a timeout or a non-zero exit code gives the empty
        // identity.
        if (!p.waitForFinished(20000) || p.exitCode() != 0) return QByteArray();
        QFile k(key), c(cert);
        if (!k.open(QIODevice::ReadOnly) || !c.open(QIODevice::ReadOnly)) return QByteArray();
        // Key first, then certificate, joined into one PEM blob, which becomes the single element
        // of the certificates list in serverSettings().
        return k.readAll() + c.readAll();
    }();
    return pem;
}

QVariantMap serverSettings() {
    // Server role plus a one-element certificate list holding the combined key and certificate
    // PEM.
    return {{kTcpSocketSSLIsServer, true}, {kTcpSocketSSLCertificates, QVariantList{identity()}}};
}

// Adds the TLS callbacks to the shared Recorder: "secure" when a handshake completes and "trust:N"
// whenever a certificate chain of N entries is offered for manual evaluation.
class TlsRecorder : public Recorder {
public:
    // Manual trust: the answers given, in order, or none (the callback is not taken).
    std::vector<bool> trustAnswers{true};
    // When false, the trust callback returns false without ever calling the handler.
    bool takesTrust = true;
    // Incremented on every offer, including offers the delegate declines.
    int trustOffers = 0;

    void socketDidSecure(const std::shared_ptr<TcpSocket> &) override { events << "secure"; }
    // With the self-signed server identity the chain has one certificate, which is where the
    // "trust:1" entries in the expected flows come from.
    bool socketDidReceiveTrust(const std::shared_ptr<TcpSocket> &, const QList<QByteArray> &chain,
                               std::function<void(bool)> handler) override {
        ++trustOffers;
        events << QString("trust:%1").arg(chain.size());
        if (!takesTrust) return false;
        // Every configured answer is passed on in order; with {true, false} the handler is called
        // twice, and the FirstOfTwoAnswersCounts case expects the socket to act only on the first.
        for (bool answer : trustAnswers) handler(answer);
        return true;
    }
    // Reads and the TLS events only (no write callbacks).
    QStringList flow() const {
        QStringList out;
        for (const QString &e : events)
            if (!e.startsWith("write:") && !e.startsWith("partial:")) out << e;
        return out;
    }
};

// A listener on 127.0.0.1 whose accepted child runs `onChild`; the client connects to it.
struct Pair {
    // Both recorders and both sockets deliver on the main queue; the listener's recorder also
    // collects the accepted children.
    std::shared_ptr<TlsRecorder> serverRec = std::make_shared<TlsRecorder>();
    std::shared_ptr<TlsRecorder> clientRec = std::make_shared<TlsRecorder>();
    std::shared_ptr<TcpSocket> listener = TcpSocket::create(serverRec, dispatch::Queue::main());
    std::shared_ptr<TcpSocket> client = TcpSocket::create(clientRec, dispatch::Queue::main());

    bool connect(std::function<void(const std::shared_ptr<TcpSocket> &)> onChild) {
        // Installed before listening starts, so the first accepted child already runs the handler.
        serverRec->onAccept = std::move(onChild);
        SocketError err;
        // Port 0 lets the system choose a free port, which localPort() then reports to the client.
        if (!listener->acceptOnInterface("127.0.0.1", 0, &err)) return false;
        if (!client->connectToHost("127.0.0.1", listener->localPort(), 5, &err)) return false;
        // Succeeds only once the server has recorded an accepted child and the client reports
        // itself connected; otherwise the caller's ASSERT stops the test.
        return waitUntil([this] { return !serverRec->children.empty() && client->isConnected(); });
    }
    // Requires a successful connect(): with no accepted child, front() on the empty vector is
    // undefined.
    std::shared_ptr<TcpSocket> child() const { return serverRec->children.front(); }
};

// A TcpSocket client against a raw POSIX peer.
struct Client {
    std::shared_ptr<TlsRecorder> rec = std::make_shared<TlsRecorder>();
    std::shared_ptr<TcpSocket> sock = TcpSocket::create(rec, dispatch::Queue::main());
    RawServer server;

    bool connect() {
        SocketError err;
        // The raw server accepts only after the connect request has been issued; a failed
        // connectToHost short-circuits past accept().
        return sock->connectToHost("127.0.0.1", server.port(), 5, &err) && server.accept();
    }
};

// Percent-encoding turns the newline in a payload into %0A, so a read event compares as one
// string; "plain-c\n" becomes "plain-c%0A".
QString enc(const QByteArray &b) { return QString::fromLatin1(b.toPercentEncoding()); }
const QByteArray LF("\n");

// Both ends: a plain line each way, the switch, then a secure line each way.
void exchange(const std::shared_ptr<TcpSocket> &s, const char *name, const QVariantMap &settings) {
    // Plain traffic carries tag 1 and secure traffic tag 2, so the read events show on which side
    // of the switch each line arrived.
    s->writeData(QByteArray("plain-") + name + "\n", -1, 1);
    // The plain read is queued before startTLS, so the plain line is taken as plain text and not
    // passed to the handshake.
    s->readDataToData(LF, 10, 1);
    SocketError err;
    // Both writes and both reads are queued around this call: the plain ones go ahead of it and
    // the tls- ones after it.
    EXPECT_TRUE(s->startTLS(settings, &err));
    s->writeData(QByteArray("tls-") + name + "\n", -1, 2);
    s->readDataToData(LF, 10, 2);
}

struct HandshakeCase {
    const char *name;
    QVariantMap client;
    std::vector<bool> answers; // manual trust answers
    // False makes the client delegate decline the trust callback.
    bool takesTrust;
    QStringList clientFlow; // the client's reads and TLS events
    QString clientError;    // "domain:code" or "" for none yet
};

class Handshakes : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(Handshakes, SecureInOrderOrEndOnceWithTheTlsError) {
    ASSERT_FALSE(identity().isEmpty()) << "the openssl tool made no certificate";
    // The baseline is taken before any socket exists; the inner block destroys the pair before the
    // final descriptor check.
    const int baseline = baselineDescriptors();
    const HandshakeCase &c = GetParam();
    {
        Pair p;
        // The trust settings must be in place before connect(), because the handshake can offer
        // trust as soon as the client calls startTLS.
        p.clientRec->trustAnswers = c.answers;
        p.clientRec->takesTrust = c.takesTrust;
        ASSERT_TRUE(p.connect(
            [](const std::shared_ptr<TcpSocket> &child) { exchange(child, "s", serverSettings()); }));
        exchange(p.client, "c", c.client);
        // An empty clientError marks a case that must end secure; any other value is the
        // "domain:code" expected in the client's disconnect event.
        const bool ok = c.clientError.isEmpty();
        if (ok) {
            // Each side must see two reads, the plain line and the secure line; on failure the
            // message prints the client's flow.
            ASSERT_TRUE(waitUntil([&] {
                return p.clientRec->reads.size() == 2 && p.serverRec->reads.size() == 2;
            })) << p.clientRec->flow().join(" | ").toStdString();
            EXPECT_TRUE(p.client->isSecure());
            EXPECT_TRUE(p.child()->isSecure());
            // The server reads the client's plain line before "secure" and its tls- line after it.
            EXPECT_EQ(p.serverRec->flow(), (QStringList{"accept", "read:1:" + enc("plain-c\n"), "secure",
                                                        "read:2:" + enc("tls-c\n")}));
        } else {
            ASSERT_TRUE(p.clientRec->waitDisconnect());
            ASSERT_TRUE(p.serverRec->waitDisconnect());
            // The wait gives a second disconnect time to show, so the counts below prove that each
            // side ended exactly once.
            spinFor(200);
            EXPECT_EQ(p.clientRec->disconnects, 1);
            EXPECT_EQ(p.serverRec->disconnects, 1);
            // The server also ends with a TLS-domain error, even when the refusal comes from the
            // client's trust decision.
            EXPECT_EQ(p.serverRec->lastError.domain(), kTcpSocketSslErrorDomain);
            EXPECT_FALSE(p.client->isSecure());
        }
        QStringList expected = c.clientFlow;
        expected.prepend("connect:127.0.0.1");
        // On failure the expected client flow ends with the disconnect, so nothing may be recorded
        // after it.
        if (!ok) expected << "disconnect:" + c.clientError;
        EXPECT_EQ(p.clientRec->flow(), expected);
        // All sockets are closed explicitly so that their descriptors are released before the
        // check below.
        p.client->disconnect();
        p.listener->disconnect();
        for (auto &child : p.serverRec->children) child->disconnect();
    }
    // Closing may finish asynchronously, so the count is polled until it returns to the baseline.
    EXPECT_TRUE(waitUntil([&] { return openDescriptors() <= baseline; }))
        << openDescriptors() << " vs " << baseline;
}

// Client flow when trusted: the server's plain line, one offer of a one-certificate chain, the
// switch, then the server's tls- line.
const QStringList kSecured{"read:1:" + enc("plain-s\n"), "trust:1", "secure", "read:2:" + enc("tls-s\n")};
// Client flow when the offer is refused or declined: the plain line and the offer, with no
// "secure" and no secure read.
const QStringList kOffered{"read:1:" + enc("plain-s\n"), "trust:1"};

// Each case's name becomes the name of the generated test.
INSTANTIATE_TEST_SUITE_P(
    Table, Handshakes,
    ::testing::Values(
        HandshakeCase{"TrustedWithPeerName",
                      {{kTcpSocketManuallyEvaluateTrust, true}, {kTcpSocketSSLPeerName, kHostName}},
                      {true},
                      true,
                      kSecured,
                      ""},
        HandshakeCase{
            "TrustedWithoutNameCheck", {{kTcpSocketManuallyEvaluateTrust, true}}, {true}, true, kSecured, ""},
        // Only the first answer counts.
        HandshakeCase{"FirstOfTwoAnswersCounts",
                      {{kTcpSocketManuallyEvaluateTrust, true}},
                      {true, false},
                      true,
                      kSecured,
                      ""},
        HandshakeCase{"TrustRefused",
                      {{kTcpSocketManuallyEvaluateTrust, true}},
                      {false},
                      true,
                      kOffered,
                      "kCFStreamErrorDomainSSL:-9825"},
        // Verification on: a self-signed server is refused.
        HandshakeCase{"SelfSignedRefusedByVerification",
                      {{kTcpSocketSSLPeerName, kHostName}},
                      {},
                      true,
                      {"read:1:" + enc("plain-s\n")},
                      "kCFStreamErrorDomainSSL:-9807"},
        HandshakeCase{"WrongPeerName",
                      {{kTcpSocketManuallyEvaluateTrust, true}, {kTcpSocketSSLPeerName, "other.test"}},
                      {true},
                      true,
                      {"read:1:" + enc("plain-s\n")},
                      "kCFStreamErrorDomainSSL:-9843"},
        HandshakeCase{"DelegateTakesNoTrust",
                      {{kTcpSocketManuallyEvaluateTrust, true}},
                      {},
                      false,
                      kOffered,
                      "TcpSocketErrorDomain:8"}),
    [](const auto &info) { return std::string(info.param.name); });

struct SettingCase {
    const char *name;
    QVariantMap settings;
    QString text;
};

class RefusedSettings : public ::testing::TestWithParam<SettingCase> {};

// Settings that startTLS refuses: bytes written before the request still reach the raw peer, then
// the socket ends once with an error of code TcpSocketOtherError carrying the case's text.
TEST_P(RefusedSettings, CloseOnceWithTheTextWhenBothQueuesReachTheMarker) {
    Client c;
    ASSERT_TRUE(c.connect());
    c.sock->writeData("before", -1, 1);
    SocketError err;
    // The boolean result is not checked; the refusal is observed through the disconnect callback
    // and its error.
    c.sock->startTLS(GetParam().settings, &err);
    ASSERT_TRUE(c.rec->waitDisconnect());
    // "before" arrives whole at the raw peer, so the pending write was flushed ahead of the close.
    EXPECT_EQ(c.server.readAll(), QByteArray("before"));
    // Gives a second disconnect time to show before the count is checked.
    spinFor(100);
    EXPECT_EQ(c.rec->disconnects, 1);
    EXPECT_EQ(c.rec->lastError.code(), TcpSocketOtherError);
    EXPECT_EQ(c.rec->lastError.localizedDescription(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedSettings,
    ::testing::Values(SettingCase{"Level",
                                  {{"kCFStreamSSLLevel", "kCFStreamSocketSecurityLevelNegotiatedSSL"}},
                                  "Security option unavailable - kCFStreamSSLLevel"},
                      SettingCase{"PeerNameNotAString",
                                  {{kTcpSocketSSLPeerName, 5}},
                                  "Invalid value for kCFStreamSSLPeerName."},
                      SettingCase{"CertificatesNotAnArray",
                                  {{kTcpSocketSSLIsServer, true}, {kTcpSocketSSLCertificates, "x"}},
                                  "Invalid value for kCFStreamSSLCertificates."},
                      SettingCase{"CertificatesUnreadable",
                                  {{kTcpSocketSSLIsServer, true},
                                   {kTcpSocketSSLCertificates, QVariantList{QByteArray("junk")}}},
                                  "Error in SSLSetCertificate"},
                      SettingCase{"ManualTrustOnAServer",
                                  {{kTcpSocketSSLIsServer, true}, {kTcpSocketManuallyEvaluateTrust, true}},
                                  "Manual trust validation is not supported for server sockets"},
                      SettingCase{"VersionUnknown",
                                  {{kTcpSocketSSLProtocolVersionMin, 99}},
                                  "Error in SSLSetProtocolVersionMin"}),
    [](const auto &info) { return std::string(info.param.name); });

// A raw peer answering the handshake with garbage, for either side of it.
class GarbagePeer : public ::testing::TestWithParam<bool> {};

// With the parameter true the TcpSocket takes the TLS server role against the raw peer; with false
// it is the client, using manual trust.
TEST_P(GarbagePeer, EndsOnceWithATlsErrorAndNothingAfter) {
    const bool asServer = GetParam();
    const int baseline = baselineDescriptors();
    {
        Client c;
        ASSERT_TRUE(c.connect());
        SocketError err;
        c.sock->startTLS(asServer ? serverSettings() : QVariantMap{{kTcpSocketManuallyEvaluateTrust, true}},
                         &err);
        // A pending read stays queued across the failure; the checks below show that it never
        // completes, since the disconnect is the last event.
        c.sock->readDataToData(LF, -1, 9);
        QByteArray garbage = "GET / HTTP/1.0\r\n\r\n";
        // 20000 identical bytes follow a plain-text request line, so the handshake receives input
        // that is far longer than one read and unusable as TLS.
        garbage += QByteArray(20000, '\x16');
        c.server.send(garbage);
        ASSERT_TRUE(c.rec->waitDisconnect());
        spinFor(200);
        EXPECT_EQ(c.rec->disconnects, 1);
        EXPECT_EQ(c.rec->lastError.domain(), kTcpSocketSslErrorDomain);
        // The last recorded event must be the first disconnect event, so no read or other callback
        // follows the end.
        EXPECT_EQ(c.rec->events.last(), c.rec->events.filter("disconnect").first());
        EXPECT_FALSE(c.sock->isSecure());
    }
    EXPECT_TRUE(waitUntil([&] { return openDescriptors() <= baseline; }));
}

INSTANTIATE_TEST_SUITE_P(Sides, GarbagePeer, ::testing::Bool(),
                         [](const auto &info) { return std::string(info.param ? "Server" : "Client"); });

// Secured pair helper for the data-phase tests.
struct SecurePair : Pair {
    // Sets trust to accept, has the child start TLS as a server as soon as it is accepted, starts
    // TLS on the client, and returns true only when both sides have recorded "secure".
    bool secure() {
        clientRec->trustAnswers = {true};
        if (!connect([](const std::shared_ptr<TcpSocket> &child) {
                SocketError err;
                child->startTLS(serverSettings(), &err);
            }))
            return false;
        SocketError err;
        // Called only after connect() has returned, so the child already exists and has made its
        // own startTLS request.
        client->startTLS({{kTcpSocketManuallyEvaluateTrust, true}}, &err);
        return waitUntil(
            [this] { return clientRec->events.contains("secure") && serverRec->events.contains("secure"); });
    }
};

TEST(TcpSocketTls, TerminatorAndLengthReadsAcrossRecordsAndBufferedBytes) {
    SecurePair p;
    ASSERT_TRUE(p.secure());
    // Records of odd sizes: terminators and lengths fall inside and across them.
    QByteArray big(200000, '\0');
    for (int i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
    // The layout is "one\r\n" at bytes 0–4, "two\r\n" at 5–9, the 200000-byte alphabet block from
    // 10, then "xyz" and three LF lines.
    const QByteArray stream = "one\r\ntw" + QByteArray("o\r\n") + big + "xyz" + "l1\nl2\nl3\n";
    p.child()->writeData(stream.left(5), -1, 1);
    // Bytes 5–7 are "two", so the CRLF of the second line starts in the next write.
    p.child()->writeData(stream.mid(5, 3), -1, 2);
    // Holds that CRLF and then the first 69999 bytes of the big block; the block therefore ends in
    // the fourth write, where 130001 of its bytes, the "xyz" and the lines follow.
    p.child()->writeData(stream.mid(8, 70001), -1, 3);
    p.child()->writeData(stream.mid(70009), -1, 4);
    // Everything arrives before any read is queued; then each read queues the next from its
    // callback, so the last lines sit decrypted or inside OpenSSL with nothing left to wake
    // the readiness watch.
    ASSERT_TRUE(waitUntil([&] { return p.serverRec->events.contains("write:4"); }));
    spinFor(100);
    const QByteArray CRLF("\r\n");
    // Entry k queues the read with tag k+2; each read's callback calls the entry for its own tag,
    // so the six reads form a chain.
    std::vector<std::function<void()>> next{
        [&] { p.client->readDataToData(CRLF, -1, 2); },
        [&] { p.client->readDataToLength(size_t(big.size()) + 3, -1, 3); },
        [&] { p.client->readDataToData(LF, -1, 4); },
        [&] { p.client->readDataToData(LF, -1, 5); },
        [&] { p.client->readDataToData(LF, -1, 6); },
    };
    p.clientRec->onRead = [&](const std::shared_ptr<TcpSocket> &, const QByteArray &, long tag) {
        // Tags 1 to 5 queue the next read; tag 6 is past the end of the list, so the chain stops
        // there.
        if (size_t(tag) <= next.size()) next[size_t(tag) - 1]();
    };
    // The read with tag 1 starts the chain.
    p.client->readDataToData(CRLF, -1, 1);
    ASSERT_TRUE(waitUntil([&] { return p.clientRec->reads.size() == 6; }));
    const std::vector<QByteArray> expected{"one\r\n", "two\r\n", big + "xyz", "l1\n", "l2\n", "l3\n"};
    EXPECT_EQ(p.clientRec->reads, expected);
}

// The client greets and starts TLS at once; its first handshake bytes sit right behind the
// greeting when the server reads it by length, and the server's handshake must still get them.
TEST(TcpSocketTls, HandshakeBytesRightBehindALengthReadReachTheHandshake) {
    // The child does nothing on accept, so neither reading nor TLS starts on the server until the
    // test asks.
    Pair p;
    ASSERT_TRUE(p.connect([](const std::shared_ptr<TcpSocket> &) {}));
    p.clientRec->trustAnswers = {true};
    // The five-byte greeting goes out first, and the client's handshake bytes follow on the same
    // stream.
    p.client->writeData("HELLO", -1, 1);
    SocketError err;
    ASSERT_TRUE(p.client->startTLS({{kTcpSocketManuallyEvaluateTrust, true}}, &err));
    // Greeting and handshake bytes both wait in the server's kernel before it reads.
    ASSERT_TRUE(waitUntil([&] {
        int queued = 0;
        // FIONREAD is asked on the child's socket queue, where its descriptor is used; more than 5
        // bytes means that handshake bytes already sit behind the greeting.
        p.child()->performBlock([&] { ::ioctl(p.child()->socketFD(), FIONREAD, &queued); });
        return queued > 5;
    }));
    // Takes exactly the five greeting bytes; whatever arrived with them must stay available to the
    // handshake that starts next.
    p.child()->readDataToLength(5, -1, 1);
    // Queued right after the length read, so the read completes first and the switch happens at
    // byte 5.
    ASSERT_TRUE(p.child()->startTLS(serverSettings(), &err));
    ASSERT_TRUE(waitUntil(
        [&] { return p.clientRec->events.contains("secure") && p.serverRec->events.contains("secure"); }));
    p.client->writeData("after\n", -1, 2);
    p.child()->readDataToData(LF, -1, 2);
    ASSERT_TRUE(waitUntil([&] { return p.serverRec->reads.size() == 2; }));
    // Tag 1 is the plain greeting and tag 2 a line sent after both sides are secure.
    EXPECT_EQ(p.serverRec->reads, (std::vector<QByteArray>{"HELLO", "after\n"}));
}

TEST(TcpSocketTls, LargeWritesBothWaysArriveIntact) {
    SecurePair p;
    ASSERT_TRUE(p.secure());
    // An uneven size of 3 MiB plus 17 bytes; byte i is (7·i + i/4096) mod 256, which differs
    // across positions and across 4096-byte blocks.
    QByteArray payload(3 * 1024 * 1024 + 17, '\0');
    for (int i = 0; i < payload.size(); ++i) payload[i] = char((i * 7 + i / 4096) & 0xff);
    // Both directions carry the full payload at the same time, each with its own length read
    // queued.
    p.client->writeData(payload, -1, 1);
    p.child()->writeData(payload, -1, 1);
    p.client->readDataToLength(size_t(payload.size()), 20, 1);
    p.child()->readDataToLength(size_t(payload.size()), 20, 1);
    ASSERT_TRUE(
        waitUntil([&] { return p.clientRec->reads.size() == 1 && p.serverRec->reads.size() == 1; }, 20000));
    // The comparison is made inside EXPECT_TRUE, so a failure does not print both multi-megabyte
    // arrays.
    EXPECT_TRUE(p.clientRec->reads[0] == payload);
    EXPECT_TRUE(p.serverRec->reads[0] == payload);
}

TEST(TcpSocketTls, OrderlyCloseReachesAnIdlePeerAsCode7) {
    SecurePair p;
    ASSERT_TRUE(p.secure());
    // Our close sends close_notify: the peer sees an ordinary end.
    p.client->disconnect();
    // The server must see the end of an idle connection as an ordinary close, with the domain and
    // code checked below, not as a TLS error.
    ASSERT_TRUE(p.serverRec->waitDisconnect());
    EXPECT_EQ(p.serverRec->lastError.domain(), kTcpSocketErrorDomain);
    EXPECT_EQ(p.serverRec->lastError.code(), TcpSocketClosedError);
}

TEST(TcpSocketTls, CutMidHandshakeEndsOnceWithATlsAbort) {
    Client c;
    ASSERT_TRUE(c.connect());
    SocketError err;
    // Manual trust is used, but the raw peer never answers, so no trust offer is made.
    c.sock->startTLS({{kTcpSocketManuallyEvaluateTrust, true}}, &err);
    // A 64 KiB write is queued while the handshake is pending.
    c.sock->writeData(QByteArray(1 << 16, 'x'), -1, 1);
    // The raw peer takes the client hello, then resets.
    ASSERT_TRUE(waitUntil([&] {
        // A zero timeout checks, without blocking, whether the client's first handshake bytes are
        // readable on the raw peer.
        pollfd pfd{c.server.peer(), POLLIN, 0};
        return ::poll(&pfd, 1, 0) > 0;
    }));
    c.server.resetPeer();
    ASSERT_TRUE(c.rec->waitDisconnect());
    spinFor(100);
    EXPECT_EQ(c.rec->disconnects, 1);
    EXPECT_EQ(c.rec->lastError.domain(), kTcpSocketSslErrorDomain);
    // The exact TLS error code the socket must report when the connection is cut during the
    // handshake.
    EXPECT_EQ(c.rec->lastError.code(), -9806);
}

TEST(TcpSocketTls, WritingToAGonePeerGivesAnErrorNotASignal) {
    // The default disposition: a SIGPIPE would end this test program.
    struct sigaction old {};
    struct sigaction dfl {};
    // SIG_DFL terminates the process on SIGPIPE, so a write that raised the signal would end the
    // whole test program.
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, &old);
    {
        SecurePair p;
        p.client->setAutoDisconnectOnClosedReadStream(false); // keep writing after the peer's end
        ASSERT_TRUE(p.secure());
        // The server side closes, and the client sees its read stream end.
        p.child()->disconnect();
        ASSERT_TRUE(waitUntil([&] { return p.clientRec->events.contains("readClosed"); }));
        // Up to 50 writes of 1 KiB, 20 ms apart, stopping as soon as a disconnect is recorded;
        // writes to the closed peer must end in an error callback.
        for (int i = 0; i < 50 && p.clientRec->disconnects == 0; ++i) {
            p.client->writeData(QByteArray(1024, 'x'), -1, i);
            spinFor(20);
        }
        ASSERT_TRUE(p.clientRec->waitDisconnect());
        spinFor(50);
        EXPECT_EQ(p.clientRec->disconnects, 1);
        // The write failure is reported in the TLS error domain.
        EXPECT_EQ(p.clientRec->lastError.domain(), kTcpSocketSslErrorDomain);
    }
    ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(TcpSocketTls, AFastPeerWithNoReadQueuedIsHeldBackNotBuffered) {
    SecurePair p;
    ASSERT_TRUE(p.secure());
    // Far more than the kernel buffers on both ends hold: the write can only finish if the
    // reader decrypts into memory without bound.
    QByteArray payload(48 * 1024 * 1024, '\0');
    // Only one byte in every 4096 is set, to the block's index truncated to a char; the rest stays
    // zero.
    for (int i = 0; i < payload.size(); i += 4096) payload[i] = char(i / 4096);
    p.child()->writeData(payload, -1, 7);
    // After 700 ms with no read queued on the client, the server's write must still be unfinished,
    // because the client may not decrypt the whole payload into memory while nothing asks for it.
    spinFor(700);
    EXPECT_FALSE(p.serverRec->events.contains("write:7"));
    // One length read for the whole payload lets the pending data flow; up to 60000 ms is allowed.
    p.client->readDataToLength(size_t(payload.size()), -1, 1);
    ASSERT_TRUE(waitUntil([&] { return p.clientRec->reads.size() == 1; }, 60000));
    EXPECT_TRUE(p.clientRec->reads[0] == payload);
    // Once the client has read everything, the server's write callback arrives.
    EXPECT_TRUE(waitUntil([&] { return p.serverRec->events.contains("write:7"); }));
}

TEST(TcpSocketTls, StartTlsIgnoredUnlessStartedAndOpenAndOnlyOnce) {
    ASSERT_FALSE(identity().isEmpty());
    // Not started: nothing happens, nothing to report.
    auto rec = std::make_shared<TlsRecorder>();
    // A socket that was never connected: startTLS on it produces no callback at all.
    auto idle = TcpSocket::create(rec, dispatch::Queue::main());
    SocketError err;
    idle->startTLS({}, &err);
    spinFor(50);
    EXPECT_TRUE(rec->events.isEmpty());

    // A second request on both ends changes nothing: one handshake, one secure each.
    Pair p;
    ASSERT_TRUE(p.connect([](const std::shared_ptr<TcpSocket> &child) {
        SocketError e;
        child->startTLS(serverSettings(), &e);
        // The second request carries the kCFStreamSSLLevel key, which the Level case in
        // RefusedSettings refuses with a disconnect; the flow below shows no such disconnect, so
        // the second request is not applied.
        child->startTLS({{"kCFStreamSSLLevel", 1}}, &e);
        child->readDataToData(LF, -1, 1);
    }));
    p.client->startTLS({{kTcpSocketManuallyEvaluateTrust, true}}, &err);
    p.client->startTLS({{"kCFStreamSSLLevel", 1}}, &err);
    p.client->writeData("after\n", -1, 1);
    ASSERT_TRUE(waitUntil([&] { return p.serverRec->reads.size() == 1; }));
    EXPECT_EQ(p.serverRec->reads[0], QByteArray("after\n"));
    // One trust offer and one "secure" on the client: a single handshake took place.
    EXPECT_EQ(p.clientRec->flow(), (QStringList{"connect:127.0.0.1", "trust:1", "secure"}));

    // After a disconnect-after request: dropped.
    Client c;
    ASSERT_TRUE(c.connect());
    // With a disconnect-after-writing pending, the later startTLS is dropped; the null error shows
    // that its settings were never examined.
    c.sock->disconnectAfterWriting();
    c.sock->startTLS({{"kCFStreamSSLLevel", 1}}, &err);
    ASSERT_TRUE(c.rec->waitDisconnect());
    EXPECT_TRUE(c.rec->lastError.isNull());
}

} // namespace

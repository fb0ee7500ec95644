/*
 * A non-blocking TCP and Unix-domain socket driven by readiness events on one socket queue. It
 * listens and accepts, resolves and connects (the preferred address family first, the other after
 * a delay), and runs queues of read and write requests, with an optional TLS stage that both
 * queues must reach before the handshake starts. Getters wait for the socket queue through
 * onQueueSync, setters and requests are posted to it, and events reach the delegate on its own
 * queue through notify. stateIndex_ ties late lookups, connect results and trust answers to their
 * attempt, one timer serves the connect, read and write deadlines, and closeWithError tears
 * everything down and tells the delegate once.
 */
#include "transport/TcpSocket.h"

#include "platform/dispatch/IoRuntime.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/ReadinessSource.h"
#include "platform/dispatch/TimerSource.h"
#include "platform/strings/Strings.h"
#include "transport/TcpReadPacket.h"
#include "transport/TcpSocketPreBuffer.h"
#include "transport/TcpSocketTls.h"
#include "transport/TcpStartTlsPacket.h"
#include "transport/TcpWritePacket.h"

#include <QFile>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The most a length read asks of one read() beyond the count the readiness event reported.
constexpr uint64_t kLengthReadStep = 1 << 20;
// Further read() calls one pass of a length read makes while each brings bytes and it is short.
constexpr int kLengthReadsPerPass = 8;
// What a length read takes beyond its end into the (empty) read-ahead buffer.
constexpr size_t kLengthReadAhead = 4096;

// Looked up under the "TcpSocket" translation context; the error texts the delegate sees are made
// with it.
QString localizedText(const char *english) {
    return Strings::localized("TcpSocket", QString::fromUtf8(english));
}

// Example: a Unix path "/tmp/s" gives offsetof(sun_path) + 6 + 1, not the full struct size. Any
// other address is passed at the length of its byte array.
socklen_t addressLength(const QByteArray &address) {
    if (address.size() >= qsizetype(sizeof(sa_family_t))) {
        sa_family_t family;
        std::memcpy(&family, address.constData(), sizeof family);
        if (family == AF_UNIX) {
            // Exact length: family plus the path and its NUL.
            const auto *un = reinterpret_cast<const sockaddr_un *>(address.constData());
            return socklen_t(offsetof(sockaddr_un, sun_path) + ::strnlen(un->sun_path, sizeof un->sun_path) +
                             1);
        }
    }
    return socklen_t(address.size());
}

// AF_UNSPEC when the array cannot even hold a family, so callers need no size check of their own.
int familyOf(const QByteArray &address) {
    if (address.size() < qsizetype(sizeof(sa_family_t))) return AF_UNSPEC;
    sa_family_t family;
    std::memcpy(&family, address.constData(), sizeof family);
    return family;
}

// Written only when the array is long enough for its family's struct. Any other address, a Unix
// one for example, is left as it is.
void setPort(QByteArray *address, uint16_t port) {
    if (familyOf(*address) == AF_INET && address->size() >= qsizetype(sizeof(sockaddr_in)))
        reinterpret_cast<sockaddr_in *>(address->data())->sin_port = htons(port);
    else if (familyOf(*address) == AF_INET6 && address->size() >= qsizetype(sizeof(sockaddr_in6)))
        reinterpret_cast<sockaddr_in6 *>(address->data())->sin6_port = htons(port);
}

// The address must already be in network order; only the port is converted here.
QByteArray address4(in_addr_t addrNetworkOrder, uint16_t port) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = addrNetworkOrder;
    return QByteArray(reinterpret_cast<const char *>(&sin), sizeof sin);
}

QByteArray address6(const in6_addr &addr, uint16_t port) {
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    sin6.sin6_addr = addr;
    return QByteArray(reinterpret_cast<const char *>(&sin6), sizeof sin6);
}

// True for names that lookupHost answers without getaddrinfo, so doConnectToHost can look them up
// on the socket queue itself.
bool isNumericOrLoopbackName(const QString &host) {
    if (host == QLatin1String("localhost") || host == QLatin1String("loopback")) return true;
    const QByteArray ascii = host.toLatin1();
    in_addr a4;
    in6_addr a6;
    return ::inet_pton(AF_INET, ascii.constData(), &a4) == 1 ||
           ::inet_pton(AF_INET6, ascii.constData(), &a6) == 1;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Creation, queue patterns, callbacks

std::shared_ptr<TcpSocket> TcpSocket::create(std::weak_ptr<TcpSocketDelegate> delegate,
                                             std::shared_ptr<dispatch::Queue> delegateQueue,
                                             std::shared_ptr<dispatch::Queue> socketQueue) {
    // The socket always lives in a shared_ptr: every watch, timer and posted body reaches it
    // through weak_from_this or shared_from_this.
    return std::make_shared<TcpSocket>(PrivateTag{}, std::move(delegate), std::move(delegateQueue),
                                       std::move(socketQueue));
}

// A missing socket queue is replaced by a new one of its own. The read-ahead buffer starts at 4096
// bytes, and the delegate's callback set is read once here.
TcpSocket::TcpSocket(PrivateTag, std::weak_ptr<TcpSocketDelegate> delegate,
                     std::shared_ptr<dispatch::Queue> delegateQueue,
                     std::shared_ptr<dispatch::Queue> socketQueue)
    : delegate_(std::move(delegate)), delegateQueue_(std::move(delegateQueue)),
      socketQueue_(socketQueue ? std::move(socketQueue) : dispatch::Queue::create("TcpSocket")),
      preBuffer_(std::make_unique<TcpSocketPreBuffer>(4096)) {
    delegateCallbacks_ = callbacksOf(delegate_);
}

// Read once per delegate so notify tests a bit instead of asking again; 0 without a live delegate,
// which keeps notify from posting anything.
uint32_t TcpSocket::callbacksOf(const std::weak_ptr<TcpSocketDelegate> &delegate) {
    const auto d = delegate.lock();
    return d ? d->implementedCallbacks() : 0;
}

// The mask is taken before the delegate is stored, so both change within the same body on the
// socket queue.
void TcpSocket::assignDelegate(std::weak_ptr<TcpSocketDelegate> delegate) {
    delegateCallbacks_ = callbacksOf(delegate);
    delegate_ = std::move(delegate);
}

// All three are needed: a queue to post to, the callback in the mask, and a delegate still alive.
bool TcpSocket::delegateImplements(uint32_t callback) const {
    return delegateQueue_ && (delegateCallbacks_ & callback) && !delegate_.expired();
}

// kDealloc is set first, so closeWithError's notify passes a null socket instead of trying to lock
// a dying one, and the flag survives the reset of flags_.
TcpSocket::~TcpSocket() {
    auto body = [this] {
        flags_ |= kDealloc;
        closeWithError({});
        if (deadline_) deadline_->cancel();
    };
    // Off the socket queue the teardown waits for that queue, so it never overlaps a body running
    // there.
    if (socketQueue_->isCurrent())
        body();
    else
        socketQueue_->sync(body);
}

// Runs inline on the socket queue, because a sync onto the current queue would wait on itself;
// elsewhere it waits and copies the result out.
template <typename F> auto TcpSocket::onQueueSync(F &&body) const {
    using R = decltype(body());
    if (socketQueue_->isCurrent()) return body();
    // R needs a default value, so a body must return something; the synchronous setters below
    // return true for this alone.
    R result{};
    socketQueue_->sync([&] { result = body(); });
    return result;
}

// The posted body holds the socket strongly until it has run, so a setter called just before the
// last release still takes effect.
void TcpSocket::onQueueAsync(std::function<void()> body) {
    // Setters never wait for another queue: when no thread runs the socket queue the caller
    // runs the body itself (after whatever was queued before it) instead of waking an io thread.
    if (socketQueue_->isCurrent())
        body();
    else
        socketQueue_->asyncOrRun([self = shared_from_this(), body = std::move(body)] { body(); });
}

void TcpSocket::notify(uint32_t callback,
                       std::function<void(TcpSocketDelegate &, const std::shared_ptr<TcpSocket> &)> call) {
    // Read delegate and queue now, at the moment of the event; the socket rides along strongly
    // (null while it is being destroyed). Nothing is posted for a callback the delegate lacks.
    if (!delegateImplements(callback)) return;
    // During destruction no strong reference can be made any more, so the delegate hears of the
    // close with a null socket.
    std::shared_ptr<TcpSocket> self = (flags_ & kDealloc) ? nullptr : weak_from_this().lock();
    // Run by this thread once it has handed the socket queue back, when the delegate's is free.
    delegateQueue_->asyncAfterPass(
        [weakDelegate = delegate_, self = std::move(self), call = std::move(call)] {
            // The delegate is locked when the call runs: one released meanwhile gets nothing.
            if (auto d = weakDelegate.lock()) call(*d, self);
        });
}

// ---------------------------------------------------------------------------------------------
// Delegate and configuration

std::shared_ptr<TcpSocketDelegate> TcpSocket::delegate() const {
    return onQueueSync([this] { return delegate_.lock(); });
}

std::shared_ptr<dispatch::Queue> TcpSocket::delegateQueue() const {
    return onQueueSync([this] { return delegateQueue_; });
}

void TcpSocket::getDelegate(std::shared_ptr<TcpSocketDelegate> *delegate,
                            std::shared_ptr<dispatch::Queue> *delegateQueue) const {
    // One wait for both values, so the delegate and its queue come from the same moment.
    auto pair = onQueueSync([this] { return std::make_pair(delegate_.lock(), delegateQueue_); });
    if (delegate) *delegate = pair.first;
    if (delegateQueue) *delegateQueue = pair.second;
}

// Takes effect when the socket queue runs it; a callback already posted keeps the delegate it
// captured.
void TcpSocket::setDelegate(std::weak_ptr<TcpSocketDelegate> delegate) {
    onQueueAsync([this, delegate = std::move(delegate)]() mutable { assignDelegate(std::move(delegate)); });
}

void TcpSocket::setDelegateQueue(std::shared_ptr<dispatch::Queue> delegateQueue) {
    onQueueAsync([this, delegateQueue = std::move(delegateQueue)] { delegateQueue_ = delegateQueue; });
}

void TcpSocket::setDelegate(std::weak_ptr<TcpSocketDelegate> delegate,
                            std::shared_ptr<dispatch::Queue> delegateQueue) {
    onQueueAsync([this, delegate = std::move(delegate), delegateQueue = std::move(delegateQueue)]() mutable {
        assignDelegate(std::move(delegate));
        delegateQueue_ = std::move(delegateQueue);
    });
}

// Returns only once the delegate is in place; called on the socket queue, it runs inline.
void TcpSocket::synchronouslySetDelegate(std::weak_ptr<TcpSocketDelegate> delegate) {
    onQueueSync([&] {
        assignDelegate(std::move(delegate));
        return true;
    });
}

void TcpSocket::synchronouslySetDelegateQueue(std::shared_ptr<dispatch::Queue> delegateQueue) {
    onQueueSync([&] {
        delegateQueue_ = std::move(delegateQueue);
        return true;
    });
}

void TcpSocket::synchronouslySetDelegate(std::weak_ptr<TcpSocketDelegate> delegate,
                                         std::shared_ptr<dispatch::Queue> delegateQueue) {
    onQueueSync([&] {
        assignDelegate(std::move(delegate));
        delegateQueue_ = std::move(delegateQueue);
        return true;
    });
}

// The bits record what is disabled or changed, so a zero config means both families on, IPv4
// preferred and no half-open connections.
bool TcpSocket::isIPv4Enabled() const {
    return onQueueSync([this] { return (config_ & kIPv4Disabled) == 0; });
}
void TcpSocket::setIPv4Enabled(bool enabled) {
    onQueueAsync(
        [this, enabled] { config_ = enabled ? (config_ & ~kIPv4Disabled) : (config_ | kIPv4Disabled); });
}
bool TcpSocket::isIPv6Enabled() const {
    return onQueueSync([this] { return (config_ & kIPv6Disabled) == 0; });
}
void TcpSocket::setIPv6Enabled(bool enabled) {
    onQueueAsync(
        [this, enabled] { config_ = enabled ? (config_ & ~kIPv6Disabled) : (config_ | kIPv6Disabled); });
}
// IPv4 is preferred exactly when kPreferIPv6 is clear; connectWithAddresses reads the same bit.
bool TcpSocket::isIPv4PreferredOverIPv6() const {
    return onQueueSync([this] { return (config_ & kPreferIPv6) == 0; });
}
void TcpSocket::setIPv4PreferredOverIPv6(bool preferred) {
    onQueueAsync(
        [this, preferred] { config_ = preferred ? (config_ & ~kPreferIPv6) : (config_ | kPreferIPv6); });
}
// Disconnecting on the peer's end of stream is the default. kAllowHalfDuplexConnection turns it
// off, and doReadEOF then keeps a still-writable socket open.
bool TcpSocket::autoDisconnectOnClosedReadStream() const {
    return onQueueSync([this] { return (config_ & kAllowHalfDuplexConnection) == 0; });
}
void TcpSocket::setAutoDisconnectOnClosedReadStream(bool flag) {
    onQueueAsync([this, flag] {
        config_ = flag ? (config_ & ~kAllowHalfDuplexConnection) : (config_ | kAllowHalfDuplexConnection);
    });
}
// Seconds between connecting to the preferred address and starting the other family's attempt.
double TcpSocket::alternateAddressDelay() const {
    return onQueueSync([this] { return alternateAddressDelay_; });
}
void TcpSocket::setAlternateAddressDelay(double seconds) {
    onQueueAsync([this, seconds] { alternateAddressDelay_ = seconds; });
}

// The socket never reads the caller's object: it is kept under its own lock, so neither call
// waits for the socket queue (the messaging server reads it in every callback).
std::shared_ptr<void> TcpSocket::userData() const {
    std::lock_guard lock(sideMutex_);
    return userData_;
}
void TcpSocket::setUserData(std::shared_ptr<void> userData) {
    // Declared before the guard, and locals are destroyed in reverse order, so the old object goes
    // only after the unlock.
    std::shared_ptr<void> previous;
    std::lock_guard lock(sideMutex_);
    if (userData_ != userData) {
        previous = std::move(userData_); // released after the lock
        userData_ = std::move(userData);
    }
}

// Kept under the side lock, so connectedHost and connectedPort can read it from any thread without
// waiting for the socket queue.
void TcpSocket::setPeer(const QByteArray &address) {
    std::lock_guard lock(sideMutex_);
    peerAddress_ = address;
}

QByteArray TcpSocket::peer() const {
    std::lock_guard lock(sideMutex_);
    return peerAddress_;
}

// A listening socket counts as started, so it is not disconnected either.
bool TcpSocket::isDisconnected() const {
    return onQueueSync([this] { return (flags_ & kSocketStarted) == 0; });
}
bool TcpSocket::isConnected() const {
    return onQueueSync([this] { return (flags_ & kConnected) != 0; });
}

// ---------------------------------------------------------------------------------------------
// Listening and accepting

bool TcpSocket::acceptOnPort(uint16_t port, SocketError *err) {
    // An empty interface listens on the any-address of each enabled family.
    return acceptOnInterface(QString(), port, err);
}

// The error goes to a local first; the caller's err is written only on failure.
bool TcpSocket::acceptOnInterface(const QString &interface, uint16_t port, SocketError *err) {
    SocketError error;
    const bool ok = onQueueSync([&] { return doAcceptOnInterface(interface, port, &error); });
    if (!ok && err) *err = error;
    return ok;
}

// Every step after socket() closes the descriptor on failure and returns -1 with err filled in, so
// a caller never holds a half-made listener.
int TcpSocket::createListeningSocket(const QByteArray &address, SocketError *err) {
    const int family = familyOf(address);
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *err = errorWithErrno(errno, "Error in socket() function");
        return -1;
    }
    auto fail = [&](const char *reason) {
        *err = errorWithErrno(errno, reason);
        ::close(fd);
        return -1;
    };
    // errno is read inside fail, right after the call that failed, before close can change it.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return fail("Error enabling non-blocking IO on socket (fcntl)");
    int on = 1;
    // Unix sockets have no address reuse; acceptOnUrl removes a stale socket file before binding
    // instead.
    if (family != AF_UNIX && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
        return fail("Error enabling address reuse (setsockopt)");
    // Linux maps IPv4 into an IPv6 any-address socket unless told otherwise; the IPv4 listener
    // owns IPv4, so the IPv6 one must not claim the same port for it.
    if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    // Set once here: Linux hands it on to every connection accepted, which saves a call on each.
    if (family == AF_INET || family == AF_INET6)
        (family == AF_INET ? noDelay4_ : noDelay6_) =
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
    // addressLength gives a Unix path its exact length instead of the full struct.
    if (::bind(fd, reinterpret_cast<const sockaddr *>(address.constData()), addressLength(address)) < 0)
        return fail("Error in bind() function");
    // Up to 1024 pending connections wait in the kernel while accepting is held at the limit or
    // paused.
    if (::listen(fd, 1024) < 0) return fail("Error in listen() function");
    return fd;
}

// The handler holds both the socket and its watch weakly, so neither keeps the other alive after a
// close.
void TcpSocket::startAcceptSource(int fd, std::shared_ptr<dispatch::ReadinessSource> *slot) {
    auto source =
        dispatch::ReadinessSource::create(fd, socketQueue_, dispatch::ReadinessSource::Role::Listening);
    std::weak_ptr<TcpSocket> weak = weak_from_this();
    std::weak_ptr<dispatch::ReadinessSource> weakSource = source;
    source->setEventHandler(dispatch::ReadinessSource::Kind::Read, [weak, weakSource, fd] {
        auto self = weak.lock();
        auto src = weakSource.lock();
        if (!self || !src) return;
        // At least one accept per event, even when the source reports a count of 0.
        const uint64_t pending = std::max<uint64_t>(src->data(), 1);
        uint64_t calls = 0;
        // Stops at the first accept that fails: the backlog is empty, the limit is reached, or
        // descriptors have run out.
        while (calls++ < pending && self->doAccept(fd)) {
        }
    });
    source->resume(dispatch::ReadinessSource::Kind::Read);
    *slot = std::move(source);
}

bool TcpSocket::doAcceptOnInterface(const QString &interface, uint16_t port, SocketError *err) {
    if (delegate_.expired()) {
        *err = badConfigError("Attempting to accept without a delegate. Set a delegate first.");
        return false;
    }
    if (!delegateQueue_) {
        *err = badConfigError("Attempting to accept without a delegate queue. Set a delegate queue first.");
        return false;
    }
    const bool v4Disabled = config_ & kIPv4Disabled;
    const bool v6Disabled = config_ & kIPv6Disabled;
    if (v4Disabled && v6Disabled) {
        *err =
            badConfigError("Both IPv4 and IPv6 have been disabled. Must enable at least one protocol first.");
        return false;
    }
    if (flags_ & kSocketStarted) {
        *err = badConfigError(
            "Attempting to accept while connected or accepting connections. Disconnect first.");
        return false;
    }
    // Requests left over from an earlier use are dropped before listening starts.
    readQueue_.clear();
    writeQueue_.clear();

    QByteArray a4, a6;
    // Port 0 here asks the kernel for a free port in each family.
    getInterfaceAddress(&a4, &a6, interface, port);
    if (a4.isEmpty() && a6.isEmpty()) {
        *err =
            badParamError("Unknown interface. Specify valid interface by name (e.g. \"en1\") or IP address.");
        return false;
    }
    if (v4Disabled && a6.isEmpty()) {
        *err = badParamError("IPv4 has been disabled and specified interface doesn't support IPv6.");
        return false;
    }
    if (v6Disabled && a4.isEmpty()) {
        *err = badParamError("IPv6 has been disabled and specified interface doesn't support IPv4.");
        return false;
    }
    // A family listens only when it is enabled and the interface has an address in it.
    const bool use4 = !v4Disabled && !a4.isEmpty();
    const bool use6 = !v6Disabled && !a6.isEmpty();
    if (use4) {
        socket4FD_ = createListeningSocket(a4, err);
        if (socket4FD_ < 0) return false;
    }
    if (use6) {
        // Both listeners share one port. Example: with port 0, IPv4 is bound first to a
        // kernel-chosen port such as 50123, and IPv6 then asks for that same port.
        if (use4 && portFromAddress(a6) == 0) setPort(&a6, portOf(socket4FD_, false));
        socket6FD_ = createListeningSocket(a6, err);
        // An IPv6 failure also closes the IPv4 listener, and the socket is not marked started, so
        // nothing is left half listening.
        if (socket6FD_ < 0) {
            if (socket4FD_ >= 0) ::close(socket4FD_);
            socket4FD_ = -1;
            return false;
        }
    }
    // Watches start only once both sockets exist, so no accept runs while the IPv6 bind can still
    // fail.
    if (socket4FD_ >= 0) startAcceptSource(socket4FD_, &accept4Source_);
    if (socket6FD_ >= 0) startAcceptSource(socket6FD_, &accept6Source_);
    // From here on a second accept or connect is refused until a close clears the flag.
    flags_ |= kSocketStarted;
    return true;
}

// The same delegate checks as for TCP, but with no address families. The socket file from an
// earlier run is removed, since bind fails on an existing path.
bool TcpSocket::acceptOnUrl(const QUrl &url, SocketError *err) {
    SocketError error;
    const bool ok = onQueueSync([&] {
        if (delegate_.expired()) {
            error = badConfigError("Attempting to accept without a delegate. Set a delegate first.");
            return false;
        }
        if (!delegateQueue_) {
            error =
                badConfigError("Attempting to accept without a delegate queue. Set a delegate queue first.");
            return false;
        }
        if (flags_ & kSocketStarted) {
            error = badConfigError(
                "Attempting to accept while connected or accepting connections. Disconnect first.");
            return false;
        }
        readQueue_.clear();
        writeQueue_.clear();
        const QString path = url.toLocalFile();
        // A file that exists but cannot be removed ends the attempt with an error.
        if (!path.isEmpty() && QFile::exists(path) && !QFile::remove(path)) {
            error = otherError("Could not remove previous unix domain socket at given url.");
            return false;
        }
        // Empty when the URL has no path, or when the path and its NUL do not fit in sun_path.
        const QByteArray address = getInterfaceAddressFromUrl(url);
        if (address.isEmpty()) {
            error =
                badParamError("Invalid unix domain url. Specify a valid file url that does not exist (e.g. "
                              "\"file:///tmp/socket\")");
            return false;
        }
        socketUN_ = createListeningSocket(address, &error);
        if (socketUN_ < 0) return false;
        // Remembered so that closeWithError unlinks the socket file.
        socketUrl_ = url;
        startAcceptSource(socketUN_, &acceptUNSource_);
        flags_ |= kSocketStarted;
        return true;
    });
    if (!ok && err) *err = error;
    return ok;
}

// 0 means no limit, and a negative limit counts as 0.
void TcpSocket::setMaxAcceptedConnections(int limit) {
    onQueueAsync([this, limit] {
        maxAccepted_ = std::max(0, limit);
        // A higher limit, or none, resumes watches held at the old limit; a lower one takes effect
        // at the next accept.
        if (acceptAtLimit_ && (maxAccepted_ == 0 || openAccepted_ < maxAccepted_)) {
            acceptAtLimit_ = false;
            setAcceptSourcesSuspended(false);
        }
    });
}

int TcpSocket::openAcceptedConnections() const {
    return onQueueSync([this] { return openAccepted_; });
}

void TcpSocket::setAcceptSourcesSuspended(bool suspended) {
    // Suspensions nest, so the limit and the rest after running out of descriptors each undo
    // only their own.
    for (auto *src : {&accept4Source_, &accept6Source_, &acceptUNSource_})
        if (*src)
            suspended ? (*src)->suspend(dispatch::ReadinessSource::Kind::Read)
                      : (*src)->resume(dispatch::ReadinessSource::Kind::Read);
}

// The flag makes this one suspension per hold, so the resume in acceptedConnectionClosed or
// setMaxAcceptedConnections balances it exactly.
void TcpSocket::holdAcceptingAtLimit() {
    if (acceptAtLimit_) return;
    acceptAtLimit_ = true;
    setAcceptSourcesSuspended(true);
}

// Reached on the listener's queue through the slot each accepted child holds. The count never
// drops below 0.
void TcpSocket::acceptedConnectionClosed() {
    if (openAccepted_ > 0) --openAccepted_;
    if (acceptAtLimit_ && openAccepted_ < maxAccepted_) {
        acceptAtLimit_ = false;
        setAcceptSourcesSuspended(false);
    }
}

void TcpSocket::pauseAccepting() {
    // Out of descriptors: the pending connection stays in the backlog and the level-triggered
    // source would fire again at once. Rest a moment instead of spinning.
    if (acceptPaused_) return;
    // One suspension per pause, matched by the single resume when the timer fires.
    acceptPaused_ = true;
    setAcceptSourcesSuspended(true);
    // The timer is made once and kept; each later pause only reschedules it, 0.1 seconds from now.
    if (!acceptPauseTimer_) {
        acceptPauseTimer_ = dispatch::TimerSource::create(socketQueue_);
        std::weak_ptr<TcpSocket> weak = weak_from_this();
        acceptPauseTimer_->setEventHandler([weak] {
            if (auto self = weak.lock()) self->resumeAccepting();
        });
        acceptPauseTimer_->resume();
    }
    acceptPauseTimer_->schedule(0.1);
}

void TcpSocket::resumeAccepting() {
    if (!acceptPaused_) return;
    acceptPaused_ = false;
    setAcceptSourcesSuspended(false);
}

// The result tells the accept loop whether to try again.
bool TcpSocket::doAccept(int listenFd) {
    // Checked before accept4, so a connection over the limit stays in the kernel's backlog instead
    // of being accepted and dropped.
    if (maxAccepted_ > 0 && openAccepted_ >= maxAccepted_) {
        holdAcceptingAtLimit();
        return false;
    }
    sockaddr_storage storage{};
    socklen_t len = sizeof storage;
    // The child is non-blocking and close-on-exec from the start, with no window between accept
    // and fcntl.
    const int childFD =
        ::accept4(listenFd, reinterpret_cast<sockaddr *>(&storage), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (childFD < 0) {
        // Running out of descriptors or memory pauses accepting. Any other failure (EAGAIN once
        // the backlog is empty) only ends this event's loop.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) pauseAccepting();
        return false;
    }
    const QByteArray peer(reinterpret_cast<const char *>(&storage), qsizetype(len));
    const int family = storage.ss_family;
    // The child inherits TCP_NODELAY only when the listener's setsockopt for that family
    // succeeded; Unix connections never do.
    const bool noDelay = family == AF_INET ? noDelay4_ : family == AF_INET6 && noDelay6_;
    if (!delegateQueue_) {
        // Nobody could ever hear of this connection.
        ::close(childFD);
        return true;
    }
    // A strong listener for the delegate's calls, which run later on another queue.
    auto listener = weak_from_this().lock();
    // The child's place in the count; it comes back on this queue when the child lets it go.
    ++openAccepted_;
    // A null pointer with a deleter: when the last copy goes (the child's close resets
    // acceptSlot_, or the child is destroyed), the deleter posts the count's return to the
    // listener's queue. A listener already gone gets nothing.
    std::shared_ptr<void> slot(nullptr, [weakListener = weak_from_this()](void *) {
        if (auto l = weakListener.lock())
            l->onQueueAsync([weakListener] {
                if (auto self = weakListener.lock()) self->acceptedConnectionClosed();
            });
    });
    // The child is built on the delegate queue after this pass; the listener's queue only counts
    // it and moves on to the next accept.
    delegateQueue_->asyncAfterPass([weakDelegate = delegate_, callbacks = delegateCallbacks_,
                                    delegateQueue = delegateQueue_, listener, peer, childFD, family, noDelay,
                                    slot] {
        auto d = weakDelegate.lock();
        std::shared_ptr<dispatch::Queue> childQueue;
        // Without that callback, or with a null answer, create gives the child a queue of its own.
        if (d && (callbacks & TcpSocketDelegate::NewSocketQueue))
            childQueue = d->newSocketQueueForConnectionFromAddress(peer, listener);
        // The child is born with the listener's delegate, so no event of it can go unheard.
        auto child = TcpSocket::create(weakDelegate, delegateQueue, childQueue);
        // Unix peers are not recorded: their address has no host or port for connectedHost to
        // give.
        if (family != AF_UNIX) child->setPeer(peer);
        // Set up on the child's queue ahead of whatever the delegate asks of it. Nothing else
        // runs that queue yet, so this thread does it at once, together with the first
        // readiness report the new watch may bring (bytes sent with the connect), instead of
        // handing that report to an io thread. A child on the delegate's own queue is set up
        // here and now, before the delegate hears of it.
        auto setUp = [child, childFD, family, noDelay, slot] {
            if (family == AF_INET)
                child->socket4FD_ = childFD;
            else if (family == AF_INET6)
                child->socket6FD_ = childFD;
            else
                child->socketUN_ = childFD;
            // Set directly: the child is connected from birth, with no lookup, connect timer or
            // connect callback.
            child->flags_ = kSocketStarted | kConnected;
            child->acceptSlot_ = slot;
            // The listener's TCP_NODELAY result; the child's setup skips its own setsockopt when
            // the option came with the descriptor.
            child->noDelayInherited_ = noDelay;
            child->setupReadAndWriteSourcesForNewlyConnectedSocket(childFD);
        };
        if (child->socketQueue_->isCurrent())
            setUp();
        else
            child->socketQueue_->asyncOrRun(std::move(setUp));
        // Told after setUp has run or been queued on the child's queue, so any request the
        // delegate makes of the child runs after it.
        if (d && (callbacks & TcpSocketDelegate::DidAcceptNewSocket))
            d->socketDidAcceptNewSocket(listener, child);
    });
    return true;
}

// ---------------------------------------------------------------------------------------------
// Connecting

bool TcpSocket::connectToHost(const QString &host, uint16_t port, SocketError *err) {
    // A timeout of -1 means no connect deadline: startConnectTimeout ignores negative values.
    return connectToHost(host, port, QString(), -1, err);
}

bool TcpSocket::connectToHost(const QString &host, uint16_t port, double timeout, SocketError *err) {
    return connectToHost(host, port, QString(), timeout, err);
}

bool TcpSocket::connectToHost(const QString &host, uint16_t port, const QString &interface, double timeout,
                              SocketError *err) {
    SocketError error;
    const QString hostCopy = host;
    const QString interfaceCopy = interface;
    const bool ok =
        onQueueSync([&] { return doConnectToHost(hostCopy, port, interfaceCopy, timeout, &error); });
    // err is written only on failure; on success the outcome arrives later as a connect or
    // disconnect callback.
    if (!ok && err) *err = error;
    return ok;
}

// The checks every connect shares. An interface given here must have an address in an enabled
// family; its addresses are kept for createSocket to bind to.
bool TcpSocket::preConnect(const QString &interface, SocketError *err) {
    if (delegate_.expired()) {
        *err = badConfigError("Attempting to connect without a delegate. Set a delegate first.");
        return false;
    }
    if (!delegateQueue_) {
        *err = badConfigError("Attempting to connect without a delegate queue. Set a delegate queue first.");
        return false;
    }
    if (flags_ & kSocketStarted) {
        *err = badConfigError(
            "Attempting to connect while connected or accepting connections. Disconnect first.");
        return false;
    }
    const bool v4Disabled = config_ & kIPv4Disabled;
    const bool v6Disabled = config_ & kIPv6Disabled;
    if (v4Disabled && v6Disabled) {
        *err =
            badConfigError("Both IPv4 and IPv6 have been disabled. Must enable at least one protocol first.");
        return false;
    }
    // Port 0 is passed, so only the "interface:port" form fixes a local port.
    if (!interface.isEmpty()) {
        QByteArray a4, a6;
        getInterfaceAddress(&a4, &a6, interface, 0);
        if (a4.isEmpty() && a6.isEmpty()) {
            *err = badParamError(
                "Unknown interface. Specify valid interface by name (e.g. \"en1\") or IP address.");
            return false;
        }
        if (v4Disabled && a6.isEmpty()) {
            *err = badParamError("IPv4 has been disabled and specified interface doesn't support IPv6.");
            return false;
        }
        if (v6Disabled && a4.isEmpty()) {
            *err = badParamError("IPv6 has been disabled and specified interface doesn't support IPv4.");
            return false;
        }
        // Both families are stored; connectWithAddresses uses whichever matches the address it
        // connects to.
        connectInterface4_ = a4;
        connectInterface6_ = a6;
    }
    // Requests from an earlier connection are dropped.
    readQueue_.clear();
    writeQueue_.clear();
    return true;
}

// The host is checked first, then preConnect, then the socket is started and timed before the
// lookup begins.
bool TcpSocket::doConnectToHost(const QString &host, uint16_t port, const QString &interface, double timeout,
                                SocketError *err) {
    if (host.isEmpty()) {
        *err = badParamError(
            "Invalid host parameter (nil or \"\"). Should be a domain name or IP address string.");
        return false;
    }
    if (!preConnect(interface, err)) return false;
    // Started before the lookup, so a failing lookup ends in a disconnect callback like any other
    // failed attempt.
    flags_ |= kSocketStarted;
    startConnectTimeout(timeout);
    // endConnectTimeout advances stateIndex_ on a close, timeout or connect, so a result tagged
    // with this index that arrives later is dropped.
    const uint64_t index = stateIndex_;
    if (isNumericOrLoopbackName(host)) {
        // Nothing to resolve: the connect starts in this pass, with no hand-off to another.
        SocketError error;
        const QList<QByteArray> addresses = lookupHost(host, port, &error);
        lookupFinished(index, addresses, error);
        return true;
    }
    std::weak_ptr<TcpSocket> weak = weak_from_this();
    // Only a weak reference travels with the lookup: a socket released meanwhile is not kept alive
    // by it, and its result goes nowhere.
    dispatch::runBlocking([weak, index, host, port] {
        if (weak.expired()) return;
        SocketError error;
        QList<QByteArray> addresses = lookupHost(host, port, &error);
        auto self = weak.lock();
        if (!self) return;
        // The addresses come back through the socket queue, where all connection state is touched.
        self->socketQueue_->async([weak, index, addresses = std::move(addresses), error] {
            if (auto s = weak.lock()) s->lookupFinished(index, addresses, error);
        });
    });
    return true;
}

// An empty result is a failed lookup, whatever error it carries.
void TcpSocket::lookupFinished(uint64_t index, const QList<QByteArray> &addresses, const SocketError &error) {
    if (addresses.isEmpty()) {
        lookupDidFail(index, error);
        return;
    }
    QByteArray first4, first6;
    for (const QByteArray &a : addresses) {
        // Only the first address of each family is used; later ones are never tried.
        if (first4.isEmpty() && isIPv4Address(a)) first4 = a;
        if (first6.isEmpty() && isIPv6Address(a)) first6 = a;
    }
    lookupDidSucceed(index, first4, first6);
}

// A lookup of an earlier attempt is ignored; a current one stops the timer first and then closes.
void TcpSocket::lookupDidFail(uint64_t index, const SocketError &err) {
    if (index != stateIndex_) return;
    endConnectTimeout();
    closeWithError(err);
}

// The family settings are read now, so a family disabled during the lookup is honoured.
void TcpSocket::lookupDidSucceed(uint64_t index, const QByteArray &a4, const QByteArray &a6) {
    if (index != stateIndex_) return;
    const bool v4Disabled = config_ & kIPv4Disabled;
    const bool v6Disabled = config_ & kIPv6Disabled;
    if (v4Disabled && a6.isEmpty()) {
        closeWithError(otherError("IPv4 has been disabled and DNS lookup found no IPv6 address."));
        return;
    }
    if (v6Disabled && a4.isEmpty()) {
        closeWithError(otherError("IPv6 has been disabled and DNS lookup found no IPv4 address."));
        return;
    }
    // An address of a disabled family is never connected to.
    SocketError error;
    if (!connectWithAddresses(v4Disabled ? QByteArray() : a4, v6Disabled ? QByteArray() : a6, &error))
        closeWithError(error);
}

// Made non-blocking and close-on-exec in the socket() call itself.
int TcpSocket::createSocket(int family, const QByteArray &connectInterface, SocketError *err) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *err = errorWithErrno(errno, "Error in socket() function");
        return -1;
    }
    if (!connectInterface.isEmpty()) {
        // Address reuse only when binding to a fixed local port, which a recent connection may
        // still hold.
        if (portFromAddress(connectInterface) != 0) {
            int on = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        }
        // A failed bind closes the new descriptor and returns -1, like a failed socket().
        if (::bind(fd, reinterpret_cast<const sockaddr *>(connectInterface.constData()),
                   addressLength(connectInterface)) < 0) {
            *err = errorWithErrno(errno, "Error in bind() function");
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

// Both sockets are created up front, so either family can start at once. Example: with IPv4
// preferred and both addresses known, IPv4 connects now and IPv6 after alternateAddressDelay_,
// unless IPv4 has won by then and closed the IPv6 socket.
bool TcpSocket::connectWithAddresses(QByteArray a4, QByteArray a6, SocketError *err) {
    SocketError lastError;
    if (!a4.isEmpty()) socket4FD_ = createSocket(AF_INET, connectInterface4_, &lastError);
    if (!a6.isEmpty()) socket6FD_ = createSocket(AF_INET6, connectInterface6_, &lastError);
    if (socket4FD_ < 0 && socket6FD_ < 0) {
        *err = lastError.isNull() ? otherError("No address to connect to.") : lastError;
        return false;
    }
    const bool preferIPv6 = config_ & kPreferIPv6;
    int preferredFD, alternateFD;
    QByteArray preferredAddress, alternateAddress;
    // IPv6 leads when it is preferred and available, or when there is no IPv4 socket to try.
    if ((preferIPv6 && socket6FD_ >= 0) || socket4FD_ < 0) {
        preferredFD = socket6FD_;
        preferredAddress = a6;
        alternateFD = socket4FD_;
        alternateAddress = a4;
    } else {
        preferredFD = socket4FD_;
        preferredAddress = a4;
        alternateFD = socket6FD_;
        alternateAddress = a6;
    }
    const uint64_t index = stateIndex_;
    connectSocket(preferredFD, preferredAddress, index);
    if (alternateFD >= 0 && !alternateAddress.isEmpty()) {
        std::weak_ptr<TcpSocket> weak = weak_from_this();
        // The delayed attempt carries this attempt's index and is dropped once that index has
        // moved on.
        socketQueue_->after(alternateAddressDelay_, [weak, alternateFD, alternateAddress, index] {
            auto self = weak.lock();
            if (!self || index != self->stateIndex_) return;
            // Skipped when its descriptor has been closed meanwhile, after the preferred one won.
            if (self->socket4FD_ != alternateFD && self->socket6FD_ != alternateFD) return;
            self->connectSocket(alternateFD, alternateAddress, index);
        });
    }
    return true;
}

// An attempt that arrives after the other family connected is just closed.
void TcpSocket::connectSocket(int fd, const QByteArray &address, uint64_t index) {
    if (flags_ & kConnected) {
        closeSocket(fd);
        return;
    }
    // Non-blocking: the outcome arrives as write readiness on this queue, and a close cancels
    // the watch before it shuts the descriptor, so no late result can touch a reused number.
    const int rc =
        ::connect(fd, reinterpret_cast<const sockaddr *>(address.constData()), addressLength(address));
    // An immediate success is finished in this pass.
    if (rc == 0) {
        connectSocketFinished(fd, index, 0, address);
        return;
    }
    // EAGAIN is how a non-blocking Unix socket reports a full backlog; it is waited on like
    // EINPROGRESS. Any other errno fails this descriptor now.
    if (errno != EINPROGRESS && errno != EAGAIN) {
        connectSocketFinished(fd, index, errno, address);
        return;
    }
    // A nearby peer (loopback, the local network) has often answered by now: the outcome is
    // taken at once, with no watch whose event would have to wake an io thread. Writable
    // without an error or hang-up flag is a connection made; only a failure needs its code.
    if (pollfd p{fd, POLLOUT, 0}; ::poll(&p, 1, 0) > 0) {
        int error = 0;
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
            socklen_t len = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) < 0) error = errno;
        }
        connectSocketFinished(fd, index, error, address);
        return;
    }
    // A write-readiness watch reports the outcome; it lives in connectSources_, keyed by the
    // descriptor.
    auto source = dispatch::ReadinessSource::create(fd, socketQueue_, dispatch::ReadinessSource::Role::Data);
    std::weak_ptr<TcpSocket> weak = weak_from_this();
    source->setEventHandler(dispatch::ReadinessSource::Kind::Write, [weak, fd, index, address] {
        auto self = weak.lock();
        if (!self || index != self->stateIndex_) return;
        int error = 0;
        socklen_t len = sizeof error;
        // SO_ERROR holds the connect's result: 0 for a connection, otherwise the errno it failed
        // with.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) < 0) error = errno;
        self->connectSocketFinished(fd, index, error, address);
    });
    source->resume(dispatch::ReadinessSource::Kind::Write);
    // Kept so that closeSocket and closeWithError can cancel it before the descriptor closes.
    connectSources_.emplace_back(fd, std::move(source));
}

// Removes the watch from the list and hands it over; null when the connect finished without one.
std::shared_ptr<dispatch::ReadinessSource> TcpSocket::takeConnectSource(int fd) {
    for (auto it = connectSources_.begin(); it != connectSources_.end(); ++it) {
        if (it->first == fd) {
            auto source = std::move(it->second);
            connectSources_.erase(it);
            return source;
        }
    }
    return nullptr;
}

void TcpSocket::cancelConnectSource(int fd) {
    if (auto source = takeConnectSource(fd)) source->cancel();
}

void TcpSocket::connectSocketFinished(int fd, uint64_t index, int error, const QByteArray &address) {
    if (index != stateIndex_) return; // an old attempt: its descriptor is already closed
    if (fd != socket4FD_ && fd != socket6FD_ && fd != socketUN_) return;
    // The other family got there first: this descriptor is surplus.
    if (flags_ & kConnected) {
        closeSocket(fd);
        return;
    }
    // A failure ends the whole attempt only once no descriptor is left trying. Example: IPv4
    // refused while IPv6 is still pending waits for IPv6.
    if (error != 0) {
        closeSocket(fd);
        if (socket4FD_ < 0 && socket6FD_ < 0 && socketUN_ < 0)
            didNotConnect(index, errorWithErrno(error, "Error in connect() function"));
        return;
    }
    // The winner: drop the other family's attempt.
    if (fd == socket4FD_ && socket6FD_ >= 0) closeSocket(socket6FD_);
    if (fd == socket6FD_ && socket4FD_ >= 0) closeSocket(socket4FD_);
    // The connect's watch is not kept for the connection: its write wait left writability in
    // the reactor's registration for good, so every later wait for bytes would also wake an io
    // thread whenever the socket can take more (nearly always). A fresh one watches reading
    // only until a write has to wait.
    if (auto source = takeConnectSource(fd)) source->cancel();
    // An IPv4 peer is the address connected to, unless that was the any-address (the kernel
    // then picked one): no getpeername() needed to learn it.
    QByteArray knownPeer;
    if (fd == socket4FD_ && isIPv4Address(address)) {
        sockaddr_in sin;
        std::memcpy(&sin, address.constData(), sizeof sin);
        if (sin.sin_addr.s_addr != htonl(INADDR_ANY)) knownPeer = address;
    }
    // True: every descriptor connected here came non-blocking from socket().
    didConnect(index, knownPeer, true);
}

// The watch is cancelled before the descriptor closes, so it never sees a number the kernel hands
// out again.
void TcpSocket::closeSocket(int fd) {
    if (fd < 0) return;
    cancelConnectSource(fd);
    ::close(fd);
    if (socket4FD_ == fd) socket4FD_ = -1;
    if (socket6FD_ == fd) socket6FD_ = -1;
    if (socketUN_ == fd) socketUN_ = -1;
}

// A stale index means the attempt was already closed or replaced.
void TcpSocket::didNotConnect(uint64_t index, const SocketError &err) {
    if (index != stateIndex_) return;
    closeWithError(err);
}

// Reached from a finished connect or from socketFromConnectedSocketFD, with the attempt's index.
void TcpSocket::didConnect(uint64_t index, const QByteArray &knownPeer, bool madeNonBlocking) {
    if (index != stateIndex_) return;
    flags_ |= kConnected;
    // Also advances stateIndex_, so a delayed alternate attempt or a late lookup result of this
    // connect is dropped.
    endConnectTimeout();
    // Unix connections record no peer. Otherwise the known address is used, or getpeername on the
    // open descriptor.
    const QByteArray peer = socketUN_ >= 0 ? QByteArray()
                            : !knownPeer.isEmpty()
                                ? knownPeer
                                : addressOf(socket4FD_ >= 0 ? socket4FD_ : socket6FD_, true);
    setPeer(peer);
    // The host is worked out only for a delegate that hears of it.
    const bool tellHost = !peer.isEmpty() && delegateImplements(TcpSocketDelegate::DidConnectToHost);
    const QString host = tellHost ? hostFromAddress(peer) : QString();
    const uint16_t port = tellHost ? portFromAddress(peer) : 0;
    if (!host.isEmpty()) {
        notify(TcpSocketDelegate::DidConnectToHost,
               [host, port](TcpSocketDelegate &d, const std::shared_ptr<TcpSocket> &s) {
                   d.socketDidConnectToHost(s, host, port);
               });
    } else if (socketUN_ >= 0) {
        QUrl url = connectedUrl();
        notify(TcpSocketDelegate::DidConnectToUrl,
               [url](TcpSocketDelegate &d, const std::shared_ptr<TcpSocket> &s) {
                   d.socketDidConnectToUrl(s, url);
               });
    }
    // Exactly one of the three descriptors is open once connected.
    const int fd = connectedFD();
    // A descriptor made here was non-blocking from its socket() call; one handed in may not be.
    if (!madeNonBlocking) {
        // A descriptor that cannot be made non-blocking closes the connection.
        const int fl = ::fcntl(fd, F_GETFL);
        if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
            closeWithError(otherError("Error enabling non-blocking IO on socket (fcntl)"));
            return;
        }
    }
    // The watch starts before the queues are served, so requests queued during the connect run
    // now.
    setupReadAndWriteSourcesForNewlyConnectedSocket(fd);
    // Reads first: a read may close the socket, after which maybeDequeueWrite finds it unconnected
    // and returns.
    maybeDequeueRead();
    maybeDequeueWrite();
}

// A negative timeout sets no connect deadline.
void TcpSocket::startConnectTimeout(double timeout) {
    if (timeout < 0) return;
    connectDue_ = dueIn(timeout);
    armDeadline();
}

// Besides the timer, this ends the attempt: stateIndex_ moves on and the interface addresses are
// dropped. It runs on connect, failure, timeout and every close.
void TcpSocket::endConnectTimeout() {
    if (connectDue_ != kNoDeadline) {
        connectDue_ = kNoDeadline;
        armDeadline();
    }
    // Every posted lookup, connect or trust answer still carrying the old index is now ignored.
    ++stateIndex_;
    connectInterface4_.clear();
    connectInterface6_.clear();
}

TcpSocket::Deadline TcpSocket::dueIn(double seconds) {
    // Beyond about 30 years (or not a number): no deadline at all.
    if (!(seconds < 1e9)) return kNoDeadline;
    // A negative timeout is due at once. Example: 1e9 seconds, about 31.7 years, already counts as
    // no deadline.
    if (seconds < 0) seconds = 0;
    return dispatch::TimerSource::Clock::now() +
           std::chrono::duration_cast<dispatch::TimerSource::Clock::duration>(
               std::chrono::duration<double>(seconds));
}

// One timer serves all three deadlines, armed for the earliest.
void TcpSocket::armDeadline() {
    const Deadline due = std::min({connectDue_, readDue_, writeDue_});
    if (!deadline_) {
        // The timer is made only when some deadline exists.
        if (due == kNoDeadline) return;
        deadline_ = dispatch::TimerSource::create(socketQueue_);
        std::weak_ptr<TcpSocket> weak = weak_from_this();
        deadline_->setEventHandler([weak] {
            if (auto self = weak.lock()) self->deadlineExpired();
        });
        deadline_->resume();
    }
    // Rescheduled on every change, so a cleared earlier deadline moves the timer to the next one.
    deadline_->scheduleAt(due);
}

// Each due deadline is cleared before its handler runs, so an extension the handler grants is not
// wiped out afterwards.
void TcpSocket::deadlineExpired() {
    const Deadline now = dispatch::TimerSource::Clock::now();
    // Each handler may close the socket, which clears every deadline.
    if (connectDue_ <= now) {
        connectDue_ = kNoDeadline;
        doConnectTimeout();
    }
    if (readDue_ <= now) {
        readDue_ = kNoDeadline;
        doReadTimeout();
    }
    if (writeDue_ <= now) {
        writeDue_ = kNoDeadline;
        doWriteTimeout();
    }
    // Re-armed for whatever is still pending, or an extension set meanwhile.
    armDeadline();
}

// The timer is already cleared; endConnectTimeout moves stateIndex_ on so the attempt's pending
// connects and lookups are dropped.
void TcpSocket::doConnectTimeout() {
    endConnectTimeout();
    closeWithError(connectTimeoutError());
}

bool TcpSocket::connectToAddress(const QByteArray &address, SocketError *err) {
    return connectToAddress(address, QString(), -1, err);
}

bool TcpSocket::connectToAddress(const QByteArray &address, double timeout, SocketError *err) {
    return connectToAddress(address, QString(), timeout, err);
}

// Takes a ready-made address, with no lookup. Only an exact sockaddr_in or sockaddr_in6 is
// accepted, in an enabled family.
bool TcpSocket::connectToAddress(const QByteArray &address, const QString &interface, double timeout,
                                 SocketError *err) {
    SocketError error;
    const bool ok = onQueueSync([&] {
        QByteArray a4, a6;
        // Example: a 16-byte buffer of family AF_INET becomes a4; the same family at any other
        // size is refused.
        if (familyOf(address) == AF_INET && address.size() == qsizetype(sizeof(sockaddr_in)))
            a4 = address;
        else if (familyOf(address) == AF_INET6 && address.size() == qsizetype(sizeof(sockaddr_in6)))
            a6 = address;
        else {
            error = badParamError("A valid IPv4 or IPv6 address was not given");
            return false;
        }
        if (!a4.isEmpty() && (config_ & kIPv4Disabled)) {
            error = badParamError("IPv4 has been disabled and an IPv4 address was passed.");
            return false;
        }
        if (!a6.isEmpty() && (config_ & kIPv6Disabled)) {
            error = badParamError("IPv6 has been disabled and an IPv6 address was passed.");
            return false;
        }
        // preConnect also refuses a socket that is already started.
        if (!preConnect(interface, &error)) return false;
        // Started and timed before the attempt: a connect that fails at once ends in the
        // disconnect callback of a started socket, and one that succeeds at once ends the timer.
        flags_ |= kSocketStarted;
        startConnectTimeout(timeout);
        if (!connectWithAddresses(a4, a6, &error)) {
            // No descriptor was made: nothing started, the error goes back to the caller.
            endConnectTimeout();
            flags_ &= ~kSocketStarted;
            return false;
        }
        return true;
    });
    if (!ok && err) *err = error;
    return ok;
}

// Connecting to a Unix path: socketUN_ is set before connect, so connectSocketFinished recognizes
// the descriptor as this socket's.
bool TcpSocket::connectWithAddressUN(const QByteArray &address, SocketError *err) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *err = errorWithErrno(errno, "Error in socket() function");
        return false;
    }
    // connectSocket may finish at once, which needs socketUN_ in place.
    socketUN_ = fd;
    connectSocket(fd, address, stateIndex_);
    return true;
}

// Connects to a Unix socket file. The URL needs a local path that fits in sun_path.
bool TcpSocket::connectToUrl(const QUrl &url, double timeout, SocketError *err) {
    SocketError error;
    const bool ok = onQueueSync([&] {
        if (url.toLocalFile().isEmpty()) {
            error = badParamError("Invalid unix domain socket url.");
            return false;
        }
        if (delegate_.expired()) {
            error = badConfigError("Attempting to connect without a delegate. Set a delegate first.");
            return false;
        }
        if (!delegateQueue_) {
            error =
                badConfigError("Attempting to connect without a delegate queue. Set a delegate queue first.");
            return false;
        }
        if (flags_ & kSocketStarted) {
            error = badConfigError(
                "Attempting to connect while connected or accepting connections. Disconnect first.");
            return false;
        }
        const QByteArray address = getInterfaceAddressFromUrl(url);
        if (address.isEmpty()) {
            error = badParamError(
                "Unknown interface. Specify valid interface by name (e.g. \"en1\") or IP address.");
            return false;
        }
        // Recorded for this connection and cleared by closeWithError.
        connectInterfaceUN_ = address;
        readQueue_.clear();
        writeQueue_.clear();
        flags_ |= kSocketStarted;
        // Timed before the attempt, which may connect at once (and then ends the timer).
        startConnectTimeout(timeout);
        if (!connectWithAddressUN(address, &error)) {
            // The socket was already started, so this close also tells the delegate it
            // disconnected, in addition to the false returned here.
            closeWithError(error);
            return false;
        }
        return true;
    });
    if (!ok && err) *err = error;
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Closing

void TcpSocket::closeWithError(const SocketError &err) {
    // The attempt's index moves on first, so every event of this connection still queued is
    // ignored.
    endConnectTimeout();
    // A read cut short gives the caller's buffer back its own length plus what arrived; the read's
    // data is never delivered.
    if (currentRead_) {
        currentRead_->trimUnfilled();
        endCurrentRead();
    }
    // A write in progress just ends; its DidWriteData is never sent.
    if (currentWrite_) endCurrentWrite();
    readQueue_.clear();
    writeQueue_.clear();
    // Read-ahead bytes are dropped, so a later connection starts empty.
    preBuffer_->reset();
    if (tls_) {
        // A close_notify lets the peer tell an orderly end from a cut connection.
        if (flags_ & kSocketSecure) tls_->shutdown();
        tls_.reset();
    }
    // A start-TLS request that was queued but never reached is dropped with the rest.
    tlsPacket_.reset();
    // The TLS counters and cached lengths return to zero for the next connection.
    readsAheadOfTLS_ = writesAheadOfTLS_ = 0;
    sslErrCode_ = lastSSLHandshakeError_ = 0;
    sslWriteCachedLength_ = 0;

    // Every watch is stopped first, then each descriptor is closed at once, so a listener's port
    // is free for an immediate re-listen and no stale watch can see a reused number.
    for (auto *src : {&accept4Source_, &accept6Source_, &acceptUNSource_, &source_}) {
        if (*src) {
            (*src)->cancel();
            src->reset();
        }
    }
    // Connect watches still running are stopped before their descriptors close below.
    for (auto &entry : connectSources_) entry.second->cancel();
    connectSources_.clear();
    // A pending pause timer would otherwise resume watches that no longer exist.
    if (acceptPauseTimer_) {
        acceptPauseTimer_->cancel();
        acceptPauseTimer_.reset();
    }
    // Both accept holds end with the watches they suspended.
    acceptPaused_ = false;
    acceptAtLimit_ = false;
    // An accepted connection gives its place in the listener's count back.
    acceptSlot_.reset();
    // These belong to the listener or to this connection, and are set again by the next one.
    noDelay4_ = noDelay6_ = noDelayInherited_ = false;
    // Each descriptor field is left at -1, whether or not it was open.
    for (int *fd : {&socket4FD_, &socket6FD_, &socketUN_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    // A Unix listener's socket file is removed, so the same path can be bound again.
    if (!socketUrl_.isEmpty()) {
        ::unlink(QFile::encodeName(socketUrl_.toLocalFile()).constData());
        socketUrl_.clear();
    }
    connectInterfaceUN_.clear();

    // Cleared, so the off-queue getters report nothing for a closed socket.
    setPeer(QByteArray());
    const bool wasStarted = flags_ & kSocketStarted;
    const bool deallocating = flags_ & kDealloc;
    socketFDBytesAvailable_ = 0;
    // Every flag is cleared except kDealloc, which the destructor's close still needs.
    flags_ = deallocating ? uint32_t(kDealloc) : 0u;
    // Only a started socket reports a disconnect, once per start: the flag is already cleared, so
    // a second close stays silent.
    if (wasStarted) {
        notify(TcpSocketDelegate::DidDisconnect,
               [err](TcpSocketDelegate &d, const std::shared_ptr<TcpSocket> &s) {
                   d.socketDidDisconnect(s, err);
               });
    }
}

// Reads alone wait for the read side to empty; reads and writes wait for both; writes alone wait
// for the write side.
void TcpSocket::maybeClose() {
    bool shouldClose = false;
    if (flags_ & kDisconnectAfterReads) {
        if (readQueue_.empty() && !currentRead_) {
            if (flags_ & kDisconnectAfterWrites)
                shouldClose = writeQueue_.empty() && !currentWrite_;
            else
                shouldClose = true;
        }
    } else if (flags_ & kDisconnectAfterWrites) {
        shouldClose = writeQueue_.empty() && !currentWrite_;
    }
    if (shouldClose) closeWithError({});
}

// Waits for the close, so the socket is closed when this returns; an unstarted socket is left
// alone.
void TcpSocket::disconnect() {
    onQueueSync([this] {
        if (flags_ & kSocketStarted) closeWithError({});
        return true;
    });
}

// Like the other requests, run at once by the caller when no thread runs the socket queue: a
// close after the last write then costs no io thread wake-up.
void TcpSocket::disconnectAfterReading() {
    // kForbidReadsWrites refuses every new request from now on; those already queued still run,
    // and the dequeue functions close once they are done.
    socketQueue_->asyncOrRun([self = shared_from_this()] {
        if (!(self->flags_ & kSocketStarted)) return;
        self->flags_ |= kForbidReadsWrites | kDisconnectAfterReads;
        self->maybeClose();
    });
}

void TcpSocket::disconnectAfterWriting() {
    socketQueue_->asyncOrRun([self = shared_from_this()] {
        if (!(self->flags_ & kSocketStarted)) return;
        self->flags_ |= kForbidReadsWrites | kDisconnectAfterWrites;
        self->maybeClose();
    });
}

void TcpSocket::disconnectAfterReadingAndWriting() {
    socketQueue_->asyncOrRun([self = shared_from_this()] {
        if (!(self->flags_ & kSocketStarted)) return;
        self->flags_ |= kForbidReadsWrites | kDisconnectAfterReads | kDisconnectAfterWrites;
        self->maybeClose();
    });
}

// ---------------------------------------------------------------------------------------------
// Readiness sources of a connected descriptor

void TcpSocket::setupReadAndWriteSourcesForNewlyConnectedSocket(int fd) {
    using Kind = dispatch::ReadinessSource::Kind;
    // Every connection carries short exchanges (a line, its answer; a file's header before its
    // bytes): sent at once, none waits for the peer's delayed acknowledgement of the one before.
    if (socketUN_ < 0 && !noDelayInherited_) {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    // One watch for both directions: one registration in the reactor, no second descriptor.
    auto source = dispatch::ReadinessSource::create(fd, socketQueue_, dispatch::ReadinessSource::Role::Data);
    // The handlers hold the socket and its watch weakly, and one whose socket is gone does
    // nothing.
    std::weak_ptr<TcpSocket> weak = weak_from_this();
    std::weak_ptr<dispatch::ReadinessSource> weakSource = source;
    source->setEventHandler(Kind::Read, [weak, weakSource] {
        auto self = weak.lock();
        auto src = weakSource.lock();
        // Events of a watch already replaced or cancelled are dropped.
        if (!self || !src || self->source_ != src) return;
        // The byte count the watch reported for this event; doReadData sizes its reads from it.
        self->socketFDBytesAvailable_ = src->data();
        if (self->socketFDBytesAvailable_ > 0) {
            self->doReadData();
            return;
        }
        // No bytes: an end of stream, or a stale event whose bytes a read in between already
        // took. Readability alone cannot tell them apart (new bytes may have come since the
        // count), so the stream is asked: a peeked end is an end, a peeked byte is data.
        char probe;
        const ssize_t peeked = ::recv(src->descriptor(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked > 0) {
            int available = 0;
            // FIONREAD gives the count when it can; otherwise 1, since a byte was peeked.
            self->socketFDBytesAvailable_ =
                ::ioctl(src->descriptor(), FIONREAD, &available) == 0 && available > 0 ? uint64_t(available)
                                                                                       : 1;
            self->doReadData();
        } else if (peeked == 0) {
            self->doReadEOF();
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            // Any other error is handed on. A read that would block means the bytes were taken
            // meanwhile, and nothing is done.
            self->doReadError(errno);
        }
    });
    // Write readiness means the kernel has room again: the flag is set and the write engine runs.
    source->setEventHandler(Kind::Write, [weak, weakSource] {
        auto self = weak.lock();
        auto src = weakSource.lock();
        if (!self || !src || self->source_ != src) return;
        self->flags_ |= kSocketCanAcceptBytes;
        self->doWriteData();
    });
    source_ = std::move(source);
    // The new connection starts with no bytes counted and its read watch running.
    socketFDBytesAvailable_ = 0;
    flags_ &= ~kReadSourceSuspended;
    source_->resume(Kind::Read);
    // The write side waits until a write finds the socket full.
    flags_ |= kSocketCanAcceptBytes | kWriteSourceSuspended;
}

// The flag keeps suspends and resumes paired, so repeated calls never stack a second suspension.
void TcpSocket::suspendReadSource() {
    if (!(flags_ & kReadSourceSuspended) && source_) {
        source_->suspend(dispatch::ReadinessSource::Kind::Read);
        flags_ |= kReadSourceSuspended;
    }
}

void TcpSocket::resumeReadSource() {
    if ((flags_ & kReadSourceSuspended) && source_) {
        source_->resume(dispatch::ReadinessSource::Kind::Read);
        flags_ &= ~kReadSourceSuspended;
    }
}

// Same pairing as for reading. The write watch is suspended whenever the socket can take bytes,
// since a writable socket would fire without end.
void TcpSocket::suspendWriteSource() {
    if (!(flags_ & kWriteSourceSuspended) && source_) {
        source_->suspend(dispatch::ReadinessSource::Kind::Write);
        flags_ |= kWriteSourceSuspended;
    }
}

void TcpSocket::resumeWriteSource() {
    if ((flags_ & kWriteSourceSuspended) && source_) {
        source_->resume(dispatch::ReadinessSource::Kind::Write);
        flags_ &= ~kWriteSourceSuspended;
    }
}

// Only one descriptor is open on a connected socket; the order matters only while both families
// are connecting.
int TcpSocket::connectedFD() const {
    if (socket4FD_ >= 0) return socket4FD_;
    if (socket6FD_ >= 0) return socket6FD_;
    return socketUN_;
}

// ---------------------------------------------------------------------------------------------
// Read requests

void TcpSocket::enqueueRead(std::shared_ptr<TcpReadPacket> packet) {
    // Run at once when the socket queue is idle: the read engine never blocks, and a hand-off
    // to an io thread costs a thread wake-up per request.
    socketQueue_->asyncOrRun([self = shared_from_this(), packet = std::move(packet)] {
        // A request made before the socket started, or after a disconnectAfter call, is dropped
        // without notice.
        if ((self->flags_ & kSocketStarted) && !(self->flags_ & kForbidReadsWrites)) {
            self->readQueue_.push_back(packet);
            self->maybeDequeueRead();
        }
    });
}

// A read-available read: it takes whatever has arrived, in a buffer of its own.
void TcpSocket::readDataWithTimeout(double timeout, long tag) {
    readDataWithTimeout(timeout, nullptr, 0, 0, tag);
}

void TcpSocket::readDataWithTimeout(double timeout, QByteArray *buffer, size_t offset, long tag) {
    readDataWithTimeout(timeout, buffer, offset, 0, tag);
}

void TcpSocket::readDataWithTimeout(double timeout, QByteArray *buffer, size_t offset, size_t maxLength,
                                    long tag) {
    // An offset past the end of the caller's buffer drops the request. Example: a buffer of 10
    // bytes and offset 11. Without a buffer only offset 0 is accepted.
    if (offset > (buffer ? size_t(buffer->size()) : 0)) return;
    enqueueRead(std::make_shared<TcpReadPacket>(buffer, offset, maxLength, timeout, 0, QByteArray(), tag));
}

void TcpSocket::readDataToLength(size_t length, double timeout, long tag) {
    readDataToLength(length, timeout, nullptr, 0, tag);
}

void TcpSocket::readDataToLength(size_t length, double timeout, QByteArray *buffer, size_t offset, long tag) {
    // A zero-length request is dropped, as it could never finish.
    if (length == 0) return;
    if (offset > (buffer ? size_t(buffer->size()) : 0)) return;
    enqueueRead(std::make_shared<TcpReadPacket>(buffer, offset, 0, timeout, length, QByteArray(), tag));
}

void TcpSocket::readDataToData(const QByteArray &terminator, double timeout, long tag) {
    readDataToData(terminator, timeout, nullptr, 0, 0, tag);
}

void TcpSocket::readDataToData(const QByteArray &terminator, double timeout, QByteArray *buffer,
                               size_t offset, long tag) {
    readDataToData(terminator, timeout, buffer, offset, 0, tag);
}

void TcpSocket::readDataToData(const QByteArray &terminator, double timeout, size_t maxLength, long tag) {
    readDataToData(terminator, timeout, nullptr, 0, maxLength, tag);
}

void TcpSocket::readDataToData(const QByteArray &terminator, double timeout, QByteArray *buffer,
                               size_t offset, size_t maxLength, long tag) {
    // An empty terminator drops the request.
    if (terminator.isEmpty()) return;
    if (offset > (buffer ? size_t(buffer->size()) : 0)) return;
    // A maxLength shorter than the terminator could never hold it, so the request is dropped.
    if (maxLength > 0 && maxLength < size_t(terminator.size())) return;
    // The terminator is copied (detached) so the caller may reuse its own.
    QByteArray term(terminator.constData(), terminator.size());
    enqueueRead(std::make_shared<TcpReadPacket>(buffer, offset, maxLength, timeout, 0, std::move(term), tag));
}

// Not a number when no read is running. Reads with no fixed length report 1.0. Example: 300 of
// 1200 bytes gives 0.25.
float TcpSocket::progressOfReadReturningTag(long *tag, uint64_t *done, uint64_t *total) const {
    struct Progress {
        bool any = false;
        long tag = 0;
        uint64_t done = 0, total = 0;
    };
    const Progress p = onQueueSync([this] {
        Progress r;
        if (currentRead_) r = {true, currentRead_->tag, currentRead_->bytesDone, currentRead_->readLength};
        return r;
    });
    if (tag) *tag = p.tag;
    if (done) *done = p.done;
    if (total) *total = p.total;
    // tag, done and total are written even then, as 0.
    if (!p.any) return NAN;
    return p.total > 0 ? float(double(p.done) / double(p.total)) : 1.0f;
}

// ---------------------------------------------------------------------------------------------
// Read engine

void TcpSocket::maybeDequeueRead() {
    // readsAheadOfTLS_ counts the reads queued before startTLS, and they run first in plain text.
    // Example: two reads queued and then startTLS: dequeues count 2 to 1 to 0, and the next call
    // sets the awaiting flag.
    if (currentRead_ || !(flags_ & kConnected)) return;
    if ((flags_ & kQueuedTLS) && !(flags_ & kSocketSecure) && readsAheadOfTLS_ == 0) {
        // The start-TLS marker heads the read queue.
        if (!(flags_ & kReadSideAwaitingTLS)) {
            flags_ |= kReadSideAwaitingTLS;
            maybeStartTLS();
        }
        return;
    }
    if (!readQueue_.empty()) {
        if ((flags_ & kQueuedTLS) && readsAheadOfTLS_ > 0) --readsAheadOfTLS_;
        currentRead_ = readQueue_.front();
        readQueue_.pop_front();
        // Each read gets its own deadline, counted from when it starts rather than from when it
        // was queued.
        setupReadTimerWithTimeout(currentRead_->timeout);
        doReadData();
    } else if (flags_ & kDisconnectAfterReads) {
        if (flags_ & kDisconnectAfterWrites) {
            if (writeQueue_.empty() && !currentWrite_) closeWithError({});
        } else {
            closeWithError({});
        }
    }
}

// The plain-text read engine, run on read events and after each dequeue. It serves the current
// read from read-ahead bytes first, then from the socket. It then completes the read, reports
// partial progress, waits on the watch, or handles an error or end of stream.
void TcpSocket::doReadData() {
    // Once TLS is queued and reached, or running, every read goes through the TLS engine instead.
    if (flags_ & (kReadSideAwaitingTLS | kSocketSecure)) {
        doReadDataTls();
        return;
    }
    if (!currentRead_ || (flags_ & kReadsPaused)) {
        // The bytes wait in the kernel until a read is queued.
        if (socketFDBytesAvailable_ > 0) suspendReadSource();
        return;
    }
    const uint64_t estimatedBytesAvailable = socketFDBytesAvailable_;
    // Nothing counted and nothing read ahead: the watch is armed to wait for bytes.
    if (estimatedBytesAvailable == 0 && preBuffer_->availableBytes() == 0) {
        resumeReadSource();
        return;
    }
    // Holds the packet alive, since completing or closing resets currentRead_ while pkt is still
    // in use.
    const std::shared_ptr<TcpReadPacket> packetHolder = currentRead_;
    TcpReadPacket &pkt = *packetHolder;
    const bool isTermRead = !pkt.term.isEmpty();
    bool done = false;
    SocketError error;
    uint64_t totalBytesReadForCurrentRead = 0;

    // A length read reads into the packet and, behind its end, into the empty read-ahead buffer,
    // in one call: a read that comes back short of both shows the socket drained just then, so
    // the watch's next arm needs no readiness check (two calls per request), and bytes that
    // already follow are kept for the next request in order. Returns the read's result, with
    // the bytes the packet got when positive.
    auto readForLength = [&](char *into, uint64_t ask, bool *drained) -> ssize_t {
        // A plain read when the ask is capped below what the read still lacks, or when read-ahead
        // bytes are waiting, which must be consumed before any newer ones.
        if (ask < pkt.readLength - pkt.bytesDone || preBuffer_->availableBytes() > 0) {
            // Only bytes past the request's end are read ahead, and only into a drained buffer:
            // what was read ahead comes first.
            const ssize_t r = ::read(connectedFD(), into, ask);
            *drained = r > 0 && uint64_t(r) < ask;
            return r;
        }
        // Room behind the packet is reserved before the call. The kernel fills the packet first,
        // and only bytes beyond it land in the pre-buffer.
        preBuffer_->ensureCapacityForWrite(kLengthReadAhead);
        iovec parts[2] = {{into, size_t(ask)}, {preBuffer_->writeBuffer(), kLengthReadAhead}};
        const ssize_t r = ::readv(connectedFD(), parts, 2);
        if (r <= 0) return r;
        *drained = uint64_t(r) < ask + kLengthReadAhead;
        if (uint64_t(r) <= ask) return r;
        preBuffer_->didWrite(size_t(uint64_t(r) - ask));
        return ssize_t(ask);
    };

    // Moves bytes from the read-ahead buffer into the packet and counts them for this read.
    auto copyFromPreBuffer = [&](uint64_t bytesToCopy) {
        pkt.ensureCapacityForAdditionalDataOfLength(bytesToCopy);
        std::memcpy(pkt.writePointer(), preBuffer_->readBuffer(), bytesToCopy);
        preBuffer_->didRead(bytesToCopy);
        pkt.bytesDone += bytesToCopy;
        totalBytesReadForCurrentRead += bytesToCopy;
    };

    // 1. What was read ahead.
    if (preBuffer_->availableBytes() > 0) {
        uint64_t bytesToCopy;
        if (isTermRead)
            bytesToCopy = pkt.readLengthForTermWithPreBuffer(*preBuffer_, &done);
        else
            bytesToCopy = pkt.readLengthForNonTermWithHint(preBuffer_->availableBytes());
        copyFromPreBuffer(bytesToCopy);
        // A length read ends at its exact count. A terminator read ends when the search found one.
        // A read-available read with a bound ends when it is full.
        if (pkt.readLength > 0) {
            done = pkt.bytesDone == pkt.readLength;
        } else if (isTermRead) {
            // A terminator read that filled maxLength without a match ends in an error, not in a
            // read that can never finish.
            if (!done && pkt.maxLength > 0 && pkt.bytesDone >= pkt.maxLength) error = readMaxedOutError();
        } else {
            done = pkt.maxLength > 0 && pkt.bytesDone == pkt.maxLength;
        }
    }

    // 2. The socket.
    bool socketEOF = flags_ & kSocketHasReadEOF;
    // No bytes counted: the read waits on the watch unless it has finished or failed.
    bool waiting = !done && error.isNull() && !socketEOF && estimatedBytesAvailable == 0;
    if (!done && error.isNull() && !socketEOF && estimatedBytesAvailable > 0) {
        bool readIntoPreBuffer = false;
        uint64_t bytesToRead;
        if (isTermRead)
            bytesToRead = pkt.readLengthForTermWithHint(estimatedBytesAvailable, &readIntoPreBuffer);
        else if (pkt.readLength > 0)
            // A length read asks for what it still lacks (bounded, as the buffer grows to it):
            // the read does not block and returns what has arrived by then, often more than the
            // count taken at the event, which saves a pass through the readiness watch per chunk.
            bytesToRead = std::min<uint64_t>(pkt.readLength - pkt.bytesDone,
                                             std::max<uint64_t>(estimatedBytesAvailable, kLengthReadStep));
        else
            bytesToRead = pkt.readLengthForNonTermWithHint(estimatedBytesAvailable);
        char *buffer;
        // A terminator read with too little room in the packet goes through the pre-buffer. Only
        // the bytes up to the terminator are copied over, and the rest stay for the next request.
        if (readIntoPreBuffer) {
            preBuffer_->ensureCapacityForWrite(bytesToRead);
            buffer = preBuffer_->writeBuffer();
        } else {
            pkt.ensureCapacityForAdditionalDataOfLength(bytesToRead);
            buffer = pkt.writePointer();
        }
        uint64_t bytesRead = 0;
        // Only direct length reads use readForLength and its read-ahead.
        const bool lengthRead = pkt.readLength > 0 && !isTermRead && !readIntoPreBuffer;
        bool drained = false;
        // A zero ask (a bound already reached) makes no call at all.
        const ssize_t result = bytesToRead == 0 ? 0
                               : lengthRead     ? readForLength(buffer, bytesToRead, &drained)
                                                : ::read(connectedFD(), buffer, bytesToRead);
        if (bytesToRead == 0) {
            // Nothing this request may take (a bound reached): not an end of stream.
        } else if (result < 0) {
            // Would-block marks the watch not ready and waits; any other errno becomes the read's
            // error. Either way the count is spent.
            if (errno == EWOULDBLOCK || errno == EAGAIN) {
                waiting = true;
                if (source_) source_->noteNotReady(dispatch::ReadinessSource::Kind::Read);
            } else {
                error = errorWithErrno(errno, "Error in read() function");
            }
            socketFDBytesAvailable_ = 0;
        } else if (result == 0) {
            // Zero bytes with bytes asked for is the end of the stream.
            socketEOF = true;
            socketFDBytesAvailable_ = 0;
        } else {
            bytesRead = uint64_t(result);
            // A short plain read means the kernel had no more; readForLength reports that itself.
            if (!lengthRead) drained = bytesRead < bytesToRead;
            if (drained) {
                // Less than asked: the kernel had no more at this moment.
                socketFDBytesAvailable_ = 0;
                if (source_) source_->noteNotReady(dispatch::ReadinessSource::Kind::Read);
            } else
                socketFDBytesAvailable_ -= std::min(bytesRead, socketFDBytesAvailable_);
            if (socketFDBytesAvailable_ == 0) waiting = true;
        }

        if (bytesRead > 0) {
            if (pkt.readLength > 0) {
                pkt.bytesDone += bytesRead;
                totalBytesReadForCurrentRead += bytesRead;
                done = pkt.bytesDone == pkt.readLength;
            } else if (isTermRead) {
                // Bytes read into the pre-buffer are scanned like read-ahead bytes, up to and
                // including the terminator.
                if (readIntoPreBuffer) {
                    preBuffer_->didWrite(bytesRead);
                    const uint64_t bytesToCopy = pkt.readLengthForTermWithPreBuffer(*preBuffer_, &done);
                    copyFromPreBuffer(bytesToCopy);
                } else {
                    // The search covers only the new bytes, plus the t-1 before them. Example:
                    // terminator "\n" and "ab\ncd" read: overflow 2, underflow 3, and "cd" moves
                    // to the pre-buffer.
                    const int64_t overflow = pkt.searchForTermAfterPreBuffering(bytesRead);
                    // The terminator ends exactly at the last byte read.
                    if (overflow == 0) {
                        pkt.bytesDone += bytesRead;
                        totalBytesReadForCurrentRead += bytesRead;
                        done = true;
                    } else if (overflow > 0) {
                        // Bytes past the terminator belong to the next request.
                        const uint64_t underflow = bytesRead - uint64_t(overflow);
                        preBuffer_->ensureCapacityForWrite(uint64_t(overflow));
                        std::memcpy(preBuffer_->writeBuffer(), pkt.writePointer() + underflow,
                                    size_t(overflow));
                        preBuffer_->didWrite(uint64_t(overflow));
                        pkt.bytesDone += underflow;
                        totalBytesReadForCurrentRead += underflow;
                        done = true;
                    } else {
                        pkt.bytesDone += bytesRead;
                        totalBytesReadForCurrentRead += bytesRead;
                    }
                }
                if (!done && pkt.maxLength > 0 && pkt.bytesDone >= pkt.maxLength) error = readMaxedOutError();
            } else {
                // A read-available read ends with whatever one read brought.
                pkt.bytesDone += bytesRead;
                totalBytesReadForCurrentRead += bytesRead;
                done = true;
            }
        }

        // A length read that is still short asks again while bytes keep coming: those that came
        // while the last ones were copied are taken now, not after a pass through the watch (an
        // io thread's wake-up and a new arm). Bounded, so one stream never holds the io thread
        // for long; a read that finds none ends it as the first read would have.
        for (int again = 0;
             again < kLengthReadsPerPass && bytesRead > 0 && !done && lengthRead && error.isNull(); ++again) {
            // Each follow-up ask is capped at kLengthReadStep, so the packet's buffer grows in
            // steps rather than to the whole remaining length.
            const uint64_t ask = std::min<uint64_t>(pkt.readLength - pkt.bytesDone, kLengthReadStep);
            pkt.ensureCapacityForAdditionalDataOfLength(ask);
            const ssize_t more = readForLength(pkt.writePointer(), ask, &drained);
            if (more > 0) {
                bytesRead = uint64_t(more);
                pkt.bytesDone += bytesRead;
                totalBytesReadForCurrentRead += bytesRead;
                done = pkt.bytesDone == pkt.readLength;
                if (drained && source_) source_->noteNotReady(dispatch::ReadinessSource::Kind::Read);
            } else if (more == 0) {
                socketEOF = true;
                bytesRead = 0;
            } else if (errno == EWOULDBLOCK || errno == EAGAIN) {
                if (source_) source_->noteNotReady(dispatch::ReadinessSource::Kind::Read);
                bytesRead = 0;
            } else {
                error = errorWithErrno(errno, "Error in read() function");
                bytesRead = 0;
            }
            // After any follow-up read the count is spent, so the watch is armed again if the read
            // continues.
            socketFDBytesAvailable_ = 0;
            waiting = true;
        }
    }

    // Bytes taken only from the read-ahead buffer also complete a read-available read.
    if (!done && pkt.readLength == 0 && !isTermRead && totalBytesReadForCurrentRead > 0) done = true;

    // The read's data is posted before any error or end, so the delegate sees it first.
    if (done) {
        completeCurrentRead();
        // An error found with a finished read closes only after the read's data is posted.
        if (!error.isNull()) {
            closeWithError(error);
        } else if (socketEOF && preBuffer_->availableBytes() == 0) {
            // The stream ended and nothing is left over, so the end is handled now, without a
            // dequeue.
            doReadEOF();
        } else {
            maybeDequeueRead();
            // The next read may have closed the socket; nothing more may be done then.
            if (!(flags_ & kConnected)) return;
            // An end the next read did not reach is handled after it.
            if (socketEOF) {
                doReadEOF();
            } else if (waiting) {
                // What was counted is read and no read is queued: the watch only stands by for
                // an end of the stream. On the main loop it goes straight to the loop's wait, which
                // reports what is there as well, without asking the socket first; a reactor's wait
                // would cost an io thread's wake-up instead.
                if (!currentRead_ && source_ && source_->waitsOnMainLoop())
                    source_->noteNotReady(dispatch::ReadinessSource::Kind::Read);
                resumeReadSource();
            }
        }
        return;
    }
    // Length and terminator reads report what this pass added.
    if (totalBytesReadForCurrentRead > 0) {
        const long tag = pkt.tag;
        const size_t length = size_t(totalBytesReadForCurrentRead);
        notify(TcpSocketDelegate::DidReadPartialData,
               [length, tag](TcpSocketDelegate &d, const std::shared_ptr<TcpSocket> &s) {
                   d.socketDidReadPartialDataOfLength(s, length, tag);
               });
        // Bytes came in but the read is not done: wait on the watch for more.
        waiting = true;
    }
    // An error takes precedence over an end of stream, which takes precedence over waiting.
    if (!error.isNull())
        closeWithError(error);
    else if (socketEOF)
        doReadEOF();
    else if (waiting)
        resumeReadSource();
}

void TcpSocket::doReadError(int code) {
    // A reset is no end of stream: the peer did not close in order, and a caller that waits for
    // an answer must be able to tell the two apart. The kernel reports the reset once, so it is
    // reported here or never. TLS keeps its own account of how the stream ended.
    if (flags_ & (kReadSideAwaitingTLS | kWriteSideAwaitingTLS | kSocketSecure)) {
        doReadEOF();
        return;
    }
    // A socket already closed has nothing left to report.
    if (!(flags_ & kConnected)) return;
    closeWithError(errorWithErrno(code, "Error in read() function"));
}

// The peer ended its stream; what follows depends on TLS, on leftover bytes and on the half-duplex
// setting.
void TcpSocket::doReadEOF() {
    if (!(flags_ & kConnected)) return;
    // An end during the handshake is an aborted TLS session, not an orderly close.
    if (flags_ & (kReadSideAwaitingTLS | kWriteSideAwaitingTLS)) {
        closeWithError(sslFailure(tlsstatus::kClosedAbort));
        return;
    }
    // Recorded first, so the read engines know no more bytes will come from the socket.
    flags_ |= kSocketHasReadEOF;
    if (flags_ & kSocketSecure) {
        // Records OpenSSL still holds come before the end.
        SocketError error;
        // May set sslErrCode_ to say whether the peer closed the session in order.
        flushSSLBuffers(&error);
        if (!error.isNull()) {
            closeWithError(error);
            return;
        }
        // A read still waiting gets the decrypted bytes first; the TLS engine calls back here once
        // they run out.
        if (currentRead_ && preBuffer_->availableBytes() > 0) {
            doReadDataTls();
            return;
        }
    }
    bool shouldDisconnect = false;
    // The delegate was already told the read side closed.
    if (flags_ & kReadStreamClosed) {
        // Already told; nothing more to do.
    } else if (preBuffer_->availableBytes() > 0) {
        // The queued reads drain what is left first.
    } else if (config_ & kAllowHalfDuplexConnection) {
        // Half-duplex keeps the connection only while the socket can still be written to;
        // otherwise it closes.
        pollfd pfd{connectedFD(), POLLOUT, 0};
        ::poll(&pfd, 1, 0);
        // DidCloseReadStream is sent at most once: kReadStreamClosed stops a second notice.
        if (pfd.revents & POLLOUT) {
            flags_ |= kReadStreamClosed;
            notify(TcpSocketDelegate::DidCloseReadStream,
                   [](TcpSocketDelegate &d, const std::shared_ptr<TcpSocket> &s) {
                       d.socketDidCloseReadStream(s);
                   });
        } else {
            shouldDisconnect = true;
        }
    } else {
        shouldDisconnect = true;
    }
    if (shouldDisconnect) {
        // A TLS end other than a graceful close is reported as a TLS failure; any other end as a
        // close by the peer.
        const bool tlsFailure =
            (flags_ & kSocketSecure) && sslErrCode_ != 0 && sslErrCode_ != tlsstatus::kClosedGraceful;
        closeWithError(tlsFailure ? sslFailure(sslErrCode_) : connectionClosedError());
    } else {
        // Nothing more will come, so the watch stops waiting for reads.
        suspendReadSource();
    }
}

// The read's bytes go to the delegate. An owned buffer is cut to what was read; a caller's buffer
// is cut back to the larger of its original length and the end of the data.
void TcpSocket::completeCurrentRead() {
    TcpReadPacket &pkt = *currentRead_;
    QByteArray result;
    if (pkt.bufferOwner) {
        // The owned buffer was grown for the read and shrinks to the bytes received.
        pkt.buffer().resize(qsizetype(pkt.bytesDone));
        result = pkt.buffer();
    } else {
        QByteArray &buffer = pkt.buffer();
        const uint64_t end = pkt.startOffset + pkt.bytesDone;
        // Only a buffer the read grew is cut. Example: 10 bytes, offset 10, 5 read: grown during
        // the read, then cut to 15, and the result is mid(10, 5).
        if (uint64_t(buffer.size()) > pkt.originalBufferLength)
            buffer.resize(qsizetype(std::max(end, pkt.originalBufferLength)));
        // Shared when the read filled the whole buffer, else a copy of the bytes read: the
        // delegate never holds a view into memory the caller may free.
        result = (pkt.startOffset == 0 && end == uint64_t(buffer.size()))
                     ? buffer
                     : buffer.mid(qsizetype(pkt.startOffset), qsizetype(pkt.bytesDone));
    }
    const long tag = pkt.tag;
    notify(TcpSocketDelegate::DidReadData,
           [result, tag](TcpSocketDelegate &d, const std::shared_ptr<TcpSocket> &s) {
               d.socketDidReadData(s, result, tag);
           });
    // The deadline and the packet go only after the notice has been posted.
    endCurrentRead();
}

// The timer is re-armed only when this read had a deadline.
void TcpSocket::endCurrentRead() {
    if (readDue_ != kNoDeadline) {
        readDue_ = kNoDeadline;
        armDeadline();
    }
    currentRead_.reset();
}

// A negative timeout sets no read deadline.
void TcpSocket::setupReadTimerWithTimeout(double timeout) {
    if (timeout < 0) return;
    readDue_ = dueIn(timeout);
    armDeadline();
}

// A read past its deadline: the delegate may extend it, otherwise the socket closes.
void TcpSocket::doReadTimeout() {
    if (!currentRead_) return;
    // Paused while the delegate decides, so bytes arriving meanwhile wait in the kernel.
    flags_ |= kReadsPaused;
    if (!delegateImplements(TcpSocketDelegate::ShouldTimeoutRead)) {
        doReadTimeoutWithExtension(0);
        return;
    }
    std::weak_ptr<TcpSocket> weak = weak_from_this();
    std::weak_ptr<TcpReadPacket> packet = currentRead_;
    const long tag = currentRead_->tag;
    // The total time granted so far, since each extension is added to timeout.
    const double elapsed = currentRead_->timeout;
    const size_t bytesDone = size_t(currentRead_->bytesDone);
    // The delegate gets a strong socket. Its answer is posted back to the socket queue and applies
    // only if the same read is still current.
    delegateQueue_->async([weakDelegate = delegate_, self = weak_from_this().lock(), weak, packet, tag,
                           elapsed, bytesDone, socketQueue = socketQueue_] {
        double extension = 0;
        if (auto dd = weakDelegate.lock())
            extension = dd->socketShouldTimeoutReadWithTag(self, tag, elapsed, bytesDone);
        socketQueue->async([weak, packet, extension] {
            auto s = weak.lock();
            // Only for the read that asked: a close and a new read meanwhile get nothing of it.
            if (s && s->currentRead_ && s->currentRead_ == packet.lock())
                s->doReadTimeoutWithExtension(extension);
        });
    });
}

// A positive extension restarts the deadline that many seconds from now, unpauses reads and runs
// the engine for bytes that came meanwhile. Zero or less closes with a read timeout.
void TcpSocket::doReadTimeoutWithExtension(double extension) {
    if (!currentRead_) return;
    if (extension > 0) {
        currentRead_->timeout += extension;
        // Counted from now, not from the old deadline.
        readDue_ = dueIn(extension);
        armDeadline();
        flags_ &= ~kReadsPaused;
        doReadData();
    } else {
        closeWithError(readTimeoutError());
    }
}

// ---------------------------------------------------------------------------------------------
// Write requests and engine

void TcpSocket::writeData(const QByteArray &data, double timeout, long tag) {
    // Empty data is dropped: it could never finish.
    if (data.isEmpty()) return;
    // Built on the caller's thread; only the queueing happens on the socket queue.
    auto packet = std::make_shared<TcpWritePacket>(data, timeout, tag);
    socketQueue_->asyncOrRun([self = shared_from_this(), packet] {
        if ((self->flags_ & kSocketStarted) && !(self->flags_ & kForbidReadsWrites)) {
            self->writeQueue_.push_back(packet);
            self->maybeDequeueWrite();
        }
    });
}

// Same shape as the read progress: not a number without a current write. Example: 512 of 2048
// bytes gives 0.25.
float TcpSocket::progressOfWriteReturningTag(long *tag, uint64_t *done, uint64_t *total) const {
    struct Progress {
        bool any = false;
        long tag = 0;
        uint64_t done = 0, total = 0;
    };
    const Progress p = onQueueSync([this] {
        Progress r;
        if (currentWrite_)
            r = {true, currentWrite_->tag, currentWrite_->bytesDone, uint64_t(currentWrite_->buffer.size())};
        return r;
    });
    if (tag) *tag = p.tag;
    if (done) *done = p.done;
    if (total) *total = p.total;
    if (!p.any) return NAN;
    return p.total > 0 ? float(double(p.done) / double(p.total)) : 1.0f;
}

// The write-side mirror of maybeDequeueRead, with writesAheadOfTLS_ counting the writes queued
// before startTLS.
void TcpSocket::maybeDequeueWrite() {
    if (currentWrite_ || !(flags_ & kConnected)) return;
    // All earlier writes are done: the write side stops at the TLS marker.
    if ((flags_ & kQueuedTLS) && !(flags_ & kSocketSecure) && writesAheadOfTLS_ == 0) {
        if (!(flags_ & kWriteSideAwaitingTLS)) {
            flags_ |= kWriteSideAwaitingTLS;
            maybeStartTLS();
        }
        return;
    }
    if (!writeQueue_.empty()) {
        // Counts down the writes still due before TLS.
        if ((flags_ & kQueuedTLS) && writesAheadOfTLS_ > 0) --writesAheadOfTLS_;
        currentWrite_ = writeQueue_.front();
        writeQueue_.pop_front();
        setupWriteTimerWithTimeout(currentWrite_->timeout);
        doWriteData();
    } else if (flags_ & kDisconnectAfterWrites) {
        if (flags_ & kDisconnectAfterReads) {
            if (readQueue_.empty() && !currentRead_) closeWithError({});
        } else {
            closeWithError({});
        }
    }
}

// The plain-text write engine: one send per call. A short send leaves the rest, and the write
// watch reports when there is room again.
void TcpSocket::doWriteData() {
    if (flags_ & (kWriteSideAwaitingTLS | kSocketSecure)) {
        doWriteDataTls();
        return;
    }
    // No write to do: a writable socket's watch is suspended, since it would fire without end.
    if (!currentWrite_ || (flags_ & kWritesPaused)) {
        if (flags_ & kSocketCanAcceptBytes) suspendWriteSource();
        return;
    }
    // The socket is known to be full, so the watch waits for room.
    if (!(flags_ & kSocketCanAcceptBytes)) {
        resumeWriteSource();
        return;
    }
    TcpWritePacket &pkt = *currentWrite_;
    // Only the part not yet sent is offered.
    const char *buffer = pkt.buffer.constData() + pkt.bytesDone;
    const size_t bytesToWrite = size_t(uint64_t(pkt.buffer.size()) - pkt.bytesDone);
    bool waiting = false;
    SocketError error;
    uint64_t bytesWritten = 0;
    // MSG_NOSIGNAL: a peer that has gone gives EPIPE here, never a SIGPIPE for the process.
    const ssize_t result = ::send(connectedFD(), buffer, bytesToWrite, MSG_NOSIGNAL);
    if (result < 0) {
        if (errno == EWOULDBLOCK || errno == EAGAIN)
            waiting = true;
        else
            error = errorWithErrno(errno, "Error in write() function");
    } else {
        bytesWritten = uint64_t(result);
    }
    if (waiting || (result >= 0 && size_t(result) < bytesToWrite)) {
        // The socket took less than offered: it is full for now.
        if (source_) source_->noteNotReady(dispatch::ReadinessSource::Kind::Write);
    }
    if (waiting) {
        // Full: the flag is cleared until a write event sets it again.
        flags_ &= ~kSocketCanAcceptBytes;
        resumeWriteSource();
    }
    bool done = false;
    if (bytesWritten > 0) {
        pkt.bytesDone += bytesWritten;
        done = pkt.bytesDone == uint64_t(pkt.buffer.size());
    }
    // A finished write is reported before any error closes the socket.
    if (done) {
        completeCurrentWrite();
        if (error.isNull()) {
            std::weak_ptr<TcpSocket> weak = weak_from_this();
            // The next write is posted, not started here, so each pass sends at most one packet.
            socketQueue_->async([weak] {
                if (auto self = weak.lock()) self->maybeDequeueWrite();
            });
        }
    } else {
        // A short send without EAGAIN is treated as a full socket: wait for write readiness.
        if (!waiting && error.isNull()) {
            flags_ &= ~kSocketCanAcceptBytes;
            resumeWriteSource();
        }
        // Each short send reports its bytes as a partial write.
        if (bytesWritten > 0) {
            const long tag = pkt.tag;
            const size_t length = size_t(bytesWritten);
            notify(TcpSocketDelegate::DidWritePartialData,
                   [length, tag](TcpSocketDelegate &d, const std::shared_ptr<TcpSocket> &s) {
                       d.socketDidWritePartialDataOfLength(s, length, tag);
                   });
        }
    }
    // An error closes only after the partial notice, so the delegate hears how far the write got.
    if (!error.isNull()) closeWithError(error);
}

// The notice is posted before the deadline and the packet are dropped.
void TcpSocket::completeCurrentWrite() {
    const long tag = currentWrite_->tag;
    notify(TcpSocketDelegate::DidWriteData, [tag](TcpSocketDelegate &d, const std::shared_ptr<TcpSocket> &s) {
        d.socketDidWriteData(s, tag);
    });
    endCurrentWrite();
}

// The timer is re-armed only when this write had a deadline.
void TcpSocket::endCurrentWrite() {
    if (writeDue_ != kNoDeadline) {
        writeDue_ = kNoDeadline;
        armDeadline();
    }
    currentWrite_.reset();
}

void TcpSocket::setupWriteTimerWithTimeout(double timeout) {
    if (timeout < 0) return;
    writeDue_ = dueIn(timeout);
    armDeadline();
}

// The write-side mirror of doReadTimeout: writes pause while the delegate decides.
void TcpSocket::doWriteTimeout() {
    if (!currentWrite_) return;
    flags_ |= kWritesPaused;
    if (!delegateImplements(TcpSocketDelegate::ShouldTimeoutWrite)) {
        doWriteTimeoutWithExtension(0);
        return;
    }
    std::weak_ptr<TcpSocket> weak = weak_from_this();
    std::weak_ptr<TcpWritePacket> packet = currentWrite_;
    const long tag = currentWrite_->tag;
    const double elapsed = currentWrite_->timeout;
    const size_t bytesDone = size_t(currentWrite_->bytesDone);
    delegateQueue_->async([weakDelegate = delegate_, self = weak_from_this().lock(), weak, packet, tag,
                           elapsed, bytesDone, socketQueue = socketQueue_] {
        double extension = 0;
        if (auto dd = weakDelegate.lock())
            extension = dd->socketShouldTimeoutWriteWithTag(self, tag, elapsed, bytesDone);
        socketQueue->async([weak, packet, extension] {
            auto s = weak.lock();
            if (s && s->currentWrite_ && s->currentWrite_ == packet.lock())
                s->doWriteTimeoutWithExtension(extension);
        });
    });
}

// A positive extension restarts the deadline from now and resumes writing; otherwise the socket
// closes with a write timeout.
void TcpSocket::doWriteTimeoutWithExtension(double extension) {
    if (!currentWrite_) return;
    if (extension > 0) {
        currentWrite_->timeout += extension;
        writeDue_ = dueIn(extension);
        armDeadline();
        flags_ &= ~kWritesPaused;
        doWriteData();
    } else {
        closeWithError(writeTimeoutError());
    }
}

// ---------------------------------------------------------------------------------------------
// TLS

bool TcpSocket::startTLS(const QVariantMap &settings, SocketError *err) {
    // Always returns true with err cleared; a socket not started, one set to disconnect after its
    // requests, or one with TLS already queued ignores the request.
    if (err) *err = SocketError();
    auto packet = std::make_shared<TcpStartTlsPacket>(settings);
    socketQueue_->asyncOrRun([self = shared_from_this(), packet] {
        const uint32_t f = self->flags_;
        // Only one start-TLS request per connection can be queued.
        if (!(f & kSocketStarted) || (f & (kForbidReadsWrites | kQueuedTLS))) return;
        self->tlsPacket_ = packet;
        // Requests already queued run in plain text first; those queued later wait for the secure
        // session.
        self->readsAheadOfTLS_ = self->readQueue_.size();
        self->writesAheadOfTLS_ = self->writeQueue_.size();
        self->flags_ |= kQueuedTLS;
        self->maybeDequeueRead();
        self->maybeDequeueWrite();
    });
    return true;
}

// Null off the socket queue and without a session, so the handle is only ever seen where the
// session is used.
void *TcpSocket::sslContext() const {
    if (!socketQueue_->isCurrent() || !tls_) return nullptr;
    return tls_->handle();
}

// The handshake starts only once both sides have stopped at the marker, with no plain-text request
// left running.
void TcpSocket::maybeStartTLS() {
    if ((flags_ & kReadSideAwaitingTLS) && (flags_ & kWriteSideAwaitingTLS)) sslStartTLS();
}

// Makes the TLS session with this socket's own read and write functions as its transport, then
// runs the first handshake step.
void TcpSocket::sslStartTLS() {
    // Both sides awaiting TLS with no start request is reported as a logic error.
    if (!tlsPacket_) {
        closeWithError(otherError(localizedText("Logic error")));
        return;
    }
    QString failure;
    // The session lives no longer than the socket's own state, so plain pointers suffice.
    tls_ = TcpSocketTls::create(
        tlsPacket_->tlsSettings, [this](char *b, size_t n) { return sslReadWithBuffer(b, n); },
        [this](const char *b, size_t n) { return sslWriteWithBuffer(b, n); }, &failure);
    if (!tls_) {
        closeWithError(otherError(failure));
        return;
    }
    // Bytes read ahead in plain text are already the peer's first handshake records.
    if (const size_t n = preBuffer_->availableBytes(); n > 0) {
        TcpSocketPreBuffer &pre = tls_->preBuffer();
        pre.ensureCapacityForWrite(n);
        std::memcpy(pre.writeBuffer(), preBuffer_->readBuffer(), n);
        pre.didWrite(n);
        preBuffer_->reset();
    }
    // A new session starts with no error recorded.
    sslErrCode_ = 0;
    lastSSLHandshakeError_ = 0;
    sslContinueHandshake();
}

// One handshake step. Done makes the socket secure; would-block waits on a watch; a completed peer
// authentication asks the delegate whether to trust the peer; anything else is a failure.
void TcpSocket::sslContinueHandshake() {
    const int status = tls_->handshake();
    lastSSLHandshakeError_ = status;
    // Secure: both awaiting flags clear, and queued requests resume through the TLS engines.
    if (status == tlsstatus::kNoErr) {
        flags_ &= ~(kReadSideAwaitingTLS | kWriteSideAwaitingTLS);
        flags_ |= kSocketSecure;
        tlsPacket_.reset();
        notify(TcpSocketDelegate::DidSecure,
               [](TcpSocketDelegate &d, const std::shared_ptr<TcpSocket> &s) { d.socketDidSecure(s); });
        // Reading may close the socket, so the connection is checked again before writing.
        maybeDequeueRead();
        if (!(flags_ & kConnected)) return;
        maybeDequeueWrite();
        // With no read queued, the watch still runs, so a close_notify or end is seen.
        if ((flags_ & kConnected) && !currentRead_) resumeReadSource();
        return;
    }
    if (status == tlsstatus::kWouldBlock) {
        // The transport functions armed the watch the engine waits for; the other one stays
        // quiet (a writable socket would otherwise wake the queue without end).
        if (tls_->wantsWrite())
            suspendReadSource();
        else
            suspendWriteSource();
        return;
    }
    // The watches stop while the trust decision is out, so no event moves the handshake on early.
    if (status == tlsstatus::kPeerAuthCompleted) {
        suspendReadSource();
        suspendWriteSource();
        // The peer's name and certificate chain are checked before the delegate is asked.
        if (!tls_->peerNameMatches()) {
            closeWithError(sslFailure(tlsstatus::kHostNameMismatch));
            return;
        }
        // A peer with no certificate chain is refused at once.
        const QList<QByteArray> chain = tls_->peerCertificates();
        if (chain.isEmpty()) {
            closeWithError(sslFailure(tlsstatus::kPeerBadCert));
            return;
        }
        // The answer is tied to this attempt's index; a close or a first answer moves the index
        // on.
        const uint64_t index = stateIndex_;
        std::weak_ptr<TcpSocket> weak = weak_from_this();
        // Whatever thread the delegate answers on, the decision is posted to the socket queue.
        auto answer = [weak, index](bool yes) {
            auto s = weak.lock();
            if (!s) return;
            s->socketQueue_->async([weak, index, yes] {
                if (auto self = weak.lock()) self->sslShouldTrustPeer(yes, index);
            });
        };
        // Closes only if the same attempt is still running with a live session, so a socket
        // already closed is left alone.
        auto unanswered = [weak, index] {
            auto s = weak.lock();
            if (!s) return;
            s->socketQueue_->async([weak, index] {
                auto self = weak.lock();
                if (!self || index != self->stateIndex_ || !self->tls_) return;
                self->closeWithError(otherError(
                    localizedText("TcpSocketManuallyEvaluateTrust specified in tlsSettings, but delegate "
                                  "doesn't implement socket:shouldTrustPeer:")));
            });
        };
        // A delegate without the trust callback cannot answer, so the socket closes.
        if (!delegateImplements(TcpSocketDelegate::DidReceiveTrust)) {
            unanswered();
            return;
        }
        delegateQueue_->async(
            [weakDelegate = delegate_, self = shared_from_this(), chain, answer, unanswered] {
                auto dd = weakDelegate.lock();
                // A delegate that returns false will not answer, so the socket closes as if it had
                // none.
                if (!dd || !dd->socketDidReceiveTrust(self, chain, answer)) unanswered();
            });
        return;
    }
    // Any other handshake status closes with the TLS failure and its OpenSSL text.
    closeWithError(sslFailure(status));
}

void TcpSocket::sslShouldTrustPeer(bool shouldTrust, uint64_t index) {
    // Only the first answer for the trust offered counts.
    if (index != stateIndex_ || !tls_ || lastSSLHandshakeError_ != tlsstatus::kPeerAuthCompleted) return;
    // A second answer, or a late one after a close, now finds a different index and is ignored.
    ++stateIndex_;
    if (!shouldTrust) {
        closeWithError(sslFailure(tlsstatus::kPeerBadCert));
        return;
    }
    // Trusted: the handshake resumes from where it stopped.
    tls_->setTrusted();
    sslContinueHandshake();
}

// The session's transport read. It returns the bytes read, 0 for would-block (with the read watch
// armed), and -1 for an end of stream or an error.
long TcpSocket::sslReadWithBuffer(char *buffer, size_t length) {
    const ssize_t n = ::recv(connectedFD(), buffer, length, MSG_DONTWAIT);
    if (n > 0) {
        socketFDBytesAvailable_ -= std::min<uint64_t>(uint64_t(n), socketFDBytesAvailable_);
        return long(n);
    }
    // A read that returned nothing leaves nothing counted.
    socketFDBytesAvailable_ = 0;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        resumeReadSource();
        return 0;
    }
    // An end of stream (n == 0) also gives -1, so the session sees the transport close.
    return -1;
}

// The session's transport write. It returns the bytes sent, 0 when the socket is full (with the
// write watch armed), and -1 for an error.
long TcpSocket::sslWriteWithBuffer(const char *buffer, size_t length) {
    if (!(flags_ & kSocketCanAcceptBytes)) {
        resumeWriteSource();
        return 0;
    }
    // MSG_NOSIGNAL: a vanished peer gives EPIPE, never a SIGPIPE.
    const ssize_t n = ::send(connectedFD(), buffer, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    // Any bytes sent count, even a short send.
    if (n > 0) return long(n);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    flags_ &= ~kSocketCanAcceptBytes;
    resumeWriteSource();
    return 0;
}

// The TLS status, with the session's last OpenSSL text as the message and under "OpenSSLErrors"
// when there is one.
SocketError TcpSocket::sslFailure(int status) const {
    const SocketError base = sslError(status);
    if (!tls_ || tls_->lastFailureText().isEmpty()) return base;
    QVariantMap info = base.userInfo();
    info.insert(QStringLiteral("OpenSSLErrors"), tls_->lastFailureText());
    return SocketError(base.domain(), base.code(), tls_->lastFailureText(), info);
}

void TcpSocket::flushSSLBuffers(SocketError *err) {
    // Decrypts what the descriptor and OpenSSL hold into the pre-buffer, bounded so that a fast
    // peer cannot grow it without end; the rest waits in the kernel.
    constexpr size_t kMostBuffered = 1 << 20;
    // Each pass reserves at least 16 KiB; the loop stops once 1 MiB of decrypted bytes wait in the
    // pre-buffer.
    constexpr size_t kStep = 16384;
    if (!tls_) return;
    while (preBuffer_->availableBytes() < kMostBuffered) {
        preBuffer_->ensureCapacityForWrite(kStep);
        size_t got = 0;
        // All the room the pre-buffer has is offered, which may be more than kStep.
        const int status = tls_->read(preBuffer_->writeBuffer(), preBuffer_->availableSpace(), &got);
        if (got > 0) preBuffer_->didWrite(got);
        if (status == tlsstatus::kNoErr) continue;
        if (status == tlsstatus::kWouldBlock) break;
        // The kind of close is recorded for doReadEOF, which tells an orderly close from a failed
        // one.
        if (status == tlsstatus::kClosedGraceful || status == tlsstatus::kClosedAbort) {
            sslErrCode_ = status;
            flags_ |= kSocketHasReadEOF;
            break;
        }
        *err = sslFailure(status);
        break;
    }
}

// The TLS read engine. It decrypts into the pre-buffer, then serves the current read from it, just
// as the plain engine serves read-ahead bytes.
void TcpSocket::doReadDataTls() {
    if (flags_ & kReadSideAwaitingTLS) {
        if ((flags_ & kWriteSideAwaitingTLS) && lastSSLHandshakeError_ == tlsstatus::kWouldBlock)
            sslContinueHandshake();
        else
            suspendReadSource();
        return;
    }
    // During the handshake a read event only moves the handshake on when it is waiting for I/O.
    if (!currentRead_ || (flags_ & kReadsPaused)) {
        // Decrypt ahead (bounded) so that the peer's close_notify and end are seen with no read
        // outstanding, as on a plain socket.
        if (!currentRead_) {
            // Bytes are decrypted ahead even with no read queued, so an end is seen then too.
            SocketError error;
            flushSSLBuffers(&error);
            if (!error.isNull()) {
                closeWithError(error);
                return;
            }
            if ((flags_ & kSocketHasReadEOF) && preBuffer_->availableBytes() == 0) {
                doReadEOF();
                return;
            }
        }
        // Decrypted bytes wait for a read; the watch stops until one is queued.
        if (socketFDBytesAvailable_ > 0) suspendReadSource();
        return;
    }
    const std::shared_ptr<TcpReadPacket> packetHolder = currentRead_;
    TcpReadPacket &pkt = *packetHolder;
    const bool isTermRead = !pkt.term.isEmpty();
    // Decrypts, copies and repeats until the read completes, fails, or the bytes run out.
    for (;;) {
        SocketError error;
        flushSSLBuffers(&error);
        if (!error.isNull()) {
            closeWithError(error);
            return;
        }
        // The end counts only once every decrypted byte has been handed out.
        const bool eof = flags_ & kSocketHasReadEOF;
        if (preBuffer_->availableBytes() == 0) {
            if (eof)
                doReadEOF();
            else
                resumeReadSource();
            return;
        }
        bool done = false;
        uint64_t bytesToCopy;
        if (isTermRead)
            bytesToCopy = pkt.readLengthForTermWithPreBuffer(*preBuffer_, &done);
        else
            bytesToCopy = pkt.readLengthForNonTermWithHint(preBuffer_->availableBytes());
        if (bytesToCopy > 0) {
            pkt.ensureCapacityForAdditionalDataOfLength(bytesToCopy);
            std::memcpy(pkt.writePointer(), preBuffer_->readBuffer(), bytesToCopy);
            preBuffer_->didRead(bytesToCopy);
            pkt.bytesDone += bytesToCopy;
        }
        // As in the plain engine: a length read ends at its exact count, a terminator read at its
        // match or in an error at its bound, and a read-available read once anything was copied.
        if (pkt.readLength > 0)
            done = pkt.bytesDone == pkt.readLength;
        else if (isTermRead) {
            if (!done && pkt.maxLength > 0 && pkt.bytesDone >= pkt.maxLength) error = readMaxedOutError();
        } else
            done = bytesToCopy > 0;
        if (done) {
            completeCurrentRead();
            maybeDequeueRead();
            // The next read starts at once; with none queued, an end is handled, or the watch
            // waits while nothing is left over.
            if ((flags_ & kConnected) && !currentRead_) {
                if (preBuffer_->availableBytes() == 0 && (flags_ & kSocketHasReadEOF))
                    doReadEOF();
                else if (preBuffer_->availableBytes() == 0)
                    resumeReadSource();
            }
            return;
        }
        if (!error.isNull()) {
            closeWithError(error);
            return;
        }
        // Nothing this request may take: wait on the watch.
        if (bytesToCopy == 0) {
            resumeReadSource();
            return;
        }
        // Partial progress is reported for each pass that copied bytes without finishing.
        const long tag = pkt.tag;
        const size_t length = size_t(bytesToCopy);
        notify(TcpSocketDelegate::DidReadPartialData,
               [length, tag](TcpSocketDelegate &d, const std::shared_ptr<TcpSocket> &s) {
                   d.socketDidReadPartialDataOfLength(s, length, tag);
               });
    }
}

// The TLS write engine. It encrypts the current write in pieces of at most 32 KiB until the
// session blocks or the write is done.
void TcpSocket::doWriteDataTls() {
    if (flags_ & kWriteSideAwaitingTLS) {
        if ((flags_ & kReadSideAwaitingTLS) && lastSSLHandshakeError_ == tlsstatus::kWouldBlock)
            sslContinueHandshake();
        else
            suspendWriteSource();
        return;
    }
    if (!currentWrite_ || (flags_ & kWritesPaused)) {
        if (flags_ & kSocketCanAcceptBytes) suspendWriteSource();
        return;
    }
    if (!(flags_ & kSocketCanAcceptBytes)) {
        resumeWriteSource();
        return;
    }
    // The most plaintext handed to one session write.
    constexpr uint64_t kMostPerRecordCall = 32768;
    const std::shared_ptr<TcpWritePacket> packetHolder = currentWrite_;
    TcpWritePacket &pkt = *packetHolder;
    const uint64_t total = uint64_t(pkt.buffer.size());
    uint64_t written = 0;
    SocketError error;
    while (pkt.bytesDone < total) {
        // A blocked piece is retried with the same length (OpenSSL requires it).
        const uint64_t piece = sslWriteCachedLength_ > 0
                                   ? sslWriteCachedLength_
                                   : std::min(total - pkt.bytesDone, kMostPerRecordCall);
        size_t done = 0;
        // done counts the plaintext bytes the session took.
        const int status = tls_->write(pkt.buffer.constData() + pkt.bytesDone, size_t(piece), &done);
        if (status == tlsstatus::kNoErr) {
            sslWriteCachedLength_ = 0;
            pkt.bytesDone += done;
            written += done;
            continue;
        }
        if (status == tlsstatus::kWouldBlock) {
            // Remembered, so the retry offers the same length again.
            sslWriteCachedLength_ = piece;
            // A session blocked on reading (during renegotiation, say) needs the read watch, not
            // the write one.
            if (!tls_->wantsWrite()) resumeReadSource();
        } else {
            error = sslFailure(status);
        }
        break;
    }
    // A failure closes without reporting the bytes written before it.
    if (!error.isNull()) {
        closeWithError(error);
        return;
    }
    // A finished write posts the next dequeue, as in the plain engine.
    if (pkt.bytesDone == total) {
        completeCurrentWrite();
        std::weak_ptr<TcpSocket> weak = weak_from_this();
        socketQueue_->async([weak] {
            if (auto self = weak.lock()) self->maybeDequeueWrite();
        });
        return;
    }
    // A blocked write reports what it got through so far.
    if (written > 0) {
        const long tag = pkt.tag;
        const size_t length = size_t(written);
        notify(TcpSocketDelegate::DidWritePartialData,
               [length, tag](TcpSocketDelegate &d, const std::shared_ptr<TcpSocket> &s) {
                   d.socketDidWritePartialDataOfLength(s, length, tag);
               });
    }
}

bool TcpSocket::isSecure() const {
    return onQueueSync([this] { return (flags_ & kSocketSecure) != 0; });
}

// ---------------------------------------------------------------------------------------------
// The two ends

QString TcpSocket::hostOf(int fd, bool peer) { return hostFromAddress(addressOf(fd, peer)); }

uint16_t TcpSocket::portOf(int fd, bool peer) { return portFromAddress(addressOf(fd, peer)); }

// Empty for a closed descriptor or a failed call; the length is clamped to the storage.
QByteArray TcpSocket::addressOf(int fd, bool peer) {
    if (fd < 0) return {};
    sockaddr_storage storage{};
    socklen_t len = sizeof storage;
    const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr *>(&storage), &len)
                        : ::getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &len);
    if (rc < 0) return {};
    // The address keeps its reported length, so a Unix address is not padded out to the full
    // struct.
    return QByteArray(reinterpret_cast<const char *>(&storage),
                      qsizetype(std::min<socklen_t>(len, sizeof storage)));
}

// Off the socket queue the peer comes from what was recorded when the connection was made (and
// dropped when it closed): no wait for the socket queue, which may be busy with this very
// connection's next event. On it too, when recorded (accept() and connect() return it): no
// getpeername() per connection.
QString TcpSocket::connectedHost() const {
    if (!socketQueue_->isCurrent()) return hostFromAddress(peer());
    if (const QByteArray recorded = peer(); !recorded.isEmpty()) return hostFromAddress(recorded);
    // The recorded peer is empty, so getpeername is asked, on the IPv4 descriptor first.
    return hostOf(socket4FD_ >= 0 ? socket4FD_ : socket6FD_, true);
}

uint16_t TcpSocket::connectedPort() const {
    if (!socketQueue_->isCurrent()) return portFromAddress(peer());
    if (const QByteArray recorded = peer(); !recorded.isEmpty()) return portFromAddress(recorded);
    return portOf(socket4FD_ >= 0 ? socket4FD_ : socket6FD_, true);
}

// The peer of a Unix connection; empty when getpeername gives no path.
QUrl TcpSocket::connectedUrl() const {
    return onQueueSync([this] {
        const QByteArray a = addressOf(socketUN_, true);
        return familyOf(a) == AF_UNIX && a.size() > qsizetype(offsetof(sockaddr_un, sun_path))
                   ? urlFromSockaddrUN(a.constData())
                   : QUrl();
    });
}

// The local end, from getsockname on the IPv4 descriptor first; empty for a Unix socket.
QString TcpSocket::localHost() const {
    return onQueueSync([this] { return hostOf(socket4FD_ >= 0 ? socket4FD_ : socket6FD_, false); });
}

uint16_t TcpSocket::localPort() const {
    return onQueueSync([this] { return portOf(socket4FD_ >= 0 ? socket4FD_ : socket6FD_, false); });
}

// Off the queue the recorded peer; on it, getpeername on the IPv6 descriptor first.
QByteArray TcpSocket::connectedAddress() const {
    if (!socketQueue_->isCurrent()) return peer();
    return addressOf(socket6FD_ >= 0 ? socket6FD_ : socket4FD_, true);
}

QByteArray TcpSocket::localAddress() const {
    return onQueueSync([this] { return addressOf(socket6FD_ >= 0 ? socket6FD_ : socket4FD_, false); });
}

bool TcpSocket::isIPv4() const {
    return onQueueSync([this] { return socket4FD_ >= 0; });
}

bool TcpSocket::isIPv6() const {
    return onQueueSync([this] { return socket6FD_ >= 0; });
}

// -1 off the socket queue, and for a Unix socket: only a TCP descriptor is given out.
int TcpSocket::socketFD() const {
    if (!socketQueue_->isCurrent()) return -1;
    return socket4FD_ >= 0 ? socket4FD_ : socket6FD_;
}

// Like socketFD, these give a descriptor only on the socket queue.
int TcpSocket::socket4FD() const { return socketQueue_->isCurrent() ? socket4FD_ : -1; }

int TcpSocket::socket6FD() const { return socketQueue_->isCurrent() ? socket6FD_ : -1; }

std::shared_ptr<TcpSocket>
TcpSocket::socketFromConnectedSocketFD(int fd, std::weak_ptr<TcpSocketDelegate> delegate,
                                       std::shared_ptr<dispatch::Queue> delegateQueue,
                                       std::shared_ptr<dispatch::Queue> socketQueue, SocketError *err) {
    // Wraps a descriptor that is already connected. The peer's family decides which field holds
    // it, and didConnect makes it non-blocking and starts its watch.
    auto sock = create(std::move(delegate), std::move(delegateQueue), std::move(socketQueue));
    SocketError error;
    const bool ok = sock->onQueueSync([&] {
        // A descriptor without a peer (not connected, or not a socket) is refused.
        const QByteArray peer = addressOf(fd, true);
        if (peer.isEmpty()) {
            error = SocketError(
                kTcpSocketErrorDomain, TcpSocketOtherError,
                localizedText("Attempt to create socket from socket FD failed. getpeername() failed"));
            return false;
        }
        // Only IPv4 and IPv6 peers are accepted; a Unix descriptor is refused.
        if (isIPv4Address(peer))
            sock->socket4FD_ = fd;
        else if (isIPv6Address(peer))
            sock->socket6FD_ = fd;
        else {
            error = SocketError(
                kTcpSocketErrorDomain, TcpSocketOtherError,
                localizedText("Attempt to create socket from socket FD failed. socket FD is neither IPv4 "
                              "nor IPv6"));
            return false;
        }
        // Started but not yet connected, so didConnect can set the rest.
        sock->flags_ = kSocketStarted;
        // false: the descriptor came from outside and may still be blocking.
        sock->didConnect(sock->stateIndex_, peer, false);
        return true;
    });
    if (!ok) {
        if (err) *err = error;
        return nullptr;
    }
    return sock;
}

// Runs the block on the socket queue, waiting for it; on that queue itself it runs inline.
void TcpSocket::performBlock(const std::function<void()> &block) {
    if (socketQueue_->isCurrent())
        block();
    else
        socketQueue_->sync(block);
}

// ---------------------------------------------------------------------------------------------
// Address utilities

QString TcpSocket::hostFromSockaddr4(const void *sockaddrIn) {
    // Copied out first, so a byte buffer of any alignment can be read.
    sockaddr_in sin;
    std::memcpy(&sin, sockaddrIn, sizeof sin);
    char buf[INET_ADDRSTRLEN];
    // An address inet_ntop cannot format gives an empty string.
    if (!::inet_ntop(AF_INET, &sin.sin_addr, buf, sizeof buf)) return QString("");
    return QString::fromLatin1(buf);
}

QString TcpSocket::hostFromSockaddr6(const void *sockaddrIn6) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, sockaddrIn6, sizeof sin6);
    char buf[INET6_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET6, &sin6.sin6_addr, buf, sizeof buf)) return QString("");
    return QString::fromLatin1(buf);
}

uint16_t TcpSocket::portFromSockaddr4(const void *sockaddrIn) {
    sockaddr_in sin;
    std::memcpy(&sin, sockaddrIn, sizeof sin);
    return ntohs(sin.sin_port);
}

uint16_t TcpSocket::portFromSockaddr6(const void *sockaddrIn6) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, sockaddrIn6, sizeof sin6);
    return ntohs(sin6.sin6_port);
}

// The path ends at its NUL or at the end of sun_path, whichever comes first.
QUrl TcpSocket::urlFromSockaddrUN(const void *sockaddrUn) {
    sockaddr_un un;
    std::memcpy(&un, sockaddrUn, sizeof un);
    const size_t len = ::strnlen(un.sun_path, sizeof un.sun_path);
    return QUrl::fromLocalFile(QFile::decodeName(QByteArray(un.sun_path, qsizetype(len))));
}

// IPv4 needs a full sockaddr_in; IPv6 is also checked for a full sockaddr_in6 before it is read.
// Any other address gives false and leaves the outputs unwritten.
bool TcpSocket::getHost(QString *host, uint16_t *port, int *family, const QByteArray &address) {
    if (isIPv4Address(address)) {
        if (host) *host = hostFromSockaddr4(address.constData());
        if (port) *port = portFromSockaddr4(address.constData());
        if (family) *family = AF_INET;
        return true;
    }
    if (isIPv6Address(address) && address.size() >= qsizetype(sizeof(sockaddr_in6))) {
        if (host) *host = hostFromSockaddr6(address.constData());
        if (port) *port = portFromSockaddr6(address.constData());
        if (family) *family = AF_INET6;
        return true;
    }
    return false;
}

bool TcpSocket::getHost(QString *host, uint16_t *port, const QByteArray &address) {
    return getHost(host, port, nullptr, address);
}

// Empty for an address that is neither IPv4 nor IPv6.
QString TcpSocket::hostFromAddress(const QByteArray &address) {
    QString host;
    return getHost(&host, nullptr, address) ? host : QString();
}

// 0 for an address that is neither IPv4 nor IPv6.
uint16_t TcpSocket::portFromAddress(const QByteArray &address) {
    uint16_t port = 0;
    return getHost(nullptr, &port, address) ? port : 0;
}

bool TcpSocket::isIPv4Address(const QByteArray &address) {
    return address.size() >= qsizetype(sizeof(sockaddr_in)) && familyOf(address) == AF_INET;
}

bool TcpSocket::isIPv6Address(const QByteArray &address) {
    return address.size() >= qsizetype(sizeof(sockaddr_in)) && familyOf(address) == AF_INET6;
}

// Loopback names and numeric addresses are answered here; any other name goes to getaddrinfo. Each
// address comes back at its family's struct size.
QList<QByteArray> TcpSocket::lookupHost(const QString &host, uint16_t port, SocketError *err) {
    // A loopback name gives both families, IPv4 first.
    if (host == QLatin1String("localhost") || host == QLatin1String("loopback"))
        return {address4(htonl(INADDR_LOOPBACK), port), address6(in6addr_loopback, port)};
    const QByteArray ascii = host.toUtf8();
    // A numeric address needs no resolver.
    in_addr a4;
    // A numeric address gives exactly one address, in its own family.
    if (::inet_pton(AF_INET, ascii.constData(), &a4) == 1) return {address4(a4.s_addr, port)};
    in6_addr a6;
    if (::inet_pton(AF_INET6, ascii.constData(), &a6) == 1) return {address6(a6, port)};

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo *res = nullptr;
    const QByteArray service = QByteArray::number(port);
    // The port is passed as a numeric service, so getaddrinfo fills it into each address.
    const int gai = ::getaddrinfo(ascii.constData(), service.constData(), &hints, &res);
    if (gai != 0) {
        if (err) *err = gaiError(gai);
        return {};
    }
    QList<QByteArray> result;
    // Entries of other families, or too short for their family, are skipped.
    for (addrinfo *ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            result.append(QByteArray(reinterpret_cast<const char *>(ai->ai_addr), sizeof(sockaddr_in)));
        } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
            QByteArray a(reinterpret_cast<const char *>(ai->ai_addr), sizeof(sockaddr_in6));
            // An IPv6 address that came back without a port gets it set here.
            if (portFromAddress(a) == 0) setPort(&a, port);
            result.append(a);
        }
    }
    ::freeaddrinfo(res);
    // Results with no usable address are reported as EAI_FAIL.
    if (result.isEmpty() && err) *err = gaiError(EAI_FAIL);
    return result;
}

// Turns "name" or "name:port" into one address per family. An empty name means the any-address,
// localhost or loopback the loopback address, and anything else an interface name or numeric
// address.
void TcpSocket::getInterfaceAddress(QByteArray *address4Out, QByteArray *address6Out,
                                    const QString &description, uint16_t port) {
    QByteArray r4, r6;
    const QStringList pieces = description.split(QLatin1Char(':'));
    const QString interface = pieces.value(0);
    // The text's port is used only when none was passed and it lies in 1 to 65535. Example:
    // "eth0:8080" with port 0 gives 8080.
    if (port == 0 && pieces.size() > 1) {
        bool ok = false;
        const int p = pieces.value(1).toInt(&ok, 10);
        if (ok && p >= 1 && p <= 65535) port = uint16_t(p);
    }
    // Both families always have an any-address and a loopback one.
    if (interface.isEmpty()) {
        r4 = address4(htonl(INADDR_ANY), port);
        r6 = address6(in6addr_any, port);
    } else if (interface == QLatin1String("localhost") || interface == QLatin1String("loopback")) {
        r4 = address4(htonl(INADDR_LOOPBACK), port);
        r6 = address6(in6addr_loopback, port);
    } else {
        const QByteArray name = interface.toUtf8();
        ifaddrs *list = nullptr;
        if (::getifaddrs(&list) == 0) {
            // The first matching address of each family is kept; later ones are skipped.
            for (ifaddrs *it = list; it; it = it->ifa_next) {
                if (!it->ifa_addr) continue;
                const int family = it->ifa_addr->sa_family;
                if (family == AF_INET && r4.isEmpty()) {
                    QByteArray a(reinterpret_cast<const char *>(it->ifa_addr), sizeof(sockaddr_in));
                    // Matched by interface name or by the address itself in text form.
                    if (name == it->ifa_name || interface == hostFromAddress(a)) {
                        setPort(&a, port);
                        r4 = a;
                    }
                } else if (family == AF_INET6 && r6.isEmpty()) {
                    QByteArray a(reinterpret_cast<const char *>(it->ifa_addr), sizeof(sockaddr_in6));
                    if (name == it->ifa_name || interface == hostFromAddress(a)) {
                        setPort(&a, port);
                        r6 = a;
                    }
                }
            }
            ::freeifaddrs(list);
        }
    }
    // Both outputs are always written, empty when nothing was found.
    if (address4Out) *address4Out = r4;
    if (address6Out) *address6Out = r6;
}

// Returns the full struct; addressLength later trims it to the path for bind and connect.
QByteArray TcpSocket::getInterfaceAddressFromUrl(const QUrl &url) {
    const QByteArray path = QFile::encodeName(url.toLocalFile());
    sockaddr_un un{};
    // A path that does not fit (with its NUL) is refused, never cut or overrun.
    if (path.isEmpty() || size_t(path.size()) >= sizeof un.sun_path) return {};
    un.sun_family = AF_UNIX;
    std::memcpy(un.sun_path, path.constData(), size_t(path.size()));
    // sun_path stays NUL-terminated: the struct starts zeroed, and the path is at least one byte
    // shorter than the field.
    return QByteArray(reinterpret_cast<const char *>(&un), sizeof un);
}

// Common terminators for readDataToData.
QByteArray TcpSocket::CRLFData() { return QByteArray("\r\n", 2); }
QByteArray TcpSocket::CRData() { return QByteArray("\r", 1); }
QByteArray TcpSocket::LFData() { return QByteArray("\n", 1); }
QByteArray TcpSocket::ZeroData() { return QByteArray(1, '\0'); }

// ---------------------------------------------------------------------------------------------
// Errors

SocketError TcpSocket::badConfigError(const QString &message) {
    return SocketError(kTcpSocketErrorDomain, TcpSocketBadConfigError, message);
}

SocketError TcpSocket::badParamError(const QString &message) {
    return SocketError(kTcpSocketErrorDomain, TcpSocketBadParamError, message);
}

// The getaddrinfo code stays the error code, with its text as the message.
SocketError TcpSocket::gaiError(int code) {
    return SocketError(kTcpSocketGaiErrorDomain, code, QString::fromLatin1(::gai_strerror(code)));
}

// The errno and its text, with the failing call's reason in the user info.
SocketError TcpSocket::errorWithErrno(int code, const QString &reason) {
    return SocketError(kTcpSocketPosixErrorDomain, code, QString::fromLocal8Bit(::strerror(code)),
                       {{QStringLiteral("NSLocalizedFailureReason"), reason}});
}

// errno is read first, before anything can change it.
SocketError TcpSocket::errnoError() {
    const int code = errno;
    return SocketError(kTcpSocketPosixErrorDomain, code, QString::fromLocal8Bit(::strerror(code)));
}

// The TLS status is the error code; sslFailure adds the OpenSSL text when there is one.
SocketError TcpSocket::sslError(int status) {
    return SocketError(kTcpSocketSslErrorDomain, status, QString(),
                       {{QStringLiteral("NSLocalizedRecoverySuggestion"),
                         QStringLiteral("Error code definition can be found in Apple's SecureTransport.h")}});
}

SocketError TcpSocket::connectTimeoutError() {
    return SocketError(kTcpSocketErrorDomain, TcpSocketConnectTimeoutError,
                       localizedText("Attempt to connect to host timed out"));
}

SocketError TcpSocket::readMaxedOutError() {
    return SocketError(kTcpSocketErrorDomain, TcpSocketReadMaxedOutError,
                       localizedText("Read operation reached set maximum length"));
}

SocketError TcpSocket::readTimeoutError() {
    return SocketError(kTcpSocketErrorDomain, TcpSocketReadTimeoutError,
                       localizedText("Read operation timed out"));
}

SocketError TcpSocket::writeTimeoutError() {
    return SocketError(kTcpSocketErrorDomain, TcpSocketWriteTimeoutError,
                       localizedText("Write operation timed out"));
}

SocketError TcpSocket::connectionClosedError() {
    return SocketError(kTcpSocketErrorDomain, TcpSocketClosedError,
                       localizedText("Socket closed by remote peer"));
}

SocketError TcpSocket::otherError(const QString &message) {
    return SocketError(kTcpSocketErrorDomain, TcpSocketOtherError, message);
}

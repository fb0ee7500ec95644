#include "core/net/UDPserver.h"

#include "core/app/AppContext.h"
#include "core/model/Me.h"
#include "core/model/MessageForForwarding.h"
#include "core/model/User.h"
#include "core/net/BroadcastItem.h"
#include "core/net/UserList.h"
#include "core/wire/IntegerValue.h"
#include "core/wire/KDTPacket.h"
#include "core/wire/TextCodec.h"
#include "platform/defaults/Defaults.h"
#include "platform/dispatch/Queue.h"
#include "platform/runloop/Timer.h"
#include "platform/store/Clock.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/system/AccountInfo.h"
#include "platform/system/SystemIdentity.h"
#include "transport/SocketError.h"
#include "transport/UdpSocket.h"
#include "transport/UdpSocketDelegate.h"

#include <QLoggingCategory>
#include <QVarLengthArray>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <mutex>

namespace {

Q_LOGGING_CATEGORY(lcUdp, "murnavell.core.udp")

QPointer<UDPserver> &sharedServer() {
    static QPointer<UDPserver> server;
    return server;
}

std::function<QStringList()> &broadcastSource() {
    static std::function<QStringList()> source;
    return source;
}

const QString kStar = QStringLiteral("*");

// A name in the legacy form: the code pages write the broken bar as the frame separator, which
// would split the field on every receiver, whose field count then rejects the whole packet (the
// copy would vanish from the network). It is shown as the plain bar instead. The UTF-8 form
// carries it, and every other character, escaped.
PacketField nameField(const QString &name, bool utf8) {
    if (utf8) return PacketField(encodeUtf8DataField(name));
    QString safe = name;
    safe.replace(QChar(0x00A6), QLatin1Char('|'));
    return PacketField(safe);
}

} // namespace

// Receives the sockets' callbacks on the main queue and hands them to the server while it lives.
class UDPserver::SocketEvents : public UdpSocketDelegate {
public:
    explicit SocketEvents(UDPserver *server) : server_(server) {}

    void udpSocketDidReceiveData(const std::shared_ptr<UdpSocket> &sock, QByteArray data,
                                 QByteArray fromAddress, std::shared_ptr<void>) override {
        if (server_) server_->onReceive(sock, data, fromAddress);
    }
    void udpSocketDidSendDataWithTag(const std::shared_ptr<UdpSocket> &sock, long tag) override {
        if (server_) server_->onDidSend(sock, tag);
    }
    void udpSocketDidNotSendDataWithTag(const std::shared_ptr<UdpSocket> &sock, long tag,
                                        const SocketError &err) override {
        if (server_) server_->onDidNotSend(sock, tag, err);
    }
    void udpSocketDidClose(const std::shared_ptr<UdpSocket> &sock, const SocketError &err) override {
        if (server_) server_->onClose(sock, err);
    }

private:
    QPointer<UDPserver> server_;
};

// The receiving socket's delegate, on a queue of its own next to the socket's: each datagram is
// decoded there (cipher, fields, text), and the main thread gets the fields of what the socket
// read, in that order, in one block for all that waits. Bounded as the socket bounds what it
// hands over: past kMostPending datagrams (or bytes) not yet taken, the socket stops reading
// until the main thread has taken them, and the kernel's buffer holds the rest. The stop reaches
// the socket's queue later when another thread holds that queue in a long pass; what it reads
// meanwhile past kMostWaiting (or bytes) is dropped, as a full kernel buffer drops it.
class UDPserver::Inbox : public UdpSocketDelegate, public std::enable_shared_from_this<Inbox> {
public:
    static constexpr std::size_t kMostPending = 128;
    static constexpr qint64 kMostPendingBytes = 2 << 20;
    static constexpr std::size_t kMostWaiting = 4 * kMostPending;
    static constexpr qint64 kMostWaitingBytes = 4 * kMostPendingBytes;

    explicit Inbox(UDPserver *server)
        : queue_(dispatch::Queue::create("murnavell.udp.decode")), server_(server) {}

    const std::shared_ptr<dispatch::Queue> &queue() const { return queue_; }
    // Main thread: nothing is applied any more.
    void detach() { server_ = nullptr; }
    int waiting() {
        std::lock_guard lock(mutex_);
        return int(pending_.size());
    }
    int droppedSoFar() {
        std::lock_guard lock(mutex_);
        return droppedSoFar_;
    }

    void udpSocketDidReceiveData(const std::shared_ptr<UdpSocket> &sock, QByteArray data,
                                 QByteArray fromAddress, std::shared_ptr<void>) override {
        // Freed here, behind the lock's release: made on this thread, they go back to its heap,
        // two for each datagram, whose own allocations of the same sizes then find them there
        // at once; a drain's worth freed in one go would overflow the thread's cache of them.
        Item spent[2];
        {
            std::lock_guard lock(mutex_);
            for (Item &item : spent) {
                if (spent_.empty()) break;
                item = std::move(spent_.back());
                spent_.pop_back();
            }
            if (pending_.size() >= kMostWaiting || pendingBytes_ >= kMostWaitingBytes) {
                // The main thread has a turn coming: the pause asked for posted it.
                ++dropped_;
                ++droppedSoFar_;
                return;
            }
        }
        // The code page in effect now; the main thread alone reads the setting and switches it,
        // so before it has been read the datagram is decoded there.
        const int encoding = publishedLegacyTextEncoding();
        Item item;
        item.bytes = data.size();
        if (encoding) {
            item.fields = decodeDatagram(data, senderHost(fromAddress), encoding);
        } else {
            item.raw = std::move(data);
            item.address = std::move(fromAddress);
        }
        bool post = false;
        {
            std::lock_guard lock(mutex_);
            pendingBytes_ += item.bytes;
            pending_.push_back(std::move(item));
            const bool full = pending_.size() >= kMostPending || pendingBytes_ >= kMostPendingBytes;
            // Each socket that delivers meanwhile (one of the sockets before a rebuild too).
            if (full && std::none_of(paused_.cbegin(), paused_.cend(),
                                     [&](const std::weak_ptr<UdpSocket> &p) { return p.lock() == sock; })) {
                // Under the lock: the pause reaches the socket's queue before the main thread
                // can ask it to go on.
                paused_.push_back(sock);
                sock->pauseReceiving();
            }
            post = !posted_;
            posted_ = true;
        }
        if (post) {
            dispatch::Queue::main()->async([self = shared_from_this()] { self->drain(); });
        }
    }
    void udpSocketDidClose(const std::shared_ptr<UdpSocket> &sock, const SocketError &err) override {
        // Behind the datagrams the socket read before.
        dispatch::Queue::main()->async([self = shared_from_this(), sock, err] {
            if (self->server_) self->server_->onClose(sock, err);
        });
    }

private:
    struct Item {
        std::optional<QStringList> fields;
        QByteArray raw; // still to decode, with the sender's address
        QByteArray address;
        qint64 bytes = 0;
    };

    void drain() {
        std::vector<Item> items;
        std::vector<std::weak_ptr<UdpSocket>> resume;
        int dropped = 0;
        {
            std::lock_guard lock(mutex_);
            items.swap(pending_);
            dropped = std::exchange(dropped_, 0);
            pendingBytes_ = 0;
            posted_ = false;
            resume.swap(paused_);
        }
        // Reading goes on while these are applied.
        for (const std::weak_ptr<UdpSocket> &weak : resume) {
            if (auto sock = weak.lock()) {
                sock->socketQueue()->async([weak] {
                    if (auto again = weak.lock()) again->beginReceiving();
                });
            }
        }
        for (Item &item : items) {
            if (!server_) return;
            if (!item.fields && !item.raw.isNull())
                item.fields = decodeDatagram(item.raw, senderHost(item.address), legacyTextEncoding());
            server_->onDecoded(item.fields);
        }
        // Counted as handed over, as the socket's other datagrams that are not applied.
        for (; dropped > 0 && server_; --dropped) server_->onDecoded(std::nullopt);
        // The decoded fields were allocated on the decoding thread: freed there with its next
        // datagrams rather than here, the main thread's time being the scarcer. Each datagram
        // frees two, so what waits stays within about one drain's worth. The list's room is
        // kept for the next datagrams.
        std::lock_guard lock(mutex_);
        spent_.insert(spent_.end(), std::make_move_iterator(items.begin()),
                      std::make_move_iterator(items.end()));
        items.clear();
        if (pending_.empty() && pending_.capacity() < items.capacity()) pending_.swap(items);
    }

    const std::shared_ptr<dispatch::Queue> queue_;
    UDPserver *server_; // main thread only
    std::mutex mutex_;
    std::vector<Item> pending_;
    std::vector<Item> spent_; // applied, to be freed on the decoding queue
    qint64 pendingBytes_ = 0;
    bool posted_ = false;
    std::vector<std::weak_ptr<UdpSocket>> paused_; // told to stop reading until drained
    int dropped_ = 0;
    int droppedSoFar_ = 0;
};

UDPserver *UDPserver::shared() { return sharedServer(); }

void UDPserver::setShared(UDPserver *server) { sharedServer() = server; }

UDPserver::UDPserver(std::uint16_t receivePort, std::uint16_t sendPort, QObject *parent)
    : QObject(parent), events_(std::make_shared<SocketEvents>(this)), inbox_(std::make_shared<Inbox>(this)),
      receivePortWanted_(receivePort), sendPort_(sendPort) {
    if (!sharedServer()) sharedServer() = this;
    User::setTypingNoticeSender([](User *user) {
        if (UDPserver *server = UDPserver::shared()) server->SendTyping(user);
    });
    adaptersChanged();
}

UDPserver::~UDPserver() {
    inbox_->detach();
    if (refreshTimer_) refreshTimer_->invalidate();
    if (recvSocket_) recvSocket_->close();
    if (sendSocket_) sendSocket_->close();
    if (sharedServer() == this) sharedServer() = nullptr;
}

int UDPserver::decodedWaiting() const { return inbox_->waiting(); }

int UDPserver::decodedDropped() const { return inbox_->droppedSoFar(); }

bool UDPserver::isWorking() const { return !refreshTimer_.isNull(); }

Timer *UDPserver::refreshTimer() const { return refreshTimer_.data(); }

Timer *UDPserver::sixSecTimer() const { return sixSecTimer_.data(); }

Timer *UDPserver::resetTimer() const { return resetPending_ ? resetTimer_.data() : nullptr; }

std::uint16_t UDPserver::receivePort() const {
    if (recvSocket_ && !recvSocket_->isClosed()) return recvSocket_->localPort();
    return receivePortWanted_;
}

void UDPserver::setDefaultBroadcastsFunction(std::function<QStringList()> source) {
    broadcastSource() = std::move(source);
}

QStringList UDPserver::defaultBroadcasts() {
    if (broadcastSource()) return broadcastSource()();
    return BroadcastItem::defaultBroadcasts();
}

// --- sockets ---

std::shared_ptr<UdpSocket> UDPserver::createAndInitUDPsocket() {
    std::shared_ptr<UdpSocket> socket = UdpSocket::create(events_, dispatch::Queue::main());
    socket->setIPv6Enabled(false);
    SocketError error;
    if (!socket->enableReusePort(true, &error))
        qCDebug(lcUdp).noquote() << "port reuse not enabled:" << error.localizedDescription();
    return socket;
}

void UDPserver::adaptersChanged() {
    ++generations_;
    // Whatever the dropped socket still held is not reported any more.
    pendingSends_ = 0;
    recvSocket_ = createAndInitUDPsocket();
    // What it reads is decoded off the main thread (see Inbox).
    recvSocket_->setDelegate(inbox_);
    recvSocket_->setDelegateQueue(inbox_->queue());
    sendSocket_ = createAndInitUDPsocket();
    if (!enableBroadcasts()) {
        resetSocketsWithDelay();
        return;
    }
    SocketError error;
    if (!recvSocket_->bindToPort(receivePortWanted_, &error)) {
        qCWarning(lcUdp).noquote() << "cannot bind port" << receivePortWanted_ << ":"
                                   << error.localizedDescription();
        resetSocketsWithDelay();
        return;
    }
    receiveBufferSize_ = 0;
    recvSocket_->performBlock([this] {
        const int fd = recvSocket_->socket4FD();
        if (fd < 0) return;
        const auto current = [fd] {
            int size = 0;
            socklen_t length = sizeof size;
            return ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length) == 0 ? size : 0;
        };
        const int before = current();
        // Refused or cut down to the system's ceiling: the socket works with what it has, but
        // never with less than it had (the kernel reports twice the size it was given).
        const int wanted = kReceiveBufferWanted;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
        if (current() < before) {
            const int previous = before / 2;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &previous, sizeof previous);
        }
        receiveBufferSize_ = current();
    });
    qCDebug(lcUdp) << "receive buffer" << receiveBufferSize_ << "bytes";
    if (!recvSocket_->beginReceiving(&error)) {
        qCWarning(lcUdp).noquote() << "cannot receive:" << error.localizedDescription();
        resetSocketsWithDelay();
    }
}

bool UDPserver::enableBroadcasts() {
    if (!sendSocket_) return false;
    SocketError error;
    if (sendSocket_->enableBroadcast(true, &error)) return true;
    qCWarning(lcUdp).noquote() << "cannot enable broadcasts:" << error.localizedDescription();
    return false;
}

void UDPserver::resetSocketsWithDelay() {
    if (resetPending_) return;
    resetPending_ = true;
    QPointer<UDPserver> self(this);
    resetTimer_ = Timer::scheduled(
        kResetDelay, false,
        [self](Timer *timer) {
            // Spent once fired; kept, one would pile up per rebuild for the whole run.
            timer->deleteLater();
            if (!self) return;
            // The mark goes first: a rebuild that fails again asks for the next one, so the
            // server keeps trying rather than stay deaf after one failed retry.
            self->resetPending_ = false;
            // Stopped meanwhile (sleep, or another copy with our id): the next beginWork opens
            // the sockets; opened now, they would hear and answer while the copy is off.
            if (!self->stopped_) self->adaptersChanged();
        },
        this);
}

void UDPserver::closeBothUDPsockets() {
    if (recvSocket_ && !recvSocket_->isClosed()) recvSocket_->close();
    if (sendSocket_ && !sendSocket_->isClosed()) sendSocket_->closeAfterSending();
}

// --- work ---

void UDPserver::beginWork() {
    if (UserList::networkingHeldStopped()) return;
    stopped_ = false;
    if (!recvSocket_ || recvSocket_->isClosed() || !sendSocket_ || sendSocket_->isClosed()) adaptersChanged();
    RefreshUserList(false);
    if (!refreshTimer_) {
        QPointer<UDPserver> self(this);
        refreshTimer_ = Timer::scheduled(
            kRefreshInterval, true,
            [self](Timer *) {
                if (self) self->RefreshUserList(true);
            },
            this);
    }
}

void UDPserver::endWork() {
    stopped_ = true;
    closeBothUDPsockets();
    if (refreshTimer_) {
        refreshTimer_->invalidate();
        refreshTimer_->deleteLater();
    }
    refreshTimer_ = nullptr;
}

void UDPserver::RefreshUserList(bool fromTimer) {
    SendUDPpacketTo(nullptr, fromTimer ? QStringLiteral("RL") : QStringLiteral("UI"));
    // An earlier pending follow-up still runs: it is replaced here, not cancelled.
    QPointer<UDPserver> self(this);
    sixSecTimer_ = Timer::scheduled(
        kFollowUpDelay, false,
        [self](Timer *timer) {
            // Spent once fired; kept, one would pile up per refresh for the whole run.
            timer->deleteLater();
            if (self) self->ContinueRefreshUserList();
        },
        this);
}

void UDPserver::ContinueRefreshUserList() {
    UserList *list = UserList::shared();
    sixSecTimer_ = nullptr;
    if (!list) return;
    // 1. Users that do not answer are marked offline by the TCP server.
    for (User *user : list->allUsersWithoutOffline(true, true)) UserList::requestUserInfo(user);
    // 3. Users unseen for 30 days leave the tree; the next save stores it.
    ManagedObjectContext *context = list->context();
    if (!context) return;
    const QDateTime limit = Clock::now().addSecs(-kRemoveAfterSeconds);
    const QList<User *> stale = context->fetch<User>([&](const User *u) {
        return !u->removed() && u->userOffline() && u->seenLastTime().isValid() && u->seenLastTime() < limit;
    });
    for (User *user : stale) user->setRemoved(true);
    // Copies held for other authors go after as long; the next save stores it too.
    MessageForForwarding::expireHeldForOthers(context, Clock::now());
}

// --- sending ---

QString UDPserver::majorVersion(const QString &version) {
    const qsizetype dot = version.indexOf(QLatin1Char('.'));
    return dot < 0 ? version : version.left(dot);
}

namespace {

// The local user's values as every presence packet carries them, fallbacks applied.
struct LocalValues {
    QString status;
    QString pc;
    QString name;
    QString version;
    QString major;
};

LocalValues localValues(const Me *me) {
    LocalValues v;
    v.status = me->status();
    if (v.status.isEmpty()) v.status = QStringLiteral("0");
    v.pc = me->pc();
    if (v.pc.isEmpty()) v.pc = SystemIdentity::shortHostName();
    v.name = me->name();
    if (v.name.isEmpty()) v.name = Me::cleanUserName(AccountInfo::current().loginName);
    if (v.name.isEmpty()) v.name = v.pc;
    v.version = me->version().isEmpty() ? QStringLiteral("0") : me->version();
    v.major = UDPserver::majorVersion(v.version);
    if (v.major.isEmpty()) v.major = QStringLiteral("0");
    return v;
}

} // namespace

PacketArray UDPserver::presencePacket(const Me *me, const QString &word, const User *to,
                                      const QString &oldName, const QString &newName) {
    if (!me) return {};
    const bool typing = word == QLatin1String("TP");
    const bool personal = typing || word == QLatin1String("AL");
    const bool rename = !newName.isEmpty();
    const bool utf8 = to && to->UTF8compatible();
    const LocalValues local = localValues(me);

    PacketArray array;
    array.reserve(15);
    array << PacketField(word);
    array << PacketField(typing ? kStar : local.status);
    array << PacketField(local.pc);
    array << PacketField(me->userId());
    const QString toIp = to ? to->ip() : QString();
    const QString toId = to ? to->userId() : QString();
    array << PacketField(personal && !toIp.isEmpty() ? toIp : kStar);
    array << PacketField(personal && !toId.isEmpty() ? toId : kStar);
    // Field 6: the old name of a rename; a filler the receivers do not read in "UI", "AL" and
    // "RL"; nothing otherwise.
    if (rename && !oldName.isEmpty())
        array << nameField(oldName, utf8);
    else if (word == QLatin1String("UI") || word == QLatin1String("AL") || word == QLatin1String("RL"))
        array << PacketField(QStringLiteral("1"));
    else
        array << PacketField(kStar);
    // Field 7: the new name of a rename, otherwise the local user's name (UTF-8 to a capable
    // peer only in "TP" and "AL").
    if (rename)
        array << nameField(newName, utf8);
    else
        array << nameField(local.name, utf8 && personal);
    array << PacketField(typing ? kStar : decimalText(me->sessionId()));
    array << PacketField(QStringLiteral("0"));
    array << PacketField(local.major);
    array << PacketField(QStringLiteral("0"));
    array << PacketField(QStringLiteral("1"));
    array << PacketField(kStar);
    array << PacketField(local.version);
    return array;
}

void UDPserver::SendUDPpacketTo(User *user, const QString &word, const QString &oldName,
                                const QString &newName) {
    UserList *list = UserList::shared();
    Me *me = list ? list->me() : Me::current();
    if (!me) return;
    const PacketArray array = presencePacket(me, word, user, oldName, newName);
    if (!user) {
        SendPacketToEveryone(array);
        return;
    }
    const QByteArray frame = KDTPacket::PlainPackeFromArray(array);
    if (frame.isEmpty()) {
        qCWarning(lcUdp).noquote() << "presence packet" << word << "cannot be framed";
        return;
    }
    sendFrame(frame, user->ip(), 0);
}

void UDPserver::SendTyping(User *user) {
    if (user) SendUDPpacketTo(user, QStringLiteral("TP"));
}

void UDPserver::SendPersonalizedRefreshPacketTo(User *user) {
    if (user) SendUDPpacketTo(user, QStringLiteral("RL"));
}

void UDPserver::SendPacketToEveryone(const PacketArray &array) {
    const QByteArray frame = KDTPacket::PlainPackeFromArray(array);
    if (frame.isEmpty()) {
        qCWarning(lcUdp).noquote() << "packet" << (array.isEmpty() ? QString() : array.first().toString())
                                   << "cannot be framed";
        return;
    }
    long tag = 1;
    for (const QString &address : defaultBroadcasts()) sendFrame(frame, address, tag++);
    const QVariantList stored = Defaults::standard().arrayForKey(QStringLiteral("broadcasts"));
    for (const QVariant &entry : stored) {
        // Anything else in the list is not a target: skipped.
        if (entry.typeId() != QMetaType::QVariantMap && entry.typeId() != QMetaType::QVariantHash) continue;
        BroadcastItem item = BroadcastItem::broadcastItemFromDictionary(entry.toMap());
        for (QString address = item.enumerate(); !address.isNull(); address = item.enumerate())
            sendFrame(frame, address, tag++);
    }
}

void UDPserver::sendFrame(const QByteArray &frame, const QString &host, long tag) {
    // After endWork nothing is sent (a "UO" queued before still leaves); sending on the closed
    // socket would only fail and rebuild the sockets of a server that was told to stop.
    if (!sendSocket_ || sendSocket_->isClosed() || host.isEmpty()) return;
    ++pendingSends_;
    sendSocket_->sendData(frame, host, sendPort_, -1, tag);
}

void UDPserver::reserveAnswerTurn() {
    if (answerTurnReserved_) return;
    answerTurnReserved_ = true;
    QPointer<UDPserver> self(this);
    dispatch::Queue::main()->async([self] {
        if (self) self->sendAnswers();
    });
}

namespace {

// Units 0x02-0x7F only: the same bytes in every code page, and never a switch of it.
bool isPlainText(const QString &text) {
    return std::all_of(text.cbegin(), text.cend(),
                       [](QChar c) { return c.unicode() >= 0x02 && c.unicode() < 0x80; });
}

// A field in the bytes the frame writer takes for it: plain text as itself, anything else in
// the legacy form (which may switch the code page, as framing it would have).
PacketField wireField(const PacketField &field) {
    if (field.isData()) return field;
    const QString text = field.toString();
    return PacketField(isPlainText(text) ? text.toLatin1() : encodeLegacyText(text));
}

PacketArray wireFields(const PacketArray &array) {
    PacketArray out;
    out.reserve(array.size());
    for (const PacketField &field : array) out << wireField(field);
    return out;
}

} // namespace

bool UDPserver::makeAnswer(Me *me, const User *to, Answer *answer) {
    const int encoding = legacyTextEncoding();
    if (!answerTemplate_ || answerTemplate_->me != me || answerTemplate_->encoding != encoding) {
        forgetAnswerTemplate();
        AnswerTemplate made;
        made.me = me;
        made.fields = wireFields(presencePacket(me, QStringLiteral("AL"), nullptr, {}, {}));
        made.encoding = legacyTextEncoding(); // the fields' own, if one of them switched it
        made.utf8Name = nameField(localValues(me).name, true);
        made.framable =
            made.utf8Name.length() > 0 && std::none_of(made.fields.cbegin(), made.fields.cend(),
                                                       [](const PacketField &f) { return f.length() == 0; });
        // Any change of the local user's values makes the next answer anew.
        made.watch = connect(me, &ManagedObject::attributeChanged, this, [this] { forgetAnswerTemplate(); });
        answerTemplate_ = std::move(made);
    }
    if (!answerTemplate_->framable) return false;
    // As presencePacket fills the addressee's fields of a personal packet.
    const QString toIp = to->ip();
    const QString toId = to->userId();
    answer->fields = answerTemplate_->fields;
    answer->host = toIp;
    const bool utf8 = to->UTF8compatible();
    if (isPlainText(toIp) && isPlainText(toId)) {
        // The usual case: nothing here depends on the code page.
        if (!toIp.isEmpty()) answer->ip = PacketField(toIp);
        if (!toId.isEmpty()) answer->id = PacketField(toId);
        if (utf8) answer->name = answerTemplate_->utf8Name;
        return true;
    }
    PacketArray &array = answer->fields;
    if (!toIp.isEmpty()) array[4] = wireField(PacketField(toIp));
    if (!toId.isEmpty()) array[5] = wireField(PacketField(toId));
    if (utf8) array[7] = answerTemplate_->utf8Name;
    if (legacyTextEncoding() != answerTemplate_->encoding) {
        // The addressee's fields switched the code page: the fields behind them go out in the
        // new one, as one frame written in order would have them.
        const PacketArray again = presencePacket(me, QStringLiteral("AL"), to, {}, {});
        for (qsizetype i = 6; i < again.size(); ++i) array[i] = wireField(again.at(i));
    }
    return std::none_of(array.cbegin(), array.cend(), [](const PacketField &f) { return f.length() == 0; });
}

void UDPserver::forgetAnswerTemplate() {
    if (!answerTemplate_) return;
    disconnect(answerTemplate_->watch);
    answerTemplate_.reset();
}

void UDPserver::answer(User *user) {
    UserList *list = UserList::shared();
    Me *me = list ? list->me() : Me::current();
    if (!me || !user) return;
    if (!answerTurnReserved_) {
        // Not from a datagram (nothing reserved a turn): at once, as any other packet.
        const QByteArray frame =
            KDTPacket::PlainPackeFromArray(presencePacket(me, QStringLiteral("AL"), user, {}, {}));
        if (frame.isEmpty()) {
            qCWarning(lcUdp).noquote() << "presence packet AL cannot be framed";
            return;
        }
        sendFrame(frame, user->ip(), 0);
        return;
    }
    Answer made;
    // What the frame writer refuses, said here rather than on the queue that writes it.
    if (!makeAnswer(me, user, &made)) {
        qCWarning(lcUdp).noquote() << "presence packet AL cannot be framed";
        return;
    }
    answers_.push_back(std::move(made));
}

void UDPserver::sendAnswers() {
    answerTurnReserved_ = false;
    // The fallbacks (host and account names) are read again for the next turn's answers.
    forgetAnswerTemplate();
    std::vector<Answer> ready;
    ready.swap(answers_);
    // As sendFrame, all in one hand-over to the socket.
    if (!sendSocket_ || sendSocket_->isClosed()) return;
    std::erase_if(ready, [](const Answer &a) { return a.host.isEmpty(); });
    if (ready.empty()) return;
    pendingSends_ += int(ready.size());
    // Framed (cipher and Base64) on the sending socket's own queue, ahead of anything handed
    // to that socket later; the fields are already in their bytes, so the code page is not
    // read there.
    std::weak_ptr<UdpSocket> weak = sendSocket_;
    QPointer<UDPserver> self(this);
    const std::uint16_t port = sendPort_;
    sendSocket_->socketQueue()->async([weak, self, port, ready = std::move(ready)]() mutable {
        std::vector<UdpSocket::Outgoing> datagrams;
        datagrams.reserve(ready.size());
        // The answers of a turn share the local user's part: joined once for all of them.
        static constexpr qsizetype kAddressee[] = {4, 5, 7};
        FrameTemplate joined;
        const PacketField *joinedFrom = nullptr;
        bool joinedOk = false;
        for (Answer &a : ready) {
            // Written over the shared part as it is framed, which is then never copied. The
            // addressee's fields are plain text, checked on the main thread: their Latin-1 bytes
            // are the wire's.
            QVarLengthArray<char, 64> narrowed[2];
            const QString *texts[2] = {&a.ip.text(), &a.id.text()}; // fields 4 and 5, plain text
            for (qsizetype i = 0; i < 2; ++i) {
                narrowed[i].resize(texts[i]->size());
                std::transform(texts[i]->cbegin(), texts[i]->cend(), narrowed[i].begin(),
                               [](QChar c) { return char(c.unicode()); });
            }
            const QByteArray name = a.name.toData();
            // Empty: the shared part's own field.
            const QByteArrayView values[3] = {QByteArrayView(narrowed[0].constData(), narrowed[0].size()),
                                              QByteArrayView(narrowed[1].constData(), narrowed[1].size()),
                                              QByteArrayView(name)};
            if (a.fields.constData() != joinedFrom) {
                joinedFrom = a.fields.constData();
                joinedOk = joined.set(a.fields, kAddressee);
            }
            QByteArray frame;
            if (joinedOk) {
                frame = joined.frame(values);
            } else {
                PacketFieldBytes replaced[3];
                std::size_t count = 0;
                for (std::size_t i = 0; i < 3; ++i)
                    if (!values[i].isEmpty()) replaced[count++] = {kAddressee[i], values[i]};
                frame = KDTPacket::PlainPackeFromArray(a.fields, std::span(replaced, count));
            }
            if (!frame.isEmpty()) datagrams.push_back({std::move(frame), std::move(a.host), port, 0});
        }
        const int unsent = int(ready.size() - datagrams.size());
        if (unsent > 0) {
            // Only a failing cipher: nothing of these will be reported.
            dispatch::Queue::main()->async([self, unsent] {
                if (self) self->pendingSends_ = std::max(0, self->pendingSends_ - unsent);
            });
        }
        if (auto sock = weak.lock()) sock->sendData(std::move(datagrams), -1);
    });
}

// --- receiving ---

QString UDPserver::senderHost(const QByteArray &address) {
    sa_family_t family = 0;
    if (address.size() < qsizetype(sizeof(sockaddr_in))) return UdpSocket::hostFromAddress(address);
    std::memcpy(&family, address.constData() + offsetof(sockaddr, sa_family), sizeof family);
    if (family != AF_INET) return UdpSocket::hostFromAddress(address);
    sockaddr_in sa;
    std::memcpy(&sa, address.constData(), sizeof sa);
    const std::uint32_t ip = ntohl(sa.sin_addr.s_addr);
    char16_t text[16];
    int n = 0;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned octet = (ip >> shift) & 0xFF;
        if (octet >= 100) text[n++] = char16_t(u'0' + octet / 100);
        if (octet >= 10) text[n++] = char16_t(u'0' + octet / 10 % 10);
        text[n++] = char16_t(u'0' + octet % 10);
        if (shift) text[n++] = u'.';
    }
    return QString(reinterpret_cast<const QChar *>(text), n);
}

std::optional<QStringList> UDPserver::decodeDatagram(const QByteArray &data, const QString &fromHost,
                                                     int encoding) {
    // Room for the sender's host behind the fields.
    std::optional<QStringList> fields = KDTPacket::TextsFromBase64AESdata(data, encoding, 1);
    if (!fields || fields->isEmpty()) return std::nullopt;
    if (fields->first() == QLatin1String("BL")) return std::nullopt;
    fields->append(fromHost);
    return fields;
}

void UDPserver::handleDatagram(const QByteArray &data, const QString &fromHost) {
    if (std::optional<QStringList> fields = decodeDatagram(data, fromHost, 0)) applyFields(*fields);
}

void UDPserver::applyFields(const QStringList &fields) {
    const QString &word = fields.first();
    UserList *list = UserList::shared();
    if (!list) return; // before launch has published the roster
    const bool refresh = isPacketWord(word, u"RL") || isPacketWord(word, u"UI");
    // Taken before the roster update, which may ask a newcomer for its details: the answer
    // goes first, so the newcomer knows this copy when the request reaches it.
    if (refresh || isPacketWord(word, u"AL")) reserveAnswerTurn();
    User *user = list->UpdateUserDataWithUDP(fields);
    if (!user) return;
    emit presenceReceived(word, user->userId());
    if (isPacketWord(word, u"TP")) {
        user->setTypingReceived(Clock::now());
        return;
    }
    if (refresh || (isPacketWord(word, u"AL") && user->UTF8compatible() && user->isWindows())) answer(user);
    if (isPacketWord(word, u"UOMFR")) {
        // The integer value, as every copy reads this field: a peer may send " 123" or "123x".
        const std::optional<qint64> messageId = leadingInteger(fields.at(1));
        if (!messageId) return;
        ManagedObjectContext *context = list->context();
        for (MessageForForwarding *held : MessageForForwarding::findByMessageId(context, *messageId)) {
            held->removeRecipientsObject(user);
            if (held->recipients().isEmpty()) context->deleteObject(held);
        }
        if (context && context->hasChanges()) {
            StoreError error;
            if (!context->save(&error)) qCWarning(lcUdp).noquote() << "save failed:" << error.message;
        }
    }
}

void UDPserver::onReceive(const std::shared_ptr<UdpSocket> &, const QByteArray &data,
                          const QByteArray &address) {
    ++receivedDatagrams_;
    // What was still on its way when work ended is not answered.
    if (stopped_) return;
    handleDatagram(data, senderHost(address));
}

void UDPserver::onDecoded(const std::optional<QStringList> &fields) {
    ++receivedDatagrams_;
    // As onReceive.
    if (stopped_ || !fields) return;
    applyFields(*fields);
}

void UDPserver::onDidSend(const std::shared_ptr<UdpSocket> &, long) {
    if (pendingSends_ > 0) --pendingSends_;
}

void UDPserver::onDidNotSend(const std::shared_ptr<UdpSocket> &, long tag, const SocketError &error) {
    if (pendingSends_ > 0) --pendingSends_;
    qCDebug(lcUdp).noquote() << "datagram" << tag << "not sent:" << error.localizedDescription();
    resetSocketsWithDelay();
}

void UDPserver::onClose(const std::shared_ptr<UdpSocket> &socket, const SocketError &error) {
    const char *which = socket == sendSocket_   ? "sending"
                        : socket == recvSocket_ ? "receiving"
                                                : "an earlier";
    qCDebug(lcUdp).noquote() << which << "socket closed" << error.localizedDescription();
    if (error.isNull()) return;
    if (socket == sendSocket_) {
        if (!enableBroadcasts()) resetSocketsWithDelay();
    } else {
        resetSocketsWithDelay();
    }
}

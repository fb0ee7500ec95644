#include "core/net/UserList.h"

#include "calls/Call.h"
#include "core/app/AppContext.h"
#include "core/app/AppInterface.h"
#include "core/model/Chat.h"
#include "core/model/Group.h"
#include "core/model/LogEntry.h"
#include "core/model/Me.h"
#include "core/model/MessageForForwarding.h"
#include "core/model/User.h"
#include "core/net/TCPserver.h"
#include "core/net/UDPserver.h"
#include "core/wire/IntegerValue.h"
#include "platform/defaults/Defaults.h"
#include "platform/dispatch/Queue.h"
#include "platform/store/Clock.h"
#include "platform/store/ManagedObjectContext.h"

#include <QLoggingCategory>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace {

Q_LOGGING_CATEGORY(lcRoster, "murnavell.core.roster")

// Presence fields the roster reads.
constexpr int kType = 0;
constexpr int kStatus = 1;
constexpr int kComputer = 2;
constexpr int kUserId = 3;
constexpr int kAddressee = 5;
constexpr int kName = 7;
constexpr int kSession = 8;
constexpr int kVersion = 14;
// Fields 0 to 8 are read from every packet; field 14 only when it is there.
constexpr qsizetype kFieldsRead = 9;
constexpr qsizetype kFieldsWithVersion = 16; // with the address appended

QPointer<UserList> &sharedList() {
    static QPointer<UserList> list;
    return list;
}

std::function<void(User *)> &infoRequest() {
    static std::function<void(User *)> request;
    return request;
}

std::function<void(bool)> &networkingSwitch() {
    static std::function<void(bool)> change;
    return change;
}

bool soundSetting(const char *key) {
    const QString name = QString::fromLatin1(key);
    Defaults &defaults = Defaults::standard();
    // Both are on in the registered defaults.
    return defaults.contains(name) ? defaults.boolForKey(name) : true;
}

} // namespace

UserList *UserList::shared() { return sharedList(); }

void UserList::setShared(UserList *list) { sharedList() = list; }

UserList::UserList(QObject *parent) : QObject(parent) {}

UserList::~UserList() {
    if (sharedList() == this) sharedList() = nullptr;
}

void UserList::setContext(ManagedObjectContext *context) { context_ = context; }

ManagedObjectContext *UserList::context() const {
    if (context_) return context_;
    return appManagedObjectContext();
}

Me *UserList::me() const { return me_.data(); }

void UserList::setMe(Me *me) {
    me_ = me;
    Me::setCurrent(me);
}

void UserList::updateMe() {
    // The row must be the roster's before it is refreshed, so that it acts as the local user.
    ManagedObjectContext *ctx = context();
    if (ctx) {
        const QList<Me *> rows = ctx->fetch<Me>();
        if (!rows.isEmpty()) setMe(rows.first());
    }
    setMe(Me::getMe(ctx));
}

void UserList::setInfoRequestFunction(std::function<void(User *)> request) {
    infoRequest() = std::move(request);
}

void UserList::requestUserInfo(User *user) {
    if (!user) return;
    // On the main queue's next turn: the answer to the packet being handled ("AL" to a "UI")
    // leaves first, so a newcomer knows this copy when the request reaches it. A request from
    // a copy it does not know yet gets no details, and the user would stay offline here until
    // the next refresh.
    QPointer<User> target(user);
    dispatch::Queue::main()->async([target] {
        if (!target || target->isDeleted()) return;
        if (infoRequest())
            infoRequest()(target);
        else
            target->RequestUserInfo();
    });
}

void UserList::setNetworkingSwitch(std::function<void(bool)> change) {
    networkingSwitch() = std::move(change);
}

User *UserList::adoptFormerMe(Me *former) {
    // A local-user row of an earlier id: it becomes an ordinary user with its history.
    ManagedObjectContext *ctx = former->managedObjectContext();
    User *user = ctx->insert<User>();
    for (const AttributeDescription &attribute : ctx->model().allAttributes(QStringLiteral("User")))
        user->setValue(attribute.name, former->value(attribute.name));
    user->setGroup(former->group());
    const QList<LogEntry *> lines =
        former->lastLogEnties(int(qMin<qint64>(former->logEntriesNumber(), INT_MAX)));
    for (LogEntry *line : lines) {
        line->addUserObject(user);
        line->removeUserObject(former);
    }
    // Its copies waiting for delivery go with it: deleted with the row, they would lose their
    // author (and be dropped as copies that cannot be framed) or their recipient.
    for (MessageForForwarding *held : former->offlineMessagesSent()) held->setSender(user);
    for (MessageForForwarding *held : former->offlineMessages()) {
        held->addRecipientsObject(user);
        held->removeRecipientsObject(former);
    }
    ctx->deleteObject(former);
    user->updateIcon();
    return user;
}

void UserList::setUnknownUserBurst(double burst) { unknownUsers_.setBurst(burst); }

void UserList::setMaxUsers(int most) {
    maxUsers_ = std::max(1, most);
    usersCounted_ = -1;
}

bool UserList::admitUnknownUser() { return unknownUsers_.take(); }

bool UserList::mayEmpty(const User *user, const QSet<const User *> &busy) const {
    if (!user || user->isDeleted() || user == me_ || dynamic_cast<const Me *>(user)) return false;
    if (!user->userOffline() || user->conversationWindow() || user->userInfoWindow()) return false;
    if (busy.contains(user)) return false;
    if (!user->offlineMessages().isEmpty() || !user->offlineMessagesSent().isEmpty()) return false;
    // Last: the only question that may read the store. Lines in rooms count too: they name
    // their author through the row.
    return !user->hasAnyLogEntry();
}

void UserList::emptyIdleRows() {
    emptying_ = false;
    ManagedObjectContext *ctx = context();
    if (!ctx || ctx != countedIn_) return;
    emptiedAt_ = Clock::now();
    const QDateTime idleSince = emptiedAt_.addSecs(-IdleRowSeconds);
    // Members of rooms and calls, held there by pointer, users packets are for, and users a
    // window holds chosen for what it is about to do: a row given to another id under them
    // would take what was meant for them.
    QSet<const User *> busy = AppInterface::current()->usersChosenInWindows();
    if (TCPserver *server = TCPserver::shared()) busy.unite(server->usersInUse());
    for (const Chat *chat : ctx->fetch<Chat>())
        for (const User *u : chat->currentUsers()) busy.insert(u);
    for (const Call *call : Call::liveCalls()) {
        busy.insert(call->user());
        for (const User *u : call->peers()) busy.insert(u);
    }
    spareRows_.removeIf([](const QPointer<User> &u) { return !u || u->isDeleted() || !u->userId().isEmpty(); });
    const Group *general = Group::general(ctx);
    std::vector<std::pair<qint64, User *>> idle;
    for (User *u : ctx->fetch<User>([&](const User *u) {
             if (dynamic_cast<const Me *>(u)) return false;
             if (u->userId().isEmpty()) return u->removed();
             return u->userOffline() && (!u->group() || u->group() == general);
         })) {
        if (u->userId().isEmpty()) {
            // Emptied before and not taken again (also in an earlier run): spare already.
            if (u->removed() && !spareRows_.contains(u)) spareRows_.append(u);
            continue;
        }
        // Never seen counts as unseen longest.
        const QDateTime seen = u->seenLastTime();
        if (seen.isValid() && seen > idleSince) continue;
        idle.emplace_back(seen.isValid() ? seen.toMSecsSinceEpoch() : std::numeric_limits<qint64>::min(), u);
    }
    std::stable_sort(idle.begin(), idle.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    int emptied = 0;
    for (const auto &[seen, user] : idle) {
        if (spareRows_.size() >= SpareRowsAtOnce) break;
        if (!mayEmpty(user, busy)) continue;
        // Offline and removed stay so (out of the tree, also after a restart) until a new id
        // takes the row.
        for (const AttributeDescription &attribute : ctx->model().allAttributes(QStringLiteral("User"))) {
            const QString &name = attribute.name;
            if (name == QLatin1String("isUser") || name == QLatin1String("name") ||
                name == QLatin1String("userOffline"))
                continue;
            user->setValue(name, QVariant());
        }
        user->setName(QString());
        user->setGroup(nullptr);
        user->setRemoved(true);
        user->resetCanCall();
        user->updateIcon();
        spareRows_.append(user);
        ++emptied;
    }
    if (emptied > 0) qCInfo(lcRoster) << "the roster is full:" << emptied << "idle users gave their rows";
}

User *UserList::userRowForNewId() { return rowForNewId(nullptr, nullptr); }

User *UserList::rowForNewId(const User::HeardValues *heard, bool *filled) {
    ManagedObjectContext *ctx = context();
    if (!ctx) return nullptr;
    if (countedIn_ != ctx) {
        usersCounted_ = -1;
        spareRows_.clear();
        countedIn_ = ctx;
    }
    if (usersCounted_ < 0 || usersCounted_ >= maxUsers_) usersCounted_ = int(ctx->fetch<User>().size());
    if (usersCounted_ < maxUsers_) {
        ++usersCounted_;
        if (!heard) return ctx->insert<User>();
        if (filled) *filled = true;
        return User::insertHeard(ctx, *heard);
    }
    while (!spareRows_.isEmpty()) {
        User *spare = spareRows_.takeFirst();
        if (!spare || spare->isDeleted() || !spare->userId().isEmpty()) continue;
        // As a new row starts; the caller gives it its id, address, status and group.
        spare->setRemoved(false);
        spare->setSeenLastTime(Clock::now());
        return spare;
    }
    if (!emptying_) {
        emptying_ = true;
        // A clock set back does not hold the next pass off.
        const QDateTime now = Clock::now();
        const qint64 since = emptiedAt_.isValid() ? emptiedAt_.msecsTo(now) : EmptyingIntervalMs;
        const qint64 wait = since >= 0 && since < EmptyingIntervalMs ? EmptyingIntervalMs - since : 0;
        QPointer<UserList> self(this);
        dispatch::Queue::main()->after(double(wait) / 1000.0, [self] {
            if (self) self->emptyIdleRows();
        });
    }
    return nullptr;
}

User *UserList::getUserById(const QString &userId, const QString &ip, bool *limited) {
    return userById(userId, ip, limited, nullptr);
}

User *UserList::userById(const QString &userId, const QString &ip, bool *limited, User::HeardValues *heard,
                         bool *made) {
    if (userId.isEmpty()) return nullptr;
    if (me_ && sameText(userId, me_->userId())) return me_;
    ManagedObjectContext *ctx = context();
    if (!ctx) return nullptr;
    if (User *found = User::findByUserId(ctx, userId)) {
        if (Me *former = dynamic_cast<Me *>(found); former && former != me_) return adoptFormerMe(former);
        return found;
    }
    // An id no copy makes is bad input: no user is made for it, whatever its length.
    if (ip.isEmpty() || !User::isUsableUserId(userId)) return nullptr;
    User::HeardValues idOnly;
    if (!heard) heard = &idOnly;
    heard->userId = userId;
    heard->ip = ip;
    bool filled = false;
    User *user = admitUnknownUser() ? rowForNewId(heard, &filled) : nullptr;
    if (!user) {
        if (limited) *limited = true;
        return nullptr;
    }
    if (filled) {
        if (made) *made = true;
    } else {
        user->setUserId(userId);
        user->setIp(ip);
        user->setStatus(QStringLiteral("10"));
    }
    user->setGroup(Group::general(ctx));
    requestUserInfo(user);
    someUsersExceptMeEverSeen_ = true;
    return user;
}

QList<User *> UserList::allUsersWithoutOffline(bool withoutOffline, bool andMe) {
    ManagedObjectContext *ctx = context();
    if (!ctx) return {};
    const Me *local = me_;
    if (!withoutOffline && !andMe) return ctx->fetch<User>();
    return ctx->fetch<User>([&](const User *u) {
        if (u->removed()) return false;
        if (withoutOffline && u->userOffline()) return false;
        if (andMe && u == local) return false;
        return true;
    });
}

User *UserList::UpdateUserDataWithUDP(const QStringList &packet) {
    // A short array cannot be read field by field: fields 0 to 8 and the address are needed.
    if (packet.size() < kFieldsRead + 1) return nullptr;
    Me *local = me_;
    if (!local) return nullptr;
    const QString &address = packet.last();
    const QString &type = packet.at(kType);
    const QString &status = packet.at(kStatus);
    const QString &senderId = packet.at(kUserId);
    const QString &session = packet.at(kSession);
    // The word, compared once for the steps below.
    const bool isUO = isPacketWord(type, u"UO");
    const bool isTP = isPacketWord(type, u"TP");
    const bool isUI = isPacketWord(type, u"UI");
    const bool isAL = isPacketWord(type, u"AL");
    const bool isUOMFR = isPacketWord(type, u"UOMFR");
    const bool hasSession = !isPacketWord(session, u"*") && !isPacketWord(session, u"0");

    // 1. The local user's own id.
    const QString localId = local->userId();
    if (sameText(senderId, localId)) {
        if (hasSession && integerValue(session) != local->sessionId()) {
            qCWarning(lcRoster).noquote() << "another copy uses this user id from" << address;
            stopEverything(address);
            return nullptr;
        }
        local->setIp(address);
        return local;
    }
    // 2. A "UO" under this copy's own session number comes from an earlier id of this copy.
    if (isUO && integerValue(session) == local->sessionId()) return nullptr;
    // 3. Meant for another user.
    const QString &addressee = packet.at(kAddressee);
    if (!isPacketWord(addressee, u"*") && !sameText(addressee, localId)) return nullptr;
    // 4. "*" is the mark of a field that carries nothing, never an id.
    if (isPacketWord(senderId, u"*")) return nullptr;
    // What steps 6, 7 and 11 set, in the form they set it: a user made for an unknown id is
    // given it as it is made.
    User::HeardValues heard;
    if (packet.size() >= kFieldsWithVersion) heard.version = User::networkText(packet.at(kVersion));
    if (const QString &name = packet.at(kName); !isPacketWord(name, u"*"))
        heard.name = User::networkText(name);
    heard.pc = User::networkText(packet.at(kComputer));
    // Step 9 on a user made offline: an available status without a "UI" takes it online.
    const bool online = isPacketWord(status, u"0") && !isTP && !isUOMFR && !isUO && !isUI;
    if (online) heard.status = status;
    bool made = false;
    User *user = userById(senderId, address, nullptr, &heard, &made);
    if (!user) return nullptr;
    // Steps 5, 6, 7 and 11 have nothing to change on a user made just now.
    if (!made) {
        // 5.
        if (!sameText(user->ip(), address)) user->setIp(address);
        // 6.
        if (packet.size() >= kFieldsWithVersion && !sameText(user->version(), heard.version))
            user->setVersion(heard.version);
        // 7. Only an answer may rename a known user.
        if (!isPacketWord(packet.at(kName), u"*") && (user->name().isEmpty() || isAL))
            user->setName(heard.name);
    }
    // 8. The new name comes with the answer to a personal refresh.
    if (isPacketWord(type, u"UC")) {
        if (UDPserver *server = UDPserver::shared()) server->SendPersonalizedRefreshPacketTo(user);
    }
    // 9.
    if (made && online) {
        // Made online: what setStatus does beyond the values is left.
        MessageForForwarding::sendOnUserIn(user);
    } else if (!isTP && !isUOMFR) {
        if (isUO) {
            if (!user->userOffline()) user->setStatus(QStringLiteral("10"));
        } else if (!sameText(user->status(), status)) {
            // Any status but available comes with the user's details (the "TSI" answer).
            if (!isPacketWord(status, u"0") || isUI)
                requestUserInfo(user);
            else
                user->setStatus(QStringLiteral("0"));
        }
    }
    // 10.
    if (isUI && soundSetting("sounds.enabled") && soundSetting("sounds.onUserOnline"))
        dispatch::Queue::main()->async([] { AppInterface::current()->playSound(QStringLiteral("Online")); });
    // 11. A user made just now was seen when it was made.
    if (!made) {
        if (!sameText(user->pc(), heard.pc)) user->setPc(heard.pc);
        user->setSeenLastTime(Clock::now());
    }
    return user;
}

void UserList::goOffline() {
    if (me_) me_->goOffline();
    for (User *user : allUsersWithoutOffline(true, true)) user->setStatus(QStringLiteral("10"));
}

void UserList::stopEverything(const QString &otherCopyAddress) {
    const bool wasStopped = stopped_;
    const bool newAddress = otherCopyAddress != otherCopyAddress_;
    stopped_ = true;
    otherCopyAddress_ = otherCopyAddress;
    // Switched off on every duplicate, not only the first: whatever turned the servers on again,
    // two copies must never run under one id.
    if (networkingSwitch())
        networkingSwitch()(false);
    else if (TCPserver *tcp = TCPserver::shared())
        tcp->turnOffserver();
    else if (UDPserver *server = UDPserver::shared())
        server->endWork();
    if (!wasStopped || newAddress) emit networkingChanged(false);
}

void UserList::startEverything() {
    // Cleared first: the servers refuse to start while the stop holds.
    stopped_ = false;
    if (networkingSwitch())
        networkingSwitch()(true);
    else if (TCPserver *tcp = TCPserver::shared())
        tcp->adaptersChanged();
    else if (UDPserver *server = UDPserver::shared())
        server->beginWork();
    emit networkingChanged(true);
}

void UserList::signInButtonClicked() { startEverything(); }

bool UserList::networkingHeldStopped() {
    const UserList *list = shared();
    return list && list->stopped_;
}

Group *UserList::AddNewGroup() {
    ManagedObjectContext *ctx = context();
    if (!ctx) return nullptr;
    Group *group = ctx->insert<Group>();
    group->setName(QStringLiteral("New Group"));
    return group;
}

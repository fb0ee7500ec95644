/*
 * Runs audio/video calls: a process-wide live set holds every open Call, and each Call owns a view
 * that loads the call page and a list of peers. The TCPserver handlers check signalling packets,
 * match them to a live call or ring a new incoming one, and forward their text to the page as
 * scripts. The page answers through didReceiveScriptMessage, and its signalling texts go out
 * through send. Scripts wait in a bounded queue until the page reports ready, and a single-shot
 * timer closes a call whose page never does. windowClose tells every peer, drops the observers,
 * leaves the live set and deletes the object later; class-wide settings live in function-local
 * statics.
 */
#include "calls/Call.h"

#include "calls/CallPacket.h"
#include "calls/CallPage.h"
#include "core/app/AppContext.h"
#include "core/app/AppInterface.h"
#include "core/model/Chat.h"
#include "core/model/LogEntry.h"
#include "core/model/Me.h"
#include "core/model/Message.h"
#include "core/model/SystemMessage.h"
#include "core/model/User.h"
#include "core/net/TCPserver.h"
#include "core/net/UserList.h"
#include "core/wire/KDTPacket.h"
#include "platform/defaults/Defaults.h"
#include "platform/strings/Strings.h"
#include "platform/system/ScreenSaverInhibitor.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QTimer>

#include <algorithm>
#include <typeinfo>

namespace {

Q_LOGGING_CATEGORY(lcCall, "murnavell.calls")

const QString kSeparator = QString(QChar(0x08));
const QString kLineEnd = QStringLiteral("\r\n");
// Defaults key under which the page's settings text is stored by didReceiveScriptMessage and read
// back by setupWebView.
const QString kCallInternals = QStringLiteral("CallInternals");
// Page texts the window keeps, at most: the page's settings are a few device names.
constexpr qsizetype kMaxSettingsLength = 64 * 1024;
// Upper bound for the page's "minWidth" request: 10000 is clamped to 4000.
constexpr int kMaxMinWidth = 4000;

// QPointer entries read as null once a Call is deleted; liveCalls, the destructor and windowClose
// prune them.
QList<QPointer<Call>> &liveSet() {
    static QList<QPointer<Call>> set;
    return set;
}

// Empty by default, in which case create falls back to a plain CallView.
Call::ViewFactory &viewFactory() {
    static Call::ViewFactory factory;
    return factory;
}

// When set, send and onApplicationTerminate use it instead of TCPserver; onApplicationTerminate
// then skips its flush wait.
Call::PacketSender &packetSender() {
    static Call::PacketSender sender;
    return sender;
}

// Read each time setupWebView starts the ready timer, so a change applies only to calls created
// afterwards.
int &readyTimeout() {
    static int ms = Call::DefaultReadyTimeoutMs;
    return ms;
}

// Read in almostReady to disable the camera on the page.
bool &cameraDeniedFlag() {
    static bool denied = false;
    return denied;
}

// Read in almostReady to disable the microphone on the page.
bool &microphoneDeniedFlag() {
    static bool denied = false;
    return denied;
}

// Set while the application quits: no new call opens then.
bool &terminating() {
    // While true, aCallReceivedSomeData only replies and never matches or opens a call.
    static bool value = false;
    return value;
}

// A null user and a deleted user are treated alike everywhere below.
bool usable(const User *u) { return u && !u->isDeleted(); }

// A user this copy knows, by id alone; never the local user.
User *knownUser(const QString &userId) {
    // An empty id or "*" names no single user.
    if (userId.isEmpty() || userId == QLatin1String("*")) return nullptr;
    UserList *roster = UserList::shared();
    // Uses the roster when one exists, otherwise looks the id up in the managed object context.
    User *u = roster ? roster->getUserById(userId, QString())
                     : User::findByUserId(appManagedObjectContext(), userId);
    // Returning null for the local user keeps packets from being sent to, or accepted from,
    // oneself.
    if (!usable(u) || u == Me::current()) return nullptr;
    return u;
}

// The first part of field 7 of a reply, whatever the rest holds.
QString callIdOfReply(const PacketArray &fields) {
    // A field 7 of "abc\r\nxyz" yields "abc"; a field with no line end yields the whole field.
    return CallPacket::field(fields, 7).section(kLineEnd, 0, 0);
}

// The "from" of a signalling object, as the page will read it; empty when it has none.
QString signalFrom(const QString &json) {
    const QJsonDocument doc = QJsonDocument::fromJson(json.toUtf8());
    // Invalid JSON or a non-object document yields an empty string.
    return doc.isObject() ? doc.object().value(QLatin1String("from")).toString() : QString();
}

Call *liveCallWithId(const QString &callId) {
    // An empty id matches nothing, even a call whose id is empty.
    if (callId.isEmpty()) return nullptr;
    // liveCalls prunes closed calls first, so a closed call is never found.
    for (Call *call : Call::liveCalls())
        if (call->callId() == callId) return call;
    return nullptr;
}

} // namespace

// --- Settings of the class ---

void Call::setViewFactory(ViewFactory factory) { viewFactory() = std::move(factory); }
void Call::setPacketSender(PacketSender sender) { packetSender() = std::move(sender); }
// Takes effect at the next setupWebView; running timers keep their interval.
void Call::setReadyTimeout(int ms) { readyTimeout() = ms; }
void Call::setCameraDenied(bool denied) { cameraDeniedFlag() = denied; }
void Call::setMicrophoneDenied(bool denied) { microphoneDeniedFlag() = denied; }
bool Call::cameraDenied() { return cameraDeniedFlag(); }
bool Call::microphoneDenied() { return microphoneDeniedFlag(); }

// --- The live set ---

QList<Call *> Call::liveCalls() {
    // Pruning before copying means callers see only open, undeleted calls.
    liveSet().removeIf([](const QPointer<Call> &c) { return !c || c->isClosed(); });
    QList<Call *> out;
    for (const QPointer<Call> &c : liveSet()) out.append(c.data());
    return out;
}

bool Call::isWhereAnyOngoingCall() { return !liveCalls().isEmpty(); }

// Lookup order is chat, then id, then user. Within each loop the last match wins, so with two
// calls on one chat, the later one in the live set is returned.
Call *Call::findCallWithUser(User *user, Chat *chat, const QString &callId) {
    const QList<Call *> calls = liveCalls();
    Call *found = nullptr;
    // 1. By chat; the call takes the given id.
    if (chat) {
        for (Call *c : calls)
            if (c->chat() == chat) found = c;
        // Re-ids the matched call, so later packets carrying this id find it in step 2.
        if (found && !callId.isEmpty()) found->m_callId = callId;
    }
    // 2. By id.
    if (!found && !callId.isEmpty())
        for (Call *c : calls)
            if (c->callId() == callId) found = c;
    // 3. By user when no chat was given; the call takes the given id.
    if (!found && user && !chat) {
        // Reached only without a chat, so a group packet never lands on a one-to-one call.
        for (Call *c : calls)
            if (c->user() == user) found = c;
        if (found && !callId.isEmpty()) found->m_callId = callId;
    }
    return found;
}

Call *Call::initCallForUser(User *user, Chat *chat) {
    // An existing call is brought forward instead of opening a second window.
    if (Call *call = findCallWithUser(user, chat)) {
        call->m_view->bringToFront();
        return call;
    }
    return create(user, chat, QString(), true);
}

// --- Creation ---

Call::Call(User *user, Chat *chat, const QString &callId)
    : m_callId(callId.isEmpty() ? CallPacket::newCallId() : callId), m_chat(chat),
      m_user(chat ? nullptr : user) {}

// Order matters. The view must exist before the page is loaded, the call joins the live set before
// any peer is called, and setupWebView runs after the first posts, which only queue because
// m_ready is still false.
Call *Call::create(User *user, Chat *chat, const QString &callId, bool weCall) {
    auto *call = new Call(user, chat, callId);
    // 1. The display stays awake for as long as the call lives.
    call->m_displayAwake = new ScreenSaverInhibitor(QStringLiteral("Audio/Video Call Started"), call);
    // 2. The window; the call is live from now on.
    const ViewFactory &factory = viewFactory();
    // A factory that returns null still gets the default view.
    call->m_view = factory ? factory(call) : nullptr;
    if (!call->m_view) call->m_view = std::make_unique<CallView>();
    liveSet().append(QPointer<Call>(call));
    // 4. Who the local user is, once the page is there.
    call->m_answered = weCall;
    if (Me *me = Me::current()) {
        // The page is not loaded yet, so these wait in the queue until pageReady.
        call->postToJsMessage(QStringLiteral("uid"), me->userId());
        call->postToJsMessage(QStringLiteral("name"), me->name());
        // Kept in m_meName so windowClose can disconnect it; the call as context object also ends
        // it on deletion.
        call->m_meName = connect(me, &ManagedObject::attributeChanged, call,
                                 [call, me](const QString &key, const QVariant &) {
                                     if (key == QLatin1String("name"))
                                         call->postToJsMessage(QStringLiteral("name"), me->name());
                                 });
    }
    // 5. The conversation's lines reach the page.
    call->subscribeToMessages();
    // 6. Who is in the call.
    QList<User *> users;
    // A chat's current members, otherwise the single user when usable.
    if (chat)
        users = chat->currentUsers();
    else if (usable(user))
        users = {user};
    if (weCall) {
        // Outgoing: callUser tells the page ("add") and appends each peer that can be called.
        for (User *u : users) call->callUser(u);
    } else {
        // Incoming: peers are recorded without telling the page, skipping deleted users, the local
        // user and duplicates.
        for (User *u : users)
            if (usable(u) && u != Me::current() && !call->isPeer(u)) call->m_peers.append(u);
    }
    // 7.
    call->m_nameToken = NotificationCenter::defaultCenter().addObserver(
        QStringLiteral("userChangedHisName"), nullptr, [guard = QPointer<Call>(call)](const Notification &n) {
            // The guard drops notifications that arrive after the call was deleted.
            if (guard) guard->userHasChangedHisName(n.object);
        });
    call->setupWebView();
    call->m_view->showWindow();
    call->updateWindowTitle();
    return call;
}

Call::~Call() {
    if (!m_closed) {
        // Deleted without being closed (the application object going away): nobody is told.
        unsubscribeFromMessages();
        // Without this, the notification centre would keep callbacks for a call that no longer
        // exists.
        NotificationCenter::defaultCenter().removeObserver(m_nameToken);
    }
    // Also drops any other dead entries it passes.
    liveSet().removeIf([this](const QPointer<Call> &c) { return !c || c.data() == this; });
}

void Call::setupWebView() {
    const QVariant stored = Defaults::standard().value(kCallInternals);
    std::optional<QString> settings;
    // An invalid or null stored value leaves settings empty, and the page starts with its own
    // defaults.
    if (stored.isValid() && !stored.isNull()) settings = stored.toString();
    const CallPage::Sources sources = CallPage::load();
    const QString css = CallPage::css(sources, m_view->colours());
    const QString localization =
        CallPage::localization([](const QString &key) { return Strings::localized(key); });
    m_view->loadPage(CallPage::document(CallPage::script(sources, css, settings, localization)),
                     CallPage::baseUrl());
    // A page that never says it is ready (no renderer, a broken page) must not ring for ever.
    m_readyTimer = new QTimer(this);
    // pageReady stops the timer; if it fires first, pageFailed writes a system line and closes the
    // call.
    m_readyTimer->setSingleShot(true);
    connect(m_readyTimer, &QTimer::timeout, this, [this] {
        if (!m_ready) {
            qCWarning(lcCall) << "the call page did not report ready in" << readyTimeout() << "ms";
            pageFailed();
        }
    });
    m_readyTimer->start(readyTimeout());
}

// --- Signalling ---

void Call::send(const PacketArray &packet, User *to) {
    // Packets to a null or deleted user are dropped.
    if (!usable(to)) return;
    // An injected sender replaces TCPserver entirely.
    if (const PacketSender &sender = packetSender()) {
        sender(packet, to);
        return;
    }
    // Without a server the packet is dropped silently.
    if (TCPserver *server = TCPserver::shared())
        server->SendTCPpacket(KDTPacket::PlainPackeFromArray(packet), to, nullptr);
}

void Call::sendOutRTCdata(const QString &text, const QString &userId) {
    // Unknown ids, "*" and the local user send nothing.
    User *to = knownUser(userId);
    if (!to) return;
    // "0" stands for no room; aCallReceivedSomeData reads "0" back as no chat.
    const QString room = m_chat ? QString::number(m_chat->roomId()) : QStringLiteral("0");
    send(CallPacket::dataPacket(to->userId(), text, m_callId, room), to);
}

PacketArray Call::aCallReceivedSomeData(const PacketArray &fields, const QString &) {
    // This system never refuses a call: every packet is answered "0", also one it drops.
    const PacketArray reply = CallPacket::dataReply(fields);
    // While quitting, even texts for existing calls are only replied to.
    if (terminating()) return reply;
    // 1. Only from a user this copy knows, with a call id and room id, and a text that is a
    // signalling object: anything else opens no call, makes no room and reaches no page.
    User *sender = knownUser(CallPacket::field(fields, 3));
    if (!sender) return reply;
    const std::optional<CallPacket::CallField> ids = CallPacket::parseCallField(CallPacket::field(fields, 7));
    if (!ids) return reply;
    const std::optional<QString> payload = CallPacket::decodePayload(CallPacket::field(fields, 6));
    if (!payload) return reply;
    const std::optional<QString> literal = CallPage::jsObject(*payload);
    if (!literal) return reply;
    // The page takes "from" for the peer a text comes from: a host speaks only for itself, or it
    // could ring a page with as many callers as it names.
    if (signalFrom(*payload) != sender->userId()) {
        qCInfo(lcCall).noquote() << "call data from" << sender->userId()
                                 << "dropped: its \"from\" names another user";
        return reply;
    }

    // 2. The chat room of the call, made when this copy does not know it.
    Chat *chat = nullptr;
    // Room "0" leaves chat null, so the call is matched by user.
    if (ids->roomId != QLatin1String("0")) {
        chat = Chat::findByChatRoomId(ids->roomId);
        // A known room with no members gets the sender as its only member and asks the network for
        // the rest.
        if (chat && chat->currentUsers().isEmpty()) {
            chat->setCurrentUsers({sender});
            chat->requestRoomInfo();
        } else if (!chat && Chat::admitRoomFromNetwork()) {
            // A room is made only when admitRoomFromNetwork allows it; otherwise chat stays null.
            chat = Chat::createWithUsers({sender}, ids->roomId);
        }
    }
    // 4. The call, or a new incoming one.
    Call *call = findCallWithUser(sender, chat, ids->callId);
    if (!call) {
        const QList<Call *> live = liveCalls();
        // Counts incoming calls the local user has not answered; at MaxUnansweredIncomingCalls the
        // new call is dropped.
        const auto ringing = std::count_if(live.begin(), live.end(), [](const Call *c) {
            return c->m_initiallyIncomingCall && !c->m_answered;
        });
        if (ringing >= MaxUnansweredIncomingCalls) {
            qCInfo(lcCall).noquote() << "a call from" << sender->userId() << "dropped: too many ringing";
            return reply;
        }
        // weCall false: the sender, or the room's members, become peers without an "add" to the
        // page.
        call = create(sender, chat, ids->callId, false);
        call->m_initiallyIncomingCall = true;
        const Defaults &defaults = Defaults::standard();
        // Rings only when both sound settings are on; m_ringing lets stopRing do nothing
        // otherwise.
        if (defaults.value(QStringLiteral("sounds.enabled")).toBool() &&
            defaults.value(QStringLiteral("sounds.onCall")).toBool()) {
            call->m_ringing = true;
            call->m_view->startRing();
        }
    } else if (chat && call->user()) {
        // An existing one-to-one call keeps the room id, which usersWereAdded later uses to make
        // or join that room.
        call->m_roomId = ids->roomId;
    }
    // 5. The first offer of an incoming call is kept for the page's "almostReady".
    if (!call->m_ready && call->m_initiallyIncomingCall && call->m_initialIncomingOfferStorage.isEmpty() &&
        payload->contains(QLatin1String("offer")) && payload->contains(QLatin1String("name")))
        call->m_initialIncomingOfferStorage = *payload;
    // 6.
    call->post(QStringLiteral("rtc_msg"), *literal);
    // rtc_msg was posted above, so it reaches the page now or from the queue once ready.
    return reply;
}

PacketArray Call::aCallReceivedPacketReply(const PacketArray &fields, const QString &) {
    // "0" is the normal reply, and nothing follows from it. Any other value is taken as a refusal
    // by the peer's administrator.
    if (CallPacket::field(fields, 6) == QLatin1String("0")) return {};
    Call *call = liveCallWithId(callIdOfReply(fields));
    User *user = knownUser(CallPacket::field(fields, 3));
    // A reply counts only for a call that has this user as a peer.
    if (!call || !user || !call->isPeer(user)) return {};
    const QString text = Strings::format(
        Strings::localized(QStringLiteral(
            "%@ is unable to accept your call due to restrictions imposed by the system administrator.")),
        {user->name()});
    // The system line goes to the call's chat, else its user, else the replying user.
    ManagedObject *log = call->chat() ? static_cast<ManagedObject *>(call->chat()) : call->user();
    if (!log) log = user;
    SystemMessage::addText(text, log, true);
    saveContextIfChanged();
    NotificationCenter::defaultCenter().post(QStringLiteral("logUpdated"), log);
    // peerLeft may close the call (last peer, page not ready or unanswered). The id and name are
    // read first, and the message is posted only if the call is still open.
    const QPointer<Call> guard(call);
    const QString id = user->userId(), name = user->name();
    call->peerLeft(user);
    if (guard && !guard->isClosed())
        guard->postToJsMessage(QStringLiteral("message"), id + kSeparator + name + kSeparator + text);
    return {};
}

PacketArray Call::aCallPeerClosedCall(const PacketArray &fields, const QString &) {
    // Replies even when the call or user is unknown.
    const PacketArray reply = CallPacket::closedReply(fields);
    Call *call = liveCallWithId(CallPacket::field(fields, 6));
    User *user = knownUser(CallPacket::field(fields, 3));
    // Only a user in the call can leave it.
    if (call && user && call->isPeer(user)) call->peerLeft(user);
    return reply;
}

void Call::registerHandlers(TCPserver &server) {
    // Each word maps to a handler; its return value is the packet sent back, and an empty array
    // means no reply.
    server.setHandler(CallPacket::dataWord(), &Call::aCallReceivedSomeData);
    server.setHandler(CallPacket::closedWord(), &Call::aCallPeerClosedCall);
    server.setHandler(CallPacket::dataReplyWord(), &Call::aCallReceivedPacketReply);
}

// --- The page ---

bool Call::postToJsMessage(const QString &name, const QString &data) {
    // A closed call accepts nothing, and false tells the caller so.
    if (m_closed) return false;
    // These two carry JSON objects: a text that does not parse as one is not posted and returns
    // false. Every other name is sent as a JS string.
    if (name == QLatin1String("rtc_msg") || name == QLatin1String("callers_name")) {
        const std::optional<QString> literal = CallPage::jsObject(data);
        if (!literal) return false;
        post(name, *literal);
    } else {
        post(name, CallPage::jsString(data));
    }
    return true;
}

void Call::post(const QString &name, const QString &dataLiteral) {
    // Every page message goes through runQueued, so none reaches the page before it is ready.
    runQueued(CallPage::message(name, dataLiteral));
}

void Call::runQueued(const QString &script) {
    // Scripts posted after close are discarded, not queued.
    if (m_closed) return;
    if (m_ready) {
        m_view->runScript(script);
        return;
    }
    // Until the page is ready a peer's texts wait here: only as many as a call needs.
    if (m_messagesQueue.size() >= MaxQueuedScripts || m_queuedCharacters + script.size() > MaxQueuedCharacters) {
        // A dropped text is lost; it is not delivered when the page later becomes ready.
        qCInfo(lcCall) << "a text for the call's page dropped: too many wait for it";
        return;
    }
    m_messagesQueue.append(script);
    m_queuedCharacters += script.size();
}

void Call::didReceiveScriptMessage(const QVariantList &body) {
    // An empty body is ignored. A one-element body gives the same value for name and data.
    if (m_closed || body.isEmpty()) return;
    const QString name = body.first().toString();
    const QString data = body.last().toString();
    if (name == QLatin1String("settings")) {
        // Oversized settings are not stored, and the last stored text stays.
        if (data.size() <= kMaxSettingsLength) Defaults::standard().setValue(kCallInternals, data);
    } else if (name == QLatin1String("nameIn")) {
        nameIn(data);
    } else if (name == QLatin1String("invite")) {
        inviteClicked();
    } else if (name == QLatin1String("conversation")) {
        conversationClicked();
    } else if (name == QLatin1String("leave")) {
        windowShouldClose();
    } else if (name == QLatin1String("minWidth")) {
        bool ok = false;
        const int width = data.toInt(&ok);
        // Non-numeric, zero and negative widths are ignored; larger ones are clamped to
        // kMaxMinWidth.
        if (ok && width > 0) m_view->setMinimumContentWidth(qMin(width, kMaxMinWidth));
    } else if (name == QLatin1String("ready")) {
        pageReady();
    } else if (name == QLatin1String("almostReady")) {
        almostReady();
    } else if (name == QLatin1String("privacy")) {
        // Only these two names open privacy settings; any other text is ignored.
        if (data == QLatin1String("Camera") || data == QLatin1String("Microphone"))
            m_view->openPrivacySettings(data);
    } else {
        // A signalling text for a peer: the local user has answered an incoming call.
        if (!m_answered) {
            // Any name not matched above is taken as a peer's user id. The first such text marks
            // an incoming call answered and stops the ring.
            m_answered = true;
            stopRing();
        }
        // sendOutRTCdata drops ids that are not known users.
        sendOutRTCdata(data, name);
    }
}

void Call::almostReady() {
    // These go straight to the view, bypassing runQueued and its limits.
    m_view->runScript(QStringLiteral("document.body.oncontextmenu = e => e.preventDefault();"));
    if (cameraDenied()) m_view->runScript(QStringLiteral("macPrivacyDisable('Camera');"));
    if (microphoneDenied()) m_view->runScript(QStringLiteral("macPrivacyDisable('Microphone');"));
    // The first offer kept by aCallReceivedSomeData is replayed as "callers_name"; a text that no
    // longer parses as an object runs nothing.
    if (!m_initialIncomingOfferStorage.isEmpty())
        if (const std::optional<QString> literal = CallPage::jsObject(m_initialIncomingOfferStorage))
            m_view->runScript(CallPage::message(QStringLiteral("callers_name"), *literal));
}

void Call::pageReady() {
    // A second "ready" is ignored, so the queue is never replayed twice.
    if (m_ready) return;
    m_ready = true;
    // Stopping the timer keeps it from failing a page that did become ready.
    if (m_readyTimer) m_readyTimer->stop();
    // m_ready is already true, so scripts posted while the queue runs go straight to the view. The
    // queued ones keep their order.
    const QStringList queued = std::exchange(m_messagesQueue, {});
    m_queuedCharacters = 0;
    for (const QString &script : queued) m_view->runScript(script);
}

void Call::nameIn(const QString &data) {
    // Only the first line of the data is taken as the user id.
    User *user = knownUser(data.section(kLineEnd, 0, 0));
    // Unknown users and existing peers change nothing.
    if (!user || isPeer(user)) return;
    // The peer of a one-to-one call calling back after leaving is only its peer again.
    if (!(m_user == user && !m_chat)) usersWereAdded({user});
    if (m_closed) return;
    // Checked again: usersWereAdded may already have made the user a peer.
    if (!isPeer(user)) m_peers.append(user);
    // Restores the log observer that peerLeft dropped when the call emptied.
    if (!m_logToken) subscribeToMessages();
    updateWindowTitle();
}

void Call::pageFailed() {
    // Without a chat or user no system line is written, but the call still closes.
    if (m_closed) return;
    ManagedObject *log = m_chat ? static_cast<ManagedObject *>(m_chat) : m_user.data();
    if (log) {
        SystemMessage::addText(Strings::localized(QStringLiteral(
                                   "The call could not go on: the call window failed to show it.")),
                               log, true);
        saveContextIfChanged();
        NotificationCenter::defaultCenter().post(QStringLiteral("logUpdated"), log);
    }
    windowClose();
}

void Call::hideDropdowns() {
    // Before ready the page could not run it, so nothing is sent.
    if (m_ready && !m_closed) m_view->runScript(QStringLiteral("DeviceButton.hideAllDropdows();"));
}

void Call::appearanceChanged() {
    // Before ready the page takes its colours from the CSS built in setupWebView.
    if (m_ready && !m_closed) m_view->runScript(CallPage::colourScript(m_view->colours()));
}

void Call::updateWindowTitle() {
    const QString call = Strings::localized(QStringLiteral("Call"));
    const QList<User *> in = peers();
    // No peers gives just "Call"; with peers, e.g. "Ann, Bob - Call".
    m_view->setTitle(in.isEmpty()
                         ? call
                         : Strings::format(QStringLiteral("%@ - %@"), {User::getUserNamesFromSet(in), call}));
}

void Call::conversationClicked() { m_view->showConversation(m_user, m_chat); }

QObject *Call::conversationWindow() const {
    // A chat takes precedence over the user.
    if (m_chat) return m_chat->conversationWindow();
    if (m_user) return m_user->conversationWindow();
    return nullptr;
}

void Call::logUpdated() {
    QList<LogEntry *> newest;
    // Only the newest log entry is looked at, once per logUpdated notification.
    if (m_chat)
        newest = m_chat->lastLogEnties(1);
    else if (m_user)
        newest = m_user->lastLogEnties(1);
    if (newest.isEmpty()) return;
    // Only a message itself; transfers and system lines stay in the conversation.
    LogEntry *entry = newest.first();
    // Exact type match: subclasses of Message are skipped too.
    if (typeid(*entry) != typeid(Message)) return;
    auto *message = static_cast<Message *>(entry);
    // An incoming message takes its first user, which is null when it has none, and then nothing
    // is posted; outgoing ones come from the local user.
    User *sender = message->incoming() ? message->user().value(0) : Me::current();
    if (!sender) return;
    postToJsMessage(QStringLiteral("message"),
                    sender->userId() + kSeparator + sender->name() + kSeparator + message->message());
}

void Call::userHasChangedHisName(const void *object) {
    // The notification object is compared by address only; the first peer that matches is renamed.
    for (const QPointer<User> &u : std::as_const(m_peers))
        if (u && static_cast<const void *>(u.data()) == object) {
            postToJsMessage(QStringLiteral("rename"), u->userId() + kSeparator + u->name());
            updateWindowTitle();
            return;
        }
}

void Call::subscribeToMessages() {
    // Unsubscribing first keeps at most one log observer per call.
    unsubscribeFromMessages();
    // A chat is preferred; with neither, the call stays unobserved and m_logToken stays 0.
    const void *source = m_chat ? static_cast<const void *>(m_chat.data()) : m_user.data();
    if (!source) return;
    m_logToken = NotificationCenter::defaultCenter().addObserver(
        QStringLiteral("logUpdated"), source, [guard = QPointer<Call>(this)](const Notification &) {
            if (guard) guard->logUpdated();
        });
}

void Call::unsubscribeFromMessages() {
    // 0 means no observer, which is why the token is reset.
    if (m_logToken) NotificationCenter::defaultCenter().removeObserver(m_logToken);
    m_logToken = 0;
}

// --- Membership ---

QList<User *> Call::peers() const {
    QList<User *> out;
    // Deleted peers are skipped here but stay in m_peers until removePeer.
    for (const QPointer<User> &u : m_peers)
        if (usable(u)) out.append(u.data());
    return out;
}

bool Call::isPeer(const User *user) const {
    for (const QPointer<User> &u : m_peers)
        if (u.data() == user) return true;
    return false;
}

void Call::removePeer(User *user) {
    // Also sweeps out peers that were deleted.
    m_peers.removeIf([user](const QPointer<User> &u) { return !u || u.data() == user; });
}

void Call::callUser(User *user) {
    // Null, deleted, local or duplicate users are ignored.
    if (!usable(user) || user == Me::current() || isPeer(user)) return;
    // A user who cannot be called is skipped silently, and the page hears nothing.
    if (!user->canCall()) return;
    postToJsMessage(QStringLiteral("add"), user->userId() + kSeparator + user->name());
    m_peers.append(user);
    // A call with neither chat nor user adopts its first callee as its user.
    if (!m_user && !m_chat) m_user = user;
    // Observed again when the call had emptied.
    if (!m_logToken) subscribeToMessages();
}

// Three cases: an open conversation window joins the users to its room; a call with a chat merges
// them into it; otherwise a new room is made from them and the call's user.
void Call::usersWereAdded(const QList<User *> &users) {
    Chat *chat = nullptr;
    if (QObject *window = conversationWindow()) {
        // 1. The open conversation takes them into its room.
        Chat *room = AppInterface::current()->usersJoinedToRoom(window, users, m_roomId);
        // Nothing to adopt when the call already has a chat or the window made no room.
        if (m_chat || !room) return;
        chat = room;
    } else if (m_chat) {
        // 2.
        QList<User *> members = m_chat->currentUsers();
        // Merging without duplicates keeps each member once.
        for (User *u : users)
            if (!members.contains(u)) members.append(u);
        m_chat->setCurrentUsers(members);
        m_chat->informJoin();
        return;
    } else {
        // 3. A room of its own, with the call's user and the new users.
        QList<User *> members = users;
        if (m_user && !members.contains(m_user.data())) members.append(m_user.data());
        // An empty room id is passed on as a null string.
        chat = Chat::createWithUsers(members, m_roomId.isEmpty() ? QString() : m_roomId);
        if (!chat) return;
    }
    // 4.
    m_chat = chat;
    // The call becomes a room call: the user is dropped and the room's log is observed instead.
    m_user = nullptr;
    subscribeToMessages();
}

void Call::conversationAddedUsers(const QList<User *> &users, Chat *chat) {
    // A chat is adopted only when the call has none; an existing one is kept.
    if (!m_chat && chat) {
        m_chat = chat;
        m_user = nullptr;
        subscribeToMessages();
    }
    for (User *u : users) callUser(u);
    updateWindowTitle();
}

void Call::inviteClicked() {
    // The page stays disabled until the chooser ends; the cancel callback keeps it disabled, and
    // the result callback re-enables it.
    enableWindow(false);
    QList<User *> excluded = peers();
    if (Me *me = Me::current()) excluded.append(me);
    // Excluded from the chooser: current peers, the local user, and online users who cannot be
    // called.
    if (UserList *roster = UserList::shared())
        for (User *u : roster->allUsersWithoutOffline(true, true))
            if (!u->canCall() && !excluded.contains(u)) excluded.append(u);
    const QPointer<Call> guard(this);
    m_view->chooseUsers(
        excluded,
        [guard] {
            if (guard) guard->enableWindow(false);
        },
        [guard](const QList<User *> &chosen) {
            // A call closed or deleted while choosing ignores the result.
            if (!guard || guard->isClosed()) return;
            guard->enableWindow(true);
            if (chosen.isEmpty()) return;
            guard->usersWereAdded(chosen);
            for (User *u : chosen) guard->callUser(u);
            guard->updateWindowTitle();
        });
}

void Call::peerLeft(User *user) {
    // Ignored after close or for a null user.
    if (m_closed || !user) return;
    postToJsMessage(QStringLiteral("left"), user->userId());
    removePeer(user);
    // When the last peer leaves, observers and ring stop; a call that ran stays open, showing the
    // page.
    if (peers().isEmpty()) {
        unsubscribeFromMessages();
        stopRing();
        // A call that never started here (the page not ready, or an incoming call nobody
        // answered) has nothing left to show: it closes by itself.
        if (!m_ready || !m_answered) {
            // windowClose returns before any title update, because the view is already closed.
            windowClose();
            return;
        }
    }
    updateWindowTitle();
}

void Call::enableWindow(bool enabled) {
    // The page receives "1" or "0".
    postToJsMessage(QStringLiteral("enableWindow"), enabled ? QStringLiteral("1") : QStringLiteral("0"));
}

void Call::stopRing() {
    // m_ringing makes repeated calls harmless.
    if (!m_ringing) return;
    m_ringing = false;
    m_view->stopRing();
}

// --- Closing ---

bool Call::windowShouldClose() {
    // True means closed now; false means a confirmation is pending and its accept callback will
    // close.
    if (m_closed) return true;
    stopRing();
    // With peers left, the user must confirm. Accepting closes the call; cancelling re-enables the
    // page.
    if (!peers().isEmpty()) {
        enableWindow(false);
        const QPointer<Call> guard(this);
        m_view->requestConfirmation(
            LeaveCallKind,
            [guard] {
                if (guard) guard->windowClose();
            },
            [guard] {
                if (guard) guard->enableWindow(true);
            });
        return false;
    }
    windowClose();
    return true;
}

void Call::windowClose() {
    // Idempotent: a second close does nothing, so no peer is told twice.
    if (m_closed) return;
    // 1. Every peer is told.
    for (User *peer : peers()) send(CallPacket::closedPacket(peer->userId(), m_callId), peer);
    // 2.-4.
    if (m_displayAwake) m_displayAwake->release();
    stopRing();
    m_view->detachConversation();
    unsubscribeFromMessages();
    NotificationCenter::defaultCenter().removeObserver(m_nameToken);
    m_nameToken = 0;
    disconnect(m_meName);
    if (m_readyTimer) m_readyTimer->stop();
    // 5.
    m_closed = true;
    // m_closed was set first, so every post, script and handler from here on returns early.
    m_peers.clear();
    m_user = nullptr;
    m_chat = nullptr;
    m_messagesQueue.clear();
    m_queuedCharacters = 0;
    m_view->closeWindow();
    // Leaving the live set now makes liveCalls miss this call even before deleteLater runs. The
    // destructor then skips unsubscribing, because m_closed is set.
    liveSet().removeIf([this](const QPointer<Call> &c) { return !c || c.data() == this; });
    deleteLater();
}

void Call::closeCallWithChat(Chat *chat) {
    if (!chat) return;
    // Closes the one call found for this chat, if any.
    if (Call *call = findCallWithUser(nullptr, chat)) call->windowClose();
}

void Call::setTerminating(bool quitting) { terminating() = quitting; }

void Call::onApplicationTerminate() {
    // Set before closing, so texts that arrive while the packets flush open no call.
    terminating() = true;
    const QList<Call *> calls = liveCalls();
    if (calls.isEmpty()) return;
    for (Call *call : calls) call->windowClose();
    // The packets go out on the main queue: give them a bounded time before the process ends.
    TCPserver *server = TCPserver::shared();
    // Without a server, or with an injected sender, there is nothing to wait for.
    if (!server || packetSender()) return;
    const QDeadlineTimer deadline(TerminateFlushMs);
    // Events run in 10 ms slices until no outgoing connection is left or TerminateFlushMs has
    // passed.
    while (server->outgoingConnectionCount() > 0 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

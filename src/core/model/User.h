#pragma once

#include "core/model/TreeItem.h"
#include "core/wire/PacketField.h"

#include <QPointer>

#include <functional>
#include <optional>

class Group;
class LogEntry;
class ManagedObjectContext;
class Message;
class MessageForForwarding;

// One peer on the network, and the base of Me.
class User : public TreeItem {
public:
    static constexpr const char *EntityName = "User";

    // Also finds the Me row. Null for an empty id or an unknown one.
    static User *findByUserId(ManagedObjectContext *context, const QString &userId);

    // What the network told of an id never seen before; empty texts are not set.
    struct HeardValues {
        QString userId;
        QString ip;
        QString name;
        QString pc;
        QString version;
        // "10" (offline) or "0": the status the row starts with.
        QString status = QStringLiteral("10");
    };
    // A new row for such an id, holding these values from the start as setStatus leaves them
    // on a fresh row: it joins the roster with an insert notice and one change notice of its
    // status instead of a notice for each value, and the setters that follow find them in
    // place. Its group is for the caller, and so is what coming online starts
    // (MessageForForwarding::sendOnUserIn).
    static User *insertHeard(ManagedObjectContext *context, const HeardValues &values);

    // What the network says of a user (name, computer, version, details) is kept up to this
    // many characters, the free-form note up to MaxNoteLength: real ones are far shorter, and
    // a host that makes up users cannot fill memory and the store with the texts.
    static constexpr qsizetype MaxNetworkTextLength = 256;
    // The longest id a user is made for (ours are a letter and nine digits); an id also is
    // never empty nor "*", which stands for no one.
    static constexpr qsizetype MaxUserIdLength = 64;
    static bool isUsableUserId(const QString &userId);
    static constexpr qsizetype MaxNoteLength = 4096;
    // The text cut to atMost characters, never inside a surrogate pair.
    static QString networkText(const QString &text, qsizetype atMost = MaxNetworkTextLength);

    QString userId() const { return stringValue(userIdKey); }
    void setUserId(const QString &v) { setValue(userIdKey, v); }
    QString pc() const { return stringValue(pcKey); }
    void setPc(const QString &v) { setValue(pcKey, v); }
    QString ip() const { return stringValue(ipKey); }
    void setIp(const QString &v) { setValue(ipKey, v); }
    QString logonUser() const { return stringValue(logonUserKey); }
    void setLogonUser(const QString &v) { setValue(logonUserKey, v); }
    QString oSversion() const { return stringValue(oSversionKey); }
    void setOSversion(const QString &v) { setValue(oSversionKey, v); }
    QString version() const { return stringValue(versionKey); }
    void setVersion(const QString &v) { setValue(versionKey, v); }
    QString firstName() const { return stringValue(firstNameKey); }
    void setFirstName(const QString &v) { setValue(firstNameKey, v); }
    QString lastName() const { return stringValue(lastNameKey); }
    void setLastName(const QString &v) { setValue(lastNameKey, v); }
    QString department() const { return stringValue(departmentKey); }
    void setDepartment(const QString &v) { setValue(departmentKey, v); }
    QString jobTitle() const { return stringValue(jobTitleKey); }
    void setJobTitle(const QString &v) { setValue(jobTitleKey, v); }
    QString additionalInformation() const { return stringValue(additionalInformationKey); }
    void setAdditionalInformation(const QString &v) { setValue(additionalInformationKey, v); }
    QString status() const { return stringValue(statusKey); }
    QString statusString() const { return stringValue(statusStringKey); }
    void setStatusString(const QString &v) { setValue(statusStringKey, v); }
    QString idleTime() const { return stringValue(idleTimeKey); }
    void setIdleTime(const QString &v) { setValue(idleTimeKey, v); }
    QString isOnTS() const { return stringValue(isOnTSKey); }
    void setIsOnTS(const QString &v) { setValue(isOnTSKey, v); }
    QString tsClientIP() const { return stringValue(tsClientIPKey); }
    void setTsClientIP(const QString &v) { setValue(tsClientIPKey, v); }
    QString tsServerIP() const { return stringValue(tsServerIPKey); }
    void setTsServerIP(const QString &v) { setValue(tsServerIPKey, v); }
    QString tsClientPCname() const { return stringValue(tsClientPCnameKey); }
    void setTsClientPCname(const QString &v) { setValue(tsClientPCnameKey, v); }
    QString tsConnectionState() const { return stringValue(tsConnectionStateKey); }
    void setTsConnectionState(const QString &v) { setValue(tsConnectionStateKey, v); }
    bool userOffline() const { return boolValue(userOfflineKey); }
    void setUserOffline(bool v) { setValue(userOfflineKey, v); }
    bool removed() const { return boolValue(removedKey); }
    void setRemoved(bool v) { setValue(removedKey, v); }
    QDateTime seenLastTime() const { return dateValue(seenLastTimeKey); }
    void setSeenLastTime(const QDateTime &v) { setValue(seenLastTimeKey, v); }
    qint64 sessionId() const { return integerValue(sessionIdKey); }
    void setSessionId(qint64 v) { setValue(sessionIdKey, v); }

    // Relationships. `log` is never loaded as a whole: read it with the queries below.
    Group *group() const;
    void setGroup(Group *group);
    void addLogObject(LogEntry *entry);
    void removeLogObject(LogEntry *entry);
    QList<MessageForForwarding *> offlineMessages() const;
    void addOfflineMessagesObject(MessageForForwarding *message);
    void removeOfflineMessagesObject(MessageForForwarding *message);
    QList<MessageForForwarding *> offlineMessagesSent() const;

    // The user's history: entries with no chat and this user among `user`, newest first.
    // They include changes not saved yet.
    qint64 logEntriesNumber() const;
    // Whether any line names the user, in its own history or in a room's: its row then carries
    // history, whatever its private history holds.
    bool hasAnyLogEntry() const;
    QList<LogEntry *> lastLogEnties(int n) const;
    // The n entries just older than the key (timeReceived, rowId), newest first.
    QList<LogEntry *> logEntriesBefore(const QDateTime &timeReceived, qint64 rowId, int n) const;

    // Posts "userChangedHisName" (object: this user) when the name really changes.
    void setName(const QString &name) override;
    // Keeps status, offline flag, icon and the offline-forwarding check in step.
    virtual void setStatus(const QString &status);
    void updateIcon();

    // Peer operations.
    // Stores a message from the local user to this user (or, with a set, a mass message to the
    // set, of which this user is any member) and sends it to every recipient that is online.
    Message *SendMessage(const QString &text, const std::optional<QList<User *>> &toMass = std::nullopt);
    // Holds the message for its offline recipients and hands a copy to every online user ("TSOM",
    // "TSOMM"); the receiver object plays no part. Recipients already held for this message are
    // left out, so a second failed delivery of a mass message hands over only the new ones. A
    // handler set here replaces the work (tests).
    void SendOfflineMessageIfNeeded(Message *message);
    static void setOfflineHandOverHandler(std::function<void(User *, Message *)> handler);
    // "TRI" over TCP, with nothing attached.
    void RequestUserInfo();
    // A typing notice, at most one each 2 s. The UDP server installs the sender.
    void sendIsTyping();
    static void setTypingNoticeSender(std::function<void(User *)> sender);
    bool isWindows() const;
    // The peer takes UTF-8 text.
    bool UTF8compatible() const;
    // The peer takes audio and video calls; cached until resetCanCall.
    bool canCall();
    void resetCanCall() { m_canCall = -1; }
    void StartConversation(bool incoming);
    // Brings a newly received line to the user's window.
    void MessageReceived();
    static QString getUserNamesFromSet(const QList<User *> &users);
    // A new message id: two random numbers below 9999999, their decimals joined.
    static qint64 genInt64random();
    static void setRandomSource(std::function<quint32(quint32 bound)> source);
    // A Message or, failing that, a MessageForForwarding with the id is stored.
    static bool messageIdExists(ManagedObjectContext *context, qint64 messageId);
    // The packet arrays these operations send (the recipient's id in field 5).
    static PacketArray messagePacket(const Message *message, const User *recipient);
    static PacketArray infoRequestPacket(const User *target);
    // The hand-over of the message for the offline recipient, under the id, to the holder.
    static PacketArray handOverPacket(const Message *message, const User *recipient, qint64 id,
                                      const User *holder);

    // Transient members.
    int canCallCache() const { return m_canCall; } // -1 unknown, 0 no, 1 yes
    void setCanCallCache(int value) { m_canCall = value; }
    QDateTime typingSent() const { return m_typingSent; }
    void setTypingSent(const QDateTime &v) { m_typingSent = v; }
    QDateTime typingReceived() const { return m_typingReceived; }
    // Observers see "typingReceived" change (the conversation window shows the typing notice).
    void setTypingReceived(const QDateTime &v) {
        const QDateTime old = m_typingReceived;
        m_typingReceived = v;
        if (old != v) notifyTransientChange(QStringLiteral("typingReceived"), old);
    }
    QObject *conversationWindow() const { return m_conversationWindow; }
    void setConversationWindow(QObject *window) { m_conversationWindow = window; }
    QObject *userInfoWindow() const { return m_userInfoWindow; }
    void setUserInfoWindow(QObject *window) { m_userInfoWindow = window; }

protected:
    // The attributes this class reads and sets, each with its position remembered.
    static constinit inline AttributeKey userIdKey{u"userId"};
    static constinit inline AttributeKey pcKey{u"pc"};
    static constinit inline AttributeKey ipKey{u"ip"};
    static constinit inline AttributeKey logonUserKey{u"logonUser"};
    static constinit inline AttributeKey oSversionKey{u"oSversion"};
    static constinit inline AttributeKey versionKey{u"version"};
    static constinit inline AttributeKey firstNameKey{u"firstName"};
    static constinit inline AttributeKey lastNameKey{u"lastName"};
    static constinit inline AttributeKey departmentKey{u"department"};
    static constinit inline AttributeKey jobTitleKey{u"jobTitle"};
    static constinit inline AttributeKey additionalInformationKey{u"additionalInformation"};
    static constinit inline AttributeKey statusKey{u"status"};
    static constinit inline AttributeKey statusStringKey{u"statusString"};
    static constinit inline AttributeKey idleTimeKey{u"idleTime"};
    static constinit inline AttributeKey isOnTSKey{u"isOnTS"};
    static constinit inline AttributeKey tsClientIPKey{u"tsClientIP"};
    static constinit inline AttributeKey tsServerIPKey{u"tsServerIP"};
    static constinit inline AttributeKey tsClientPCnameKey{u"tsClientPCname"};
    static constinit inline AttributeKey tsConnectionStateKey{u"tsConnectionState"};
    static constinit inline AttributeKey userOfflineKey{u"userOffline"};
    static constinit inline AttributeKey removedKey{u"removed"};
    static constinit inline AttributeKey seenLastTimeKey{u"seenLastTime"};
    static constinit inline AttributeKey sessionIdKey{u"sessionId"};
    static constinit inline RelationshipKey groupKey{u"group"};

protected:
    void awakeFromInsert() override;
    void awakeFromFetch() override;

private:
    int m_canCall = -1;
    QDateTime m_typingSent;
    QDateTime m_typingReceived;
    QPointer<QObject> m_conversationWindow;
    QPointer<QObject> m_userInfoWindow;
};

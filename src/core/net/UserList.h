#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include "core/model/User.h"
#include "core/net/RateBudget.h"
#include "platform/store/NameIndex.h"

#include <cstddef>
#include <functional>

class Me;
class Group;
class ManagedObjectContext;

// Whether a packet's field is `word` (ASCII), compared in place: QString's comparison with
// Latin-1 text is a library call whatever the lengths, and every datagram compares a dozen.
template <std::size_t N> inline bool isPacketWord(const QString &field, const char16_t (&word)[N]) {
    return sameText(field, QStringView(word, qsizetype(N - 1)));
}

// The roster: the local user's row, and the one place that turns network evidence into User
// rows. One per process, reached through shared().
class UserList : public QObject {
    Q_OBJECT
public:
    static UserList *shared();
    static void setShared(UserList *list);

    explicit UserList(QObject *parent = nullptr);
    ~UserList() override;

    // The context the roster works in: the program's own unless one was set (tests, tools).
    ManagedObjectContext *context() const;
    void setContext(ManagedObjectContext *context);

    void updateMe();
    Me *me() const;
    void setMe(Me *me);

    // Users made for ids never seen before: up to UnknownUserBurst at once (a whole office
    // starting together), then UnknownUsersPerSecond. A flood of made-up ids cannot fill the
    // store, nor open a connection back to each of them.
    static constexpr double UnknownUserBurst = 1024;
    static constexpr double UnknownUsersPerSecond = 16;
    // Users in all: with as many stored, a new id takes a row emptied of a user that holds
    // nothing (see userRowForNewId), so a flood that lasts for days stays within it.
    static constexpr int MaxUsers = 10000;
    // Rows emptied at once when none is spare, and the least time between two such passes:
    // a pass may look at every user, and a flood must not make the main thread do it all day.
    static constexpr int SpareRowsAtOnce = 100;
    static constexpr qint64 EmptyingIntervalMs = 5000;
    static constexpr qint64 IdleRowSeconds = 86400;
    // The burst of this roster, UnknownUserBurst unless set. Only a benchmark of an office
    // larger than the burst raises it, so that it measures the intake rather than the limit.
    double unknownUserBurst() const { return unknownUsers_.burst(); }
    void setUnknownUserBurst(double burst);
    // The total of this roster, MaxUsers unless set (tests).
    int maxUsers() const { return maxUsers_; }
    void setMaxUsers(int most);

    // The user with this id; with an address, an unknown user is created with it (and the
    // address of a known one is updated silently). Without an address, known users only.
    // `limited` is set when an unknown user was not made for want of a place.
    User *getUserById(const QString &userId, const QString &ip, bool *limited = nullptr);
    // Takes a place for a user made for an unknown id; false when none is left now.
    bool admitUnknownUser();
    // A row for a user of an id never seen before, after admitUnknownUser: a new row while
    // fewer than maxUsers() are stored, else a spare one. Null when none is spare: then, on a
    // later turn of the main queue, the users unseen longest that hold nothing (unseen for
    // IdleRowSeconds, offline, in "General", without history or held copies, in no room, call
    // or window, no packet waiting for them or under way) are emptied into spare rows, up to
    // SpareRowsAtOnce. Never at once: whoever handles a packet may hold any user it looked up;
    // and a user seen within a day may still be held by a window or a selection. In a flood
    // that outlasts the idle users, new ids wait until its own users are a day old.
    User *userRowForNewId();
    int spareRowCount() const { return int(spareRows_.size()); }
    // Users of the store: without offline ones (first flag) and without the local user
    // (second flag); removed users are left out whenever either flag is set.
    QList<User *> allUsersWithoutOffline(bool withoutOffline, bool andMe);
    // Applies one decoded presence datagram (sender's address appended as last element);
    // null tells the caller to ignore the packet. Fewer than 9 fields before the address are
    // ignored.
    User *UpdateUserDataWithUDP(const QStringList &packet);
    void goOffline();
    // Another copy runs with this user id: networking stops, and stays stopped whatever would
    // restart it (a network change, a wake, a retry), until startEverything(): the user's
    // sign-in. A new start of the program begins with networking on. The address is the other
    // copy's, for the main window to name it.
    void stopEverything(const QString &otherCopyAddress = QString());
    void startEverything();
    // The sign-in button of the main window: networking on again.
    void signInButtonClicked();
    bool networkingStopped() const { return stopped_; }
    // The address of the copy that made networking stop (empty when not known).
    QString otherCopyAddress() const { return otherCopyAddress_; }
    // Whether the process's roster holds networking stopped; the servers ask before starting.
    static bool networkingHeldStopped();
    Group *AddNewGroup();

    // How the roster asks a user for its information ("TRI"), on the main queue's next turn;
    // tests record instead.
    static void setInfoRequestFunction(std::function<void(User *)> request);
    static void requestUserInfo(User *user);
    // How networking is switched off and on again; by default the TCP server's listener, which
    // ends and begins the UDP server's work (the UDP server alone when there is no TCP server).
    static void setNetworkingSwitch(std::function<void(bool on)> change);

    bool someUsersExceptMeEverSeen() const { return someUsersExceptMeEverSeen_; }
    void setSomeUsersExceptMeEverSeen(bool v) { someUsersExceptMeEverSeen_ = v; }

signals:
    // Networking was stopped because another copy uses the local user's id, or started again.
    void networkingChanged(bool on);

private:
    // getUserById, with what the announcement of an unknown id tells of it (see
    // User::insertHeard); the id and the address are the call's own. `made`: a new row was
    // made with those values.
    User *userById(const QString &userId, const QString &ip, bool *limited, User::HeardValues *heard,
                   bool *made = nullptr);
    // userRowForNewId: a new row made with `heard` (`filled` set), or a spare one to be set.
    User *rowForNewId(const User::HeardValues *heard, bool *filled);
    User *adoptFormerMe(Me *former);
    bool mayEmpty(const User *user, const QSet<const User *> &busy) const;
    void emptyIdleRows();

    bool someUsersExceptMeEverSeen_ = false;
    RateBudget unknownUsers_{UnknownUserBurst, UnknownUsersPerSecond};
    int maxUsers_ = MaxUsers;
    // Users stored, as last counted plus those made since (-1: not counted yet). Rows deleted
    // elsewhere make it high, never low, so it is counted again whenever it reaches the total.
    int usersCounted_ = -1;
    QPointer<ManagedObjectContext> countedIn_;
    QList<QPointer<User>> spareRows_; // emptied, unseen longest first
    bool emptying_ = false;
    QDateTime emptiedAt_;
    bool stopped_ = false;
    QString otherCopyAddress_;
    QPointer<Me> me_;
    QPointer<ManagedObjectContext> context_;
};

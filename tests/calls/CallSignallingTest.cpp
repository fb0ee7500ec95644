// Call signalling: which call a packet reaches, the calls and rooms a packet opens, the ring,
// the page's first offer, refusals and peers leaving, and what is dropped (yet answered).
#include "CallTestSupport.h"
#include "core/model/Chat.h"
#include "core/model/SystemMessage.h"
#include "core/net/TCPserver.h"
#include "platform/defaults/Defaults.h"

#include <gtest/gtest.h>

namespace {

// The fixture adds nothing of its own. bob, carol, data, offer, viewOf, sentWord and the other
// helpers used here come from CallFixture or CallTestSupport.h.
class CallSignallingTest : public CallFixture {};

// Flattens packet fields to strings, so a whole reply can be compared as one QStringList.
QStringList texts(const PacketArray &a) {
    QStringList out;
    for (const PacketField &f : a) out.append(f.toString());
    return out;
}

// findCallWithUser tries the chat first, then the id, then the user. A call found by chat or by
// user takes the id it was asked with.
TEST_F(CallSignallingTest, APacketReachesTheCallOfItsChatThenItsIdThenItsUser) {
    Chat *room = Chat::createWithUsers({bob, carol}, QStringLiteral("42"));
    Call *chatCall = Call::create(nullptr, room, QStringLiteral("100"), false);
    Call *bobCall = Call::create(bob, nullptr, QStringLiteral("200"), false);
    Call *carolCall = Call::create(carol, nullptr, QStringLiteral("300"), false);

    // By chat, whatever the id; the call takes the id.
    EXPECT_EQ(Call::findCallWithUser(carol, room, QStringLiteral("555")), chatCall);
    // The call was created as "100". Being matched by its chat overwrites its id.
    EXPECT_EQ(chatCall->callId(), "555");
    // By id when no call has the chat.
    Chat *other = Chat::createWithUsers({bob}, QStringLiteral("43"));
    // The user passed is carol, but the id alone finds Bob's call because no call has this chat.
    EXPECT_EQ(Call::findCallWithUser(carol, other, QStringLiteral("200")), bobCall);
    EXPECT_EQ(bobCall->callId(), "200");
    // With a chat given, never by user.
    EXPECT_EQ(Call::findCallWithUser(bob, other, QStringLiteral("999")), nullptr);
    // By user, taking the id.
    EXPECT_EQ(Call::findCallWithUser(carol, nullptr, QStringLiteral("301")), carolCall);
    EXPECT_EQ(carolCall->callId(), "301");
    // With no id given, the lookup by user leaves the id it took before unchanged.
    EXPECT_EQ(Call::findCallWithUser(carol, nullptr), carolCall);
    EXPECT_EQ(carolCall->callId(), "301");
    EXPECT_EQ(Call::findCallWithUser(nullptr, nullptr, QStringLiteral("1")), nullptr);
    // No lookup creates a call: the three made above are still the only ones.
    EXPECT_EQ(Call::liveCalls().size(), 3);
    EXPECT_TRUE(Call::isWhereAnyOngoingCall());
}

TEST_F(CallSignallingTest, AnIncomingCallRingsKeepsTheFirstOfferAndQueuesUntilReady) {
    // The call field of a packet is the call id and the room id joined by CR LF. The reply here
    // shows "0" standing for no room.
    const PacketArray request = data(bob, offer(bob->userId()), QStringLiteral("77"));
    const PacketArray reply = Call::aCallReceivedSomeData(request);
    // The reply echoes the word with RECV appended, puts the local side's fields in place, gives
    // status "0" and returns the call field unchanged.
    EXPECT_EQ(texts(reply), (QStringList{"TRTCACTIONRECV", "*", "pc-alice", "A000000001", "*", "A000000002",
                                         "0", "77\r\n0"}));
    ASSERT_EQ(Call::liveCalls().size(), 1);
    Call *call = Call::liveCalls().first();
    FakeCallView *view = viewOf(call);
    EXPECT_EQ(call->callId(), "77");
    EXPECT_EQ(call->user(), bob);
    EXPECT_EQ(call->peers(), QList<User *>{bob});
    EXPECT_TRUE(call->initiallyIncomingCall());
    EXPECT_TRUE(view->ringing);
    EXPECT_TRUE(view->shown);
    EXPECT_EQ(view->title, "Bob - Call");
    EXPECT_EQ(call->initialIncomingOfferStorage(), offer(bob->userId()));
    // Nothing reached the page before it is ready; the page's base is the fixed origin.
    EXPECT_TRUE(view->scripts.isEmpty());
    EXPECT_EQ(view->baseUrl, QUrl("https://call.murnavell.localhost/"));
    // The three queued scripts are the uid, the name and the offer, which "ready" delivers below
    // in that order.
    EXPECT_EQ(call->messagesQueue().size(), 3);

    // "almostReady" gets only the context-menu blocker and the caller's name. The queued scripts
    // wait for "ready".
    view->pagePosts("almostReady");
    ASSERT_EQ(view->scripts.size(), 2);
    EXPECT_EQ(view->scripts[0], "document.body.oncontextmenu = e => e.preventDefault();");
    EXPECT_EQ(view->delivered("callers_name"), QStringList{*CallPage::jsObject(offer(bob->userId()))});
    view->scripts.clear();

    // "ready" flushes the whole queue: the first script carries uid and the last carries rtc_msg.
    view->pagePosts("ready");
    EXPECT_EQ(view->scripts.size(), 3);
    EXPECT_EQ(view->delivered("uid"), QStringList{"\"A000000001\""});
    EXPECT_EQ(view->delivered("name"), QStringList{"\"Alice\""});
    EXPECT_EQ(view->delivered("rtc_msg"), QStringList{*CallPage::jsObject(offer(bob->userId()))});
    EXPECT_TRUE(view->scripts[0].contains("\"uid\"") && view->scripts[2].contains("\"rtc_msg\""));
    EXPECT_TRUE(call->messagesQueue().isEmpty());
    // The ring goes on until the user answers: the page's first text to the caller.
    EXPECT_TRUE(view->ringing);
    // The page's first text to the caller stops the ring and goes out as exactly one TRTCACTION
    // packet.
    view->pagePosts(bob->userId(), QStringLiteral(R"({"type":"answer"})"));
    EXPECT_FALSE(view->ringing);
    ASSERT_EQ(sentWord("TRTCACTION").size(), 1u);

    // After "ready" the page gets everything at once.
    Call::aCallReceivedSomeData(
        data(bob, offer(bob->userId(), QStringLiteral("abcdef0124")), QStringLiteral("77")));
    // An offer with another session is delivered at once, without queueing, so rtc_msg has now
    // been seen twice.
    EXPECT_EQ(view->delivered("rtc_msg").size(), 2);
}

// Any host can ring: only a few calls ring unanswered at once, and a page not ready yet keeps
// only as many texts as a call needs. Each packet is still answered.
TEST_F(CallSignallingTest, RingingCallsAndTextsWaitingForThePageAreBounded) {
    QList<User *> callers;
    // The loop runs MaxUnansweredIncomingCalls + 1 times, so the last caller is one past the cap.
    // Its packet is still answered.
    for (int i = 0; i <= Call::MaxUnansweredIncomingCalls; ++i) {
        User *caller = peer(QStringLiteral("A00000010%1").arg(i), QStringLiteral("Caller %1").arg(i));
        const PacketArray reply = Call::aCallReceivedSomeData(data(caller, offer(caller->userId()), QString::number(500 + i)));
        EXPECT_FALSE(reply.isEmpty()) << i;
        callers.append(caller);
    }
    EXPECT_EQ(Call::liveCalls().size(), Call::MaxUnansweredIncomingCalls);
    // The last caller's id is 500 + MaxUnansweredIncomingCalls. The literal "504" matches it only
    // while that cap is 4.
    EXPECT_EQ(Call::findCallWithUser(callers.last(), nullptr, QStringLiteral("504")), nullptr);
    // Once one is answered, another may ring.
    Call *first = Call::liveCalls().first();
    viewOf(first)->pagePosts("almostReady");
    viewOf(first)->pagePosts("ready");
    viewOf(first)->pagePosts(first->user()->userId(), QStringLiteral(R"({"type":"answer"})"));
    // An answered call no longer counts as ringing. That frees one slot, so the refused caller's
    // call now opens.
    ASSERT_TRUE(first->isAnswered());
    Call::aCallReceivedSomeData(data(callers.last(), offer(callers.last()->userId()), QStringLiteral("504")));
    EXPECT_EQ(Call::liveCalls().size(), Call::MaxUnansweredIncomingCalls + 1);

    // at(1) is the second incoming call. Its page never reported ready, so texts for it are
    // queued.
    Call *waiting = Call::liveCalls().at(1);
    ASSERT_FALSE(waiting->isReady());
    const QString text = offer(waiting->user()->userId());
    // MaxQueuedScripts + 10 copies of one offer are sent. The queue stops growing at the cap
    // instead of holding all of them.
    for (int i = 0; i < Call::MaxQueuedScripts + 10; ++i)
        Call::aCallReceivedSomeData(data(waiting->user(), text, waiting->callId()));
    EXPECT_EQ(waiting->messagesQueue().size(), Call::MaxQueuedScripts);
    viewOf(waiting)->pagePosts("almostReady");
    viewOf(waiting)->pagePosts("ready");
    EXPECT_TRUE(waiting->messagesQueue().isEmpty());
    // A big text counts by its size.
    Call *third = Call::liveCalls().at(2);
    // Each text pads about 900 × 1024 characters. Twenty of them go far past MaxQueuedCharacters,
    // so the limit by size decides, not the count.
    const QString big = QStringLiteral(R"({"type":"state","from":"%1","pad":"%2"})")
                            .arg(third->user()->userId(), QString(900 * 1024, QLatin1Char('x')));
    for (int i = 0; i < 20; ++i) Call::aCallReceivedSomeData(data(third->user(), big, third->callId()));
    qsizetype queued = 0;
    for (const QString &script : third->messagesQueue()) queued += script.size();
    EXPECT_LE(queued, Call::MaxQueuedCharacters);
    // This lower bound shows whole texts are kept up to near the cap. It can only hold while one
    // such text is at most half of MaxQueuedCharacters.
    EXPECT_GT(queued, Call::MaxQueuedCharacters / 2);
}

TEST_F(CallSignallingTest, TheSoundSettingsDecideTheRing) {
    const struct {
        bool enabled, onCall, rings;
    } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
    int id = 10;
    for (const auto &c : cases) {
        Defaults::standard().setValue("sounds.enabled", c.enabled);
        Defaults::standard().setValue("sounds.onCall", c.onCall);
        // ++id gives ids 11, 12 and 13, so no packet matches a call from an earlier case.
        Call::aCallReceivedSomeData(data(bob, offer(bob->userId()), QString::number(++id)));
        ASSERT_EQ(Call::liveCalls().size(), 1);
        Call *call = Call::liveCalls().first();
        EXPECT_EQ(viewOf(call)->ringing, c.rings);
        // Closing the call leaves no live call, so the next case again finds exactly one.
        call->windowClose();
    }
}

TEST_F(CallSignallingTest, AnotherIdFromTheSamePeerReachesTheCallAndBecomesItsId) {
    // initCallForUser makes an outgoing call with an id of its own. The incoming offer below has a
    // different id.
    Call *call = Call::initCallForUser(bob, nullptr);
    ASSERT_NE(call, nullptr);
    // Bob's packet finds the call by user and renames it to "9876". No second call or view is
    // made.
    Call::aCallReceivedSomeData(data(bob, offer(bob->userId()), QStringLiteral("9876")));
    EXPECT_EQ(Call::liveCalls(), QList<Call *>{call});
    EXPECT_EQ(call->callId(), "9876");
    EXPECT_EQ(FakeCallView::made(), 1);
    // The call button of the conversation brings the same call forward.
    EXPECT_EQ(Call::initCallForUser(bob, nullptr), call);
    EXPECT_EQ(viewOf(call)->raised, 1);
    EXPECT_EQ(FakeCallView::made(), 1);
}

TEST_F(CallSignallingTest, AnUnknownRoomIsMadeWithTheSenderAndRingsAsAChatCall) {
    // Room "42" is unknown, so it is created with only the sender in it, and the call belongs to
    // the room with no single user.
    Call::aCallReceivedSomeData(data(bob, offer(bob->userId()), QStringLiteral("5"), QStringLiteral("42")));
    Chat *room = Chat::findByChatRoomId(QStringLiteral("42"));
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(room->currentUsers(), QList<User *>{bob});
    ASSERT_EQ(Call::liveCalls().size(), 1);
    Call *call = Call::liveCalls().first();
    EXPECT_EQ(call->chat(), room);
    EXPECT_EQ(call->user(), nullptr);
    EXPECT_EQ(call->peers(), QList<User *>{bob});

    // A one-to-one call with Carol learns the room Carol announces, and stays one-to-one.
    Call *carolCall = Call::create(carol, nullptr, QStringLiteral("6"), false);
    // The packet names room "43". The one-to-one call found by id records that room but keeps
    // carol as its user and opens no second call.
    Call::aCallReceivedSomeData(
        data(carol, offer(carol->userId()), QStringLiteral("6"), QStringLiteral("43")));
    EXPECT_EQ(carolCall->roomId(), "43");
    EXPECT_EQ(carolCall->user(), carol);
    EXPECT_EQ(Call::liveCalls().size(), 2);
}

TEST_F(CallSignallingTest, WhatCannotBeReadOpensNothingAndIsStillAnswered) {
    User *stranger = nullptr;
    const struct {
        const char *what;
        PacketArray packet;
    } cases[] = {
        {"unknown sender",
         {"TRTCACTION", "*", "pc", "A999999999", "*", "A000000001",
          CallPacket::encodePayload(offer("A999999999")), "1\r\n0"}},
        {"the local user as sender",
         {"TRTCACTION", "*", "pc", "A000000001", "*", "A000000001", CallPacket::encodePayload(offer("x")),
          "1\r\n0"}},
        {"no CR LF",
         {"TRTCACTION", "*", "pc", "A000000002", "*", "A000000001",
          CallPacket::encodePayload(offer("A000000002")), "1"}},
        {"odd length", {"TRTCACTION", "*", "pc", "A000000002", "*", "A000000001", "QUJD", "1\r\n42"}},
        {"not Base64",
         {"TRTCACTION", "*", "pc", "A000000002", "*", "A000000001", "});alert(1);({", "1\r\n42"}},
        {"not an object",
         {"TRTCACTION", "*", "pc", "A000000002", "*", "A000000001",
          CallPacket::encodePayload("});alert(1);({"), "1\r\n42"}},
        {"short", {"TRTCACTION", "*", "pc", "A000000002"}},
        // The page takes "from" for the caller: only the sender may be named there.
        {"another user as from",
         {"TRTCACTION", "*", "pc", "A000000002", "*", "A000000001",
          CallPacket::encodePayload(offer("A000000003")), "1\r\n42"}},
        {"no from",
         {"TRTCACTION", "*", "pc", "A000000002", "*", "A000000001",
          CallPacket::encodePayload(R"({"v":1,"type":"offer","session":"abcdef0123","sdp":"v=0\r\n"})"),
          "1\r\n42"}},
        {"from not a text",
         {"TRTCACTION", "*", "pc", "A000000002", "*", "A000000001",
          CallPacket::encodePayload(
              R"({"v":1,"type":"offer","from":2,"session":"abcdef0123","sdp":"v=0\r\n"})"),
          "1\r\n42"}},
    };
    (void)stranger;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Every malformed case gets a reply with status "0" in field 6 and the packet's call field
        // echoed in field 7. No call, room or view is made.
        const PacketArray reply = Call::aCallReceivedSomeData(c.packet);
        EXPECT_EQ(reply.value(0).toString(), "TRTCACTIONRECV");
        EXPECT_EQ(reply.value(6).toString(), "0");
        EXPECT_EQ(reply.value(7).toString(), c.packet.value(7).toString());
        EXPECT_TRUE(Call::liveCalls().isEmpty());
        // Several cases carry room "42". This check shows none of them created that room.
        EXPECT_EQ(Chat::findByChatRoomId(QStringLiteral("42")), nullptr);
    }
    // Checked after all cases: no view was made for any of them.
    EXPECT_EQ(FakeCallView::made(), 0);
}

// A text naming another user as its sender reaches no page, not even of a call its sender is in:
// one peer could otherwise ring a page with any number of callers.
TEST_F(CallSignallingTest, ATextNamingAnotherSenderReachesNoPage) {
    Call *call = Call::initCallForUser(bob, nullptr);
    FakeCallView *view = viewOf(call);
    view->pagePosts("ready");
    // The three "from" values are an unknown id, Carol and the local user. Each packet is
    // answered, and none reaches the page.
    for (const QString &from : {QStringLiteral("A000000900"), carol->userId(), QStringLiteral("A000000001")})
        EXPECT_FALSE(Call::aCallReceivedSomeData(data(bob, offer(from), call->callId())).isEmpty());
    // Carol sends an offer naming Bob as "from". The sender and "from" differ, so it is dropped as
    // well.
    Call::aCallReceivedSomeData(data(carol, offer(bob->userId()), call->callId()));
    EXPECT_TRUE(view->delivered("rtc_msg").isEmpty());
    // The dropped texts opened no call for their senders.
    EXPECT_EQ(Call::liveCalls(), QList<Call *>{call});
    // Only a text whose "from" is its own sender arrives, and it arrives exactly once.
    Call::aCallReceivedSomeData(data(bob, offer(bob->userId()), call->callId()));
    EXPECT_EQ(view->delivered("rtc_msg"), QStringList{*CallPage::jsObject(offer(bob->userId()))});
}

TEST_F(CallSignallingTest, ARefusalWritesTheErrorLineAndTakesThePeerOut) {
    Call *call = Call::initCallForUser(bob, nullptr);
    FakeCallView *view = viewOf(call);
    view->pagePosts("ready");
    // Calling Carol makes the peers Bob and Carol, so a refusal can be seen to remove just one of
    // them.
    call->callUser(carol);
    const QString callField = call->callId() + "\r\n0";

    // "0" needs nothing; an unknown call or a user who is no peer changes nothing.
    Call::aCallReceivedPacketReply(
        {"TRTCACTIONRECV", "*", "pc", bob->userId(), "*", "A000000001", "0", callField});
    Call::aCallReceivedPacketReply(
        {"TRTCACTIONRECV", "*", "pc", bob->userId(), "*", "A000000001", "1", "123\r\n0"});
    Call::aCallReceivedPacketReply(
        {"TRTCACTIONRECV", "*", "pc", "A999999999", "*", "A000000001", "1", callField});
    EXPECT_EQ(call->peers().size(), 2);
    EXPECT_TRUE(view->delivered("left").isEmpty());

    // "1" from Bob, with TCPserver's dispatch in between.
    TCPserver server(0, 0, false);
    // registerHandlers routes the call words of the server to Call. A RECV reply is answered with
    // an empty packet.
    Call::registerHandlers(server);
    EXPECT_TRUE(server
                    .dispatch({"TRTCACTIONRECV", "*", "pc", bob->userId(), "*", "A000000001", "1", callField},
                              "127.0.0.1")
                    .isEmpty());
    // Bob's refusal removes only Bob. Carol stays in the call.
    EXPECT_EQ(call->peers(), QList<User *>{carol});
    EXPECT_EQ(view->delivered("left"), QStringList{"\"A000000002\""});
    const QString line =
        "Bob is unable to accept your call due to restrictions imposed by the system administrator.";
    // The page's message joins the peer id, name and line with backspace separators.
    EXPECT_EQ(view->delivered("message"), QStringList{CallPage::jsString("A000000002\bBob\b" + line)});
    // The same line is logged in Bob's conversation as a system message marked as an error.
    const QList<LogEntry *> log = bob->lastLogEnties(1);
    ASSERT_EQ(log.size(), 1);
    auto *system = dynamic_cast<SystemMessage *>(log.first());
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(system->text(), line);
    EXPECT_TRUE(system->error());
}

TEST_F(CallSignallingTest, ThePeerClosingAnUnansweredIncomingCallClosesItsWindow) {
    Call::aCallReceivedSomeData(data(bob, offer(bob->userId()), QStringLiteral("31")));
    Call *call = Call::liveCalls().first();
    FakeCallView *view = viewOf(call);
    view->pagePosts("ready");
    // Someone who is no peer, and an unknown call, change nothing; each is answered.
    EXPECT_EQ(texts(Call::aCallPeerClosedCall(closed(carol, "31"))),
              (QStringList{"TRTCACTIONCALLCLOSEDRECV", "*", "pc-alice", "A000000001", "*", "A000000003", "*",
                           "*"}));
    EXPECT_FALSE(Call::aCallPeerClosedCall(closed(bob, "32")).isEmpty());
    EXPECT_FALSE(call->isClosed());

    // Bob is the only peer of this unanswered incoming call. His close shuts the window, stops the
    // ring and removes the call.
    Call::aCallPeerClosedCall(closed(bob, "31"));
    EXPECT_TRUE(view->closed);
    EXPECT_FALSE(view->ringing);
    EXPECT_TRUE(Call::liveCalls().isEmpty());
    EXPECT_TRUE(sentWord("TRTCACTIONCALLCLOSED").empty()); // nobody left to tell
}

TEST_F(CallSignallingTest, AnAnsweredCallStaysOpenWhenTheLastPeerLeaves) {
    Call *call = Call::initCallForUser(bob, nullptr);
    FakeCallView *view = viewOf(call);
    view->pagePosts("ready");
    // The call is outgoing and its page is ready, so losing the last peer keeps the window open.
    // The title drops the name and the page is told who left.
    Call::aCallPeerClosedCall(closed(bob, call->callId()));
    EXPECT_FALSE(view->closed);
    EXPECT_TRUE(call->peers().isEmpty());
    EXPECT_EQ(view->title, "Call");
    EXPECT_EQ(view->delivered("left"), QStringList{"\"A000000002\""});
}

TEST_F(CallSignallingTest, TheLastPeerLeavingBeforeThePageIsReadyClosesTheCall) {
    Call *call = Call::initCallForUser(bob, nullptr);
    // The page never reported ready, so losing the last peer closes the call outright.
    Call::aCallPeerClosedCall(closed(bob, call->callId()));
    EXPECT_TRUE(viewOf(call)->closed);
    EXPECT_TRUE(Call::liveCalls().isEmpty());
}

TEST_F(CallSignallingTest, PageTextsTravelToTheirPeerWithTheCallAndRoom) {
    Call *call = Call::initCallForUser(bob, nullptr);
    FakeCallView *view = viewOf(call);
    view->pagePosts("ready");
    EXPECT_EQ(view->delivered("add"), QStringList{"\"A000000002\\u0008Bob\""});
    // The non-ASCII name checks that the payload survives encoding and decoding unchanged.
    const QString text = QStringLiteral(R"({"v":1,"type":"offer","name":"Ann ✓ 😀"})");
    view->pagePosts(bob->userId(), text);
    // A text addressed to an unknown id is not sent.
    view->pagePosts(QStringLiteral("A999999999"), text); // nobody this copy knows
    // A text addressed to the local user is not sent either, so exactly one packet goes out.
    view->pagePosts(QStringLiteral("A000000001"), text); // the local user
    const auto out = sentWord("TRTCACTION");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].to, bob);
    // Field 5 names the recipient, field 6 holds the encoded text and field 7 the call field.
    EXPECT_EQ(out[0].field(5), bob->userId());
    EXPECT_EQ(CallPacket::decodePayload(out[0].field(6)), text);
    EXPECT_EQ(out[0].field(7), call->callId() + "\r\n0");

    Chat *room = Chat::createWithUsers({bob, carol}, QStringLiteral("4242"));
    // A call for a room takes every current user of the room as a peer. Its call field carries the
    // room id, 4242, instead of 0.
    Call *chatCall = Call::initCallForUser(nullptr, room);
    EXPECT_EQ(chatCall->peers(), (QList<User *>{bob, carol}));
    viewOf(chatCall)->pagePosts(carol->userId(), text);
    EXPECT_EQ(sentWord("TRTCACTION").back().field(7), chatCall->callId() + "\r\n4242");
}

TEST_F(CallSignallingTest, ThePacketsTakeTheRoadThroughTheServersDispatch) {
    TCPserver server(0, 0, false);
    Call::registerHandlers(server);
    // Through dispatch, an offer opens the call and is answered like a direct call.
    const PacketArray reply = server.dispatch(data(bob, offer(bob->userId()), "61"), "127.0.0.1");
    EXPECT_EQ(reply.value(0).toString(), "TRTCACTIONRECV");
    ASSERT_EQ(Call::liveCalls().size(), 1);
    viewOf(Call::liveCalls().first())->pagePosts("ready");
    // Bob, the only peer of this unanswered incoming call, closes it through dispatch. The reply
    // is CALLCLOSEDRECV and the call is gone.
    EXPECT_EQ(server.dispatch(closed(bob, "61"), "127.0.0.1").value(0).toString(),
              "TRTCACTIONCALLCLOSEDRECV");
    EXPECT_TRUE(Call::liveCalls().isEmpty());
}

} // namespace

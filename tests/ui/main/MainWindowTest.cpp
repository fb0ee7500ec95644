// The main window over a store of its own, driven as a user drives it: the tree's menus, the
// modifier clicks, drops, the hover card, renaming, the groups kept open, the commands on a
// selected row and their rules, the stop for another copy with our id, and screenshots of the
// window in every status, light and dark.
#include "ui/main/MainInterface.h"
#include "core/model/Chat.h"
#include "core/model/Message.h"
#include "core/model/MessageForForwarding.h"
#include "core/net/UserList.h"
#include "main/TreeFixture.h"
#include "support/EventLoopWait.h"
#include "support/Screenshots.h"
#include "ui/conversation/MassMessage.h"
#include "ui/history/HistoryViewer.h"
#include "ui/main/GroupAndUserNameFormatter.h"
#include "ui/main/NSOutlineViewSubClass.h"
#include "ui/main/UserCard.h"
#include "ui/main/UserInformationCard.h"
#include "ui/userinfo/UserInformationWindow.h"
#include "ui/system/MessageBoxSheet.h"

#include <QAbstractItemModelTester>
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QStyleFactory>
#include <QTest>
#include <QUrl>

namespace {

// A card that records what the tree asks of it.
class RecordingCard : public UserCard {
public:
    // Counts every card the maker builds, so the hover test can tell a reused card from a new one;
    // SetUp zeroes both counters after building the store.
    explicit RecordingCard(User *user) : m_user(user) { ++made; }
    ~RecordingCard() override = default;
    User *user() const override { return m_user; }
    // Returns no window, so nothing is drawn; the tree's request is kept only as the origin passed
    // to showAsToolTip.
    QWidget *window() const override { return nullptr; }
    // Keeps where the tree placed the card; the hover test expects the hovered point moved two
    // pixels left and two down, mapped to global coordinates.
    void showAsToolTip(const QPoint &origin) override { shownAt = origin; }
    // Counts the close, has UserCard forget this card while it is still alive, then deletes it, so
    // each close is counted once and the card never outlives it.
    void closeToolTip() override {
        ++closed;
        UserCard::forget(this);
        delete this;
    }
    // A request to close closes at once, with no delay, so the counters are already current when
    // the next assertion reads them.
    void shouldCloseToolTip() override { closeToolTip(); }
    // Shared by every RecordingCard in the process, which is why SetUp must reset them for each
    // test.
    static inline int made = 0, closed = 0;
    static inline QPoint shownAt;

private:
    User *m_user;
};

// SetUp builds Sales with Ann and Bob, Support with Cid and Dan, and the store's own General group
// with the local user and Eve. Dan is the user the drop, command and mass-message tests treat as
// offline. Each test calls open() after any extra setup of its own, then drives the window through
// helpers that turn a row into a point or a selection.
class MainWindowTest : public TreeFixture {
protected:
    void SetUp() override {
        TreeFixture::SetUp();
        // Drops expanded-group state and every sheet's suppression flag a previous run may have
        // left in the shared defaults; a suppressed sheet would make confirm() fail.
        Defaults::standard().removeObject(NSOutlineViewSubClass::expandedItemsKey("UserTree"));
        for (int kind = 0; kind < MessageBoxSheet::KindCount; ++kind)
            Defaults::standard().removeObject(MessageBoxSheet::suppressionKey(kind));
        // The roster is tied to the store and made the shared list before any user exists;
        // TearDown unregisters it only after the window is gone.
        roster.setContext(ctx);
        UserList::setShared(&roster);
        sales = group("Sales");
        support = group("Support");
        // General is the store's built-in group rather than one made by group(), so the removal
        // test can delete it and expect a replacement.
        general = Group::general(ctx);
        local = me("Me Myself", general);
        roster.setMe(local);
        ann = user("Ann", sales);
        bob = user("Bob", sales, "1");
        bob->setStatusString("In a meeting until 3");
        cid = user("Cid", support, "2");
        cid->setStatusString("Lunch");
        dan = user("Dan", support, "10");
        eve = user("Eve", general);
        // Saved once here, so every test starts with no pending changes; the checks of
        // ctx->hasChanges() after a command rely on that.
        save();
        RecordingCard::made = RecordingCard::closed = 0;
    }
    void TearDown() override {
        // Cards and the maker go first so no RecordingCard outlives the test. The dragged items,
        // file sender and networking switch are process-wide hooks that would otherwise leak into
        // the next test.
        UserCard::closeCurrent();
        UserCard::setMaker({});
        OutlineViewDataSource::clearDraggedItems();
        OutlineViewDataSource::setFileSender({});
        UserList::setNetworkingSwitch({});
        // The model tester is dropped before the window whose data source it watches.
        tester.reset();
        ui.reset();
        UserList::setShared(nullptr);
        Defaults::standard().removeObject(NSOutlineViewSubClass::expandedItemsKey("UserTree"));
        TreeFixture::TearDown();
    }
    void open() {
        ui = std::make_unique<MainInterface>(delegate.get());
        // Warning mode reports model faults without aborting; the tests read them afterwards
        // through complaints.
        tester = std::make_unique<QAbstractItemModelTester>(
            ui->dataSource(), QAbstractItemModelTester::FailureReportingMode::Warning);
        ui->statusMatrixSelectionChanged();
        ui->showMainWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(ui->window()));
        // Every group is opened so each user row has a visual rect for center() and clicks.
        tree()->expandAll();
    }
    void save() {
        StoreError error;
        // On failure, the store's own message is printed with the assertion.
        ASSERT_TRUE(ctx->save(&error)) << qPrintable(error.message);
    }
    NSOutlineViewSubClass *tree() { return ui->outlineView(); }
    QModelIndex at(TreeItem *item) { return ui->dataSource()->indexForItem(item); }
    QPoint center(TreeItem *item) { return tree()->visualRect(at(item)).center(); }
    // Twenty pixels in and three above the viewport's bottom edge; the tests treat this as empty
    // space below the last row.
    QPoint belowRows() { return QPoint(20, tree()->viewport()->height() - 3); }
    QStringList selectedNames() {
        QStringList names;
        // Names come in the order selectedItems gives; the modifier test expects tree order, so
        // "Sales" precedes "Ann" even when selected later.
        for (TreeItem *item : ui->dataSource()->selectedItems()) names << item->name();
        return names;
    }
    void click(TreeItem *item, Qt::KeyboardModifiers modifiers = {}) {
        // A null item clicks below the rows instead of on one.
        QTest::mouseClick(tree()->viewport(), Qt::LeftButton, modifiers, item ? center(item) : belowRows());
    }
    // An editor of a row is open.
    bool editing() {
        // Only a visible line edit counts as an open editor, so a hidden leftover editor does not.
        for (QLineEdit *field : tree()->viewport()->findChildren<QLineEdit *>())
            if (field->isVisible()) return true;
        return false;
    }
    // Looks the command up by object name among the main window's children; the tests use these
    // names.
    QAction *command(const char *name) { return ui->window()->findChild<QAction *>(QString::fromLatin1(name)); }
    // Answers the newest confirmation sheet with its first button.
    void confirm() {
        ASSERT_FALSE(MessageBoxSheet::openSheets().isEmpty());
        // Ends the newest sheet as if its first button were pressed, which runs the command it
        // guards.
        MessageBoxSheet::openSheets().last()->alertDidEnd(MessageBoxSheet::FirstButtonReturn);
    }

    UserList roster;
    Group *sales = nullptr, *support = nullptr, *general = nullptr;
    Me *local = nullptr;
    User *ann = nullptr, *bob = nullptr, *cid = nullptr, *dan = nullptr, *eve = nullptr;
    std::unique_ptr<MainInterface> ui;
    std::unique_ptr<QAbstractItemModelTester> tester;
    // Collects the model tester's warnings; tests end by asserting the list is empty.
    ModelComplaints complaints;
};

TEST_F(MainWindowTest, ContextMenusSelectTheirRowAndTheGroupListCarriesTheGroupItself) {
    // Created after the original Sales, so it comes second among equal names.
    Group *twin = group("Sales"); // two groups may share a name
    save();
    open();
    tree()->selectionModel()->select(at(ann), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    tree()->selectionModel()->select(at(cid), QItemSelectionModel::Select | QItemSelectionModel::Rows);

    // The empty area gives the global menu and clears the two rows selected above.
    EXPECT_EQ(tree()->menuForEvent(belowRows()), tree()->globalMenu());
    EXPECT_TRUE(selectedNames().isEmpty());
    // Opening a row's menu also makes that row the only selection.
    EXPECT_EQ(tree()->menuForEvent(center(support)), tree()->groupMenu());
    EXPECT_EQ(selectedNames(), QStringList{"Support"});
    EXPECT_EQ(tree()->menuForEvent(center(cid)), tree()->userMenu());
    EXPECT_EQ(selectedNames(), QStringList{"Cid"});
    EXPECT_EQ(tree()->rightClickedUser(), cid);

    // Every group but Cid's own, by name; both groups called "Sales".
    QStringList titles;
    for (QAction *item : tree()->groupsList()->actions()) titles << item->text();
    EXPECT_EQ(titles, (QStringList{"General", "Sales", "Sales"}));
    // The second "Sales" is the twin (groups of one name keep their order of creation).
    tree()->groupsList()->actions().at(2)->trigger();
    EXPECT_EQ(cid->group(), twin);
    EXPECT_FALSE(ctx->hasChanges()); // the move is saved
    // Cid now sits in the twin, so the list is rebuilt without it: General, Sales, Support, and
    // index 1 is the original Sales.
    tree()->menuForEvent(center(cid));
    tree()->groupsList()->actions().at(1)->trigger();
    EXPECT_EQ(cid->group(), sales);
    EXPECT_TRUE(complaints.list().isEmpty()) << qPrintable(complaints.list().join('\n'));
}

// Each step clicks one row with its modifiers and checks the whole selection after it. Shift acts
// like Control here: the Sales step adds only Sales, and the later one removes only Sales, never a
// range. Meta on Cid, the last selected row, empties the selection, and a plain click on Bob
// replaces it.
TEST_F(MainWindowTest, ModifierClicksAddOrTakeAwayOneRow) {
    open();
    const struct {
        TreeItem *row;
        Qt::KeyboardModifiers modifiers;
        QStringList selected;
    } steps[] = {
        {ann, {}, {"Ann"}},
        {cid, Qt::ControlModifier, {"Ann", "Cid"}},
        {sales, Qt::ShiftModifier, {"Sales", "Ann", "Cid"}},
        {ann, Qt::ControlModifier, {"Sales", "Cid"}},
        {nullptr, Qt::ControlModifier, {"Sales", "Cid"}}, // below the rows: nothing changes
        {sales, Qt::ShiftModifier, {"Cid"}},
        {cid, Qt::MetaModifier, {}},
        {bob, {}, {"Bob"}},
    };
    for (const auto &step : steps) {
        click(step.row, step.modifiers);
        // The failure message names the clicked row, or "below" for empty space.
        EXPECT_EQ(selectedNames(), step.selected) << qPrintable(step.row ? step.row->name() : "below");
    }
}

TEST_F(MainWindowTest, RightClicksNeverRenameLeftClicksOnASelectedGroupDo) {
    open();
    click(support);
    // A right click on the already selected group must not count as the second, renaming click.
    QTest::mouseClick(tree()->viewport(), Qt::RightButton, {}, center(support));
    // Waits past the double-click interval, so any rename on a delay would already have started.
    QTest::qWait(QApplication::doubleClickInterval() + 50);
    EXPECT_FALSE(editing());
    // A user's name is never edited here.
    click(ann);
    QTest::qWait(QApplication::doubleClickInterval() + 50);
    // A second, slow click on an already selected user still opens no editor.
    click(ann);
    QTest::qWait(QApplication::doubleClickInterval() + 50);
    EXPECT_FALSE(editing());
    // The first click selects Support; the wait makes the second one a slow click rather than a
    // double click.
    click(support);
    QTest::qWait(QApplication::doubleClickInterval() + 50);
    click(support); // renaming starts once no double click can follow
    EXPECT_TRUE(waitUntil([&] { return editing(); }));
}

TEST_F(MainWindowTest, RenamingAGroupInPlaceReSortsAndAnEmptyNameKeepsTheOldOne) {
    open();
    // Selects Support alone before the command, as a click would.
    tree()->selectionModel()->select(at(support), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    command("actionRenameGroup")->trigger();
    auto *field = tree()->viewport()->findChild<QLineEdit *>();
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->selectedText(), "Support"); // all of it, ready to be typed over
    // The colon and slash are characters the user-name formatter drops; a group's editor keeps
    // them.
    QTest::keyClicks(field, "Accounts: A/B");
    QTest::keyClick(field, Qt::Key_Return);
    // "Accounts" sorts before "General" and "Sales", so the renamed group moves to row 0; the
    // trailing colon follows the group row's text in this model, as "Design: " does below.
    ASSERT_TRUE(waitUntil([&] { return rows(*ui->dataSource()).value(0).startsWith("Accounts: A/B:"); }));
    EXPECT_EQ(support->name(), "Accounts: A/B"); // group names keep every character
    EXPECT_EQ(selectedNames(), QStringList{"Accounts: A/B"});
    // The group stays open through the re-sort.
    EXPECT_TRUE(tree()->isExpanded(at(support)));

    command("actionRenameGroup")->trigger();
    field = tree()->viewport()->findChild<QLineEdit *>();
    ASSERT_NE(field, nullptr);
    // The editor opens with the whole name selected, so one Backspace empties it.
    QTest::keyClick(field, Qt::Key_Backspace);
    EXPECT_EQ(field->text(), "");
    QTest::keyClick(field, Qt::Key_Return);
    // Lets the commit run before the name is read.
    QApplication::processEvents();
    EXPECT_EQ(support->name(), "Accounts: A/B");
    EXPECT_TRUE(complaints.list().isEmpty()) << qPrintable(complaints.list().join('\n'));
}

// Every case types one character per key event and compares the field afterwards. In the second
// case each of the ten characters is cut while the spaces and letters around it stay, so "a:b"
// becomes "ab" and "why?" becomes "why".
TEST_F(MainWindowTest, UserNamesLoseTheTenForbiddenCharactersAsTheyAreTyped) {
    const struct {
        const char *typed;
        const char *shown;
    } cases[] = {
        {"Ann Smith", "Ann Smith"},
        {"50% <off> a:b \"q\" c/d e\\f g|h why? *star*", "50 off ab q cd ef gh why star"},
        {"%<>:\"/\\|?*", ""},
        {"Лена 王", "Лена 王"},
    };
    // True selects the user-name rules; the false formatter at the end keeps the pipe.
    GroupAndUserNameFormatter formatter(true);
    QLineEdit field;
    formatter.attach(&field);
    // Typed one key at a time, as a keyboard of any layout sends them.
    auto type = [&](const QString &text) {
        for (QChar c : text) {
            // Key code zero with only text, so the filter must work from the typed character, not
            // the key.
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
            QApplication::sendEvent(&field, &press);
        }
    };
    for (const auto &c : cases) {
        field.clear();
        type(QString::fromUtf8(c.typed));
        EXPECT_EQ(field.text(), QString::fromUtf8(c.shown)) << c.typed;
    }
    // A character typed in the middle is dropped with the cursor where it was.
    field.setText("AnnSmith");
    field.setCursorPosition(3);
    type("/ ");
    EXPECT_EQ(field.text(), "Ann Smith");
    EXPECT_EQ(field.cursorPosition(), 4);
    // An emptied name gives back the one before editing.
    formatter.textShouldBeginEditing("Ann");
    EXPECT_EQ(formatter.getObjectValue(""), "Ann");
    EXPECT_EQ(formatter.getObjectValue("Anna"), "Anna");
    // A null value stays null rather than becoming an empty string.
    EXPECT_EQ(formatter.stringForObjectValue(QString()), QString());
    EXPECT_EQ(formatter.stringForObjectValue("a|b"), "ab");
    GroupAndUserNameFormatter groups(false);
    EXPECT_EQ(groups.stringForObjectValue("a|b"), "a|b");
}

TEST_F(MainWindowTest, DropsOnTheViewFollowTheRules) {
    QList<std::pair<QStringList, User *>> sent;
    // Records each send instead of sending; returning true reports success.
    OutlineViewDataSource::setFileSender([&](const QStringList &paths, User *to) {
        sent.append({paths, to});
        return true;
    });
    open();
    // Mirrors a real drag: enter, then move, and the drop is sent only if the move was accepted;
    // the result is whether the drop itself was accepted.
    auto drop = [&](QMimeData *data, const QPoint &at) {
        QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton, {});
        QApplication::sendEvent(tree()->viewport(), &enter);
        QDragMoveEvent move(at, Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton, {});
        QApplication::sendEvent(tree()->viewport(), &move);
        if (!move.isAccepted()) return false;
        QDropEvent dropped(QPointF(at), Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton, {});
        QApplication::sendEvent(tree()->viewport(), &dropped);
        return dropped.isAccepted();
    };
    // A fresh payload per drop, owned by the caller's unique_ptr for that one drop.
    auto files = [] {
        auto *data = new QMimeData;
        data->setUrls({QUrl::fromLocalFile("/tmp/report.pdf")});
        return std::unique_ptr<QMimeData>(data);
    };
    auto users = [&](QList<TreeItem *> items) {
        // The data source reads the process-wide dragged list as well as the payload, so both are
        // set from the same items.
        OutlineViewDataSource::setDraggedItems(items);
        QModelIndexList indexes;
        for (TreeItem *item : items) indexes << at(item);
        return std::unique_ptr<QMimeData>(ui->dataSource()->mimeData(indexes));
    };

    EXPECT_TRUE(drop(files().get(), center(ann)));
    EXPECT_FALSE(drop(files().get(), center(dan))); // offline
    EXPECT_FALSE(drop(files().get(), center(sales)));
    // Only the drop on Ann sent anything; the refused ones called the file sender never.
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent.first().first, QStringList{"/tmp/report.pdf"});
    EXPECT_EQ(sent.first().second, ann);

    // Any group in the drag refuses it, even alongside a user.
    EXPECT_FALSE(drop(users({support}).get(), center(sales))); // groups never move
    EXPECT_FALSE(drop(users({ann, support}).get(), center(general)));
    // A user dropped on a user lands in that user's group, here Support.
    EXPECT_TRUE(drop(users({ann}).get(), center(cid))); // onto a user: into its group
    EXPECT_EQ(ann->group(), support);
    EXPECT_TRUE(drop(users({ann, bob}).get(), center(general)));
    EXPECT_EQ(ann->group(), general);
    EXPECT_EQ(bob->group(), general);
    // The moves were saved by the drops themselves.
    EXPECT_FALSE(ctx->hasChanges());
    OutlineViewDataSource::clearDraggedItems();
    EXPECT_TRUE(complaints.list().isEmpty()) << qPrintable(complaints.list().join('\n'));
}

TEST_F(MainWindowTest, TheCardShowsForAUserNeverForAGroupOrDuringADrag) {
    UserCard::setMaker([](User *user) { return new RecordingCard(user); });
    open();
    // Sends the ToolTip help event Qt sends when the pointer rests, at a viewport point.
    auto hover = [&](const QPoint &at) {
        QHelpEvent help(QEvent::ToolTip, at, tree()->viewport()->mapToGlobal(at));
        QApplication::sendEvent(tree()->viewport(), &help);
    };
    hover(center(ann));
    ASSERT_NE(UserCard::current(), nullptr);
    EXPECT_EQ(UserCard::current()->user(), ann);
    EXPECT_EQ(RecordingCard::shownAt, tree()->viewport()->mapToGlobal(center(ann) + QPoint(-2, 2)));
    // Three pixels right is still Ann's row, so the current card stays and no new one is made.
    hover(center(ann) + QPoint(3, 0)); // still on Ann: the same card
    EXPECT_EQ(RecordingCard::made, 1);
    // A group gets no card, and Ann's is not closed here: the one close counted below comes from
    // Bob replacing her.
    hover(center(sales));
    EXPECT_EQ(RecordingCard::made, 1);
    hover(center(bob)); // another user: a new card
    EXPECT_EQ(RecordingCard::made, 2);
    EXPECT_EQ(RecordingCard::closed, 1);
    EXPECT_EQ(UserCard::current()->user(), bob);

    // While items are being dragged, a hover closes the current card and makes none.
    OutlineViewDataSource::setDraggedItems({ann});
    hover(center(cid));
    EXPECT_EQ(UserCard::current(), nullptr);
    EXPECT_EQ(RecordingCard::made, 2);
    OutlineViewDataSource::clearDraggedItems();

    hover(center(cid));
    ASSERT_NE(UserCard::current(), nullptr);
    // Leaving the viewport closes the card.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(tree()->viewport(), &leave);
    EXPECT_EQ(UserCard::current(), nullptr);
}

TEST_F(MainWindowTest, TheUserInformationWindowsCardIsTheTreesCard) {
    UserInformationCard::install(); // without servers it asks nobody for details
    open();
    auto hover = [&](const QPoint &at) {
        QHelpEvent help(QEvent::ToolTip, at, tree()->viewport()->mapToGlobal(at));
        QApplication::sendEvent(tree()->viewport(), &help);
    };
    hover(center(cid));
    // The tree's card is a UserInformationWindow in its card form.
    UserInformationWindow *card = UserInformationWindow::currentCard();
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->user(), cid);
    EXPECT_TRUE(card->isCard());
    // Hovering a group leaves the same card open.
    hover(center(support));
    EXPECT_EQ(UserInformationWindow::currentCard(), card);
    UserCard::closeCurrent();
    EXPECT_EQ(UserInformationWindow::currentCard(), nullptr);
}

TEST_F(MainWindowTest, OpenGroupsStayOpenAcrossReloadsAndRestartsByName) {
    open();
    // After this only Support is open.
    tree()->collapseAll();
    tree()->expand(at(support));
    // A reload keeps what was open.
    ui->dataSource()->reloadData();
    EXPECT_TRUE(tree()->isExpanded(at(support)));
    EXPECT_FALSE(tree()->isExpanded(at(sales)));
    ui.reset();
    tester.reset();

    // Built again without open(): the open groups come back from the saved defaults at
    // construction.
    ui = std::make_unique<MainInterface>(delegate.get());
    EXPECT_TRUE(tree()->isExpanded(at(support)));
    EXPECT_FALSE(tree()->isExpanded(at(sales)));
    EXPECT_FALSE(tree()->isExpanded(at(general)));
}

// Each case deletes one user through the command and its sheet. Only Ann, who has no messages, is
// deleted outright; Hal with a line, Ida as a held message's sender, Jo as its recipient and Kim
// speaking only in a room are kept as removed. Either way the row leaves the tree and the change
// is saved.
TEST_F(MainWindowTest, RemovingUsersAndGroups) {
    User *historian = user("Hal", sales);
    auto *line = ctx->insert<Message>();
    line->setMessage("hello");
    line->addUserObject(historian);
    User *author = user("Ida", sales, "10");
    auto *held = ctx->insert<MessageForForwarding>();
    held->setSender(author);
    User *waiting = user("Jo", sales, "10");
    auto *heldFor = ctx->insert<MessageForForwarding>();
    heldFor->addRecipientsObject(waiting);
    // Lines only in a room name their author through the row too.
    User *speaker = user("Kim", sales, "10");
    auto *room = ctx->insert<Chat>();
    room->setRoomId(5);
    auto *roomLine = ctx->insert<Message>();
    roomLine->setMessage("in the room");
    roomLine->setChat(room);
    roomLine->addUserObject(speaker);
    save();
    open();

    const struct {
        User *who;
        bool deleted, removed;
    } cases[] = {
        {ann, true, false},     {historian, false, true}, {author, false, true},
        {waiting, false, true}, {speaker, false, true},
    };
    for (const auto &c : cases) {
        const QString name = c.who->name();
        // Tracks the object, since deleting it may destroy it; a null pointer then counts as
        // deleted.
        QPointer<User> who(c.who);
        click(c.who);
        EXPECT_TRUE(command("actionDeleteUser")->isEnabled());
        command("actionDeleteUser")->trigger();
        confirm();
        EXPECT_EQ(!who || who->isDeleted(), c.deleted) << qPrintable(name);
        if (!c.deleted) {
            EXPECT_EQ(who->removed(), c.removed) << qPrintable(name);
        }
        EXPECT_FALSE(ctx->hasChanges()) << qPrintable(name);
        ASSERT_TRUE(waitUntil([&] { return !rows(*ui->dataSource()).join(",").contains(name); }))
            << qPrintable(name);
    }
    // Never the local user: no command, no sheet, and a stale call does nothing.
    click(local);
    // The local user has no delete command, and calling removeUser directly changes nothing
    // either.
    EXPECT_FALSE(command("actionDeleteUser")->isEnabled());
    command("actionDeleteUser")->trigger();
    EXPECT_TRUE(MessageBoxSheet::openSheets().isEmpty());
    ui->removeUser(local);
    EXPECT_FALSE(local->isDeleted());
    EXPECT_FALSE(local->removed());
    // Without a selection nothing asks.
    tree()->clearSelection();
    command("actionDeleteUser")->trigger();
    command("actionRemoveGroup")->trigger();
    EXPECT_TRUE(MessageBoxSheet::openSheets().isEmpty());

    // A deleted group's users go to "General", and that is saved.
    click(support);
    command("actionRemoveGroup")->trigger();
    confirm();
    EXPECT_TRUE(support->isDeleted());
    // Cid and Dan were Support's users.
    EXPECT_EQ(cid->group(), general);
    EXPECT_EQ(dan->group(), general);
    EXPECT_FALSE(ctx->hasChanges());
    // Deleting "General" itself gives its users a new "General".
    click(general);
    command("actionRemoveGroup")->trigger();
    confirm();
    ASSERT_NE(cid->group(), nullptr);
    EXPECT_EQ(cid->group()->name(), "General");
    EXPECT_FALSE(cid->group()->isDeleted());
    EXPECT_EQ(local->group(), cid->group());
    EXPECT_TRUE(waitUntil([&] { return rows(*ui->dataSource()).join(",").contains("Cid"); }));
    EXPECT_TRUE(complaints.list().isEmpty()) << qPrintable(complaints.list().join('\n'));
}

// Ann, online, may be deleted and sent files; the local user only lacks delete; offline Dan only
// lacks file sending; a group enables the three group commands; nothing selected enables none.
TEST_F(MainWindowTest, CommandsFollowTheSelection) {
    open();
    const struct {
        TreeItem *row;
        QStringList enabled;
    } cases[] = {
        {ann, {"actionStartConversation", "actionSendFiles", "actionDeleteUser"}},
        {local, {"actionStartConversation", "actionSendFiles"}},
        {dan, {"actionStartConversation", "actionDeleteUser"}},
        {sales, {"actionStartGroupConversation", "actionRenameGroup", "actionRemoveGroup"}},
        {nullptr, {}},
    };
    // Enabled commands are gathered in this order, so each expected list is written in it too.
    const QStringList all{"actionStartConversation", "actionStartGroupConversation", "actionSendFiles",
                          "actionRenameGroup", "actionRemoveGroup", "actionDeleteUser"};
    for (const auto &c : cases) {
        click(c.row);
        QStringList enabled;
        for (const QString &name : all)
            if (command(name.toLatin1().constData())->isEnabled()) enabled << name;
        EXPECT_EQ(enabled, c.enabled) << qPrintable(c.row ? c.row->name() : "none");
    }
}

TEST_F(MainWindowTest, NewGroupStartsRenamingIt) {
    open();
    command("actionAddGroup")->trigger();
    auto *field = tree()->viewport()->findChild<QLineEdit *>();
    ASSERT_NE(field, nullptr);
    // The placeholder name is selected when editing starts, so typing replaces it, giving
    // "Design".
    EXPECT_EQ(field->text(), "New Group");
    QTest::keyClicks(field, "Design");
    QTest::keyClick(field, Qt::Key_Return);
    // Renamed, and sorted into its place.
    EXPECT_TRUE(waitUntil([&] { return rows(*ui->dataSource()).first() == "Design: "; }))
        << qPrintable(rows(*ui->dataSource()).join('\n'));
}

TEST_F(MainWindowTest, MassMessageTakesTheSelectionOrTheOnlineUsersAndHistoryOpensEmpty) {
    open();
    tree()->clearSelection();
    command("actionOpenMassMessage")->trigger();
    ASSERT_EQ(MassMessage::all().size(), 1);
    QStringList chosen;
    for (User *u : MassMessage::all().first()->selectedUsers()) chosen << u->name();
    chosen.sort();
    // With nothing selected, Dan, offline, and the local user are left out; the sort removes any
    // dependence on the sheet's order.
    EXPECT_EQ(chosen, (QStringList{"Ann", "Bob", "Cid", "Eve"})); // online, never oneself
    click(sales);
    command("actionOpenMassMessage")->trigger();
    ASSERT_EQ(MassMessage::all().size(), 2);
    chosen.clear();
    for (User *u : MassMessage::all().last()->selectedUsers()) chosen << u->name();
    chosen.sort();
    // With Sales selected, its two users are taken.
    EXPECT_EQ(chosen, (QStringList{"Ann", "Bob"}));
    // What the windows hold chosen keeps its rows: the sheets' ticks and the tree's selected
    // users, for as long as they are open.
    EXPECT_EQ(ui->usersChosenInWindows(), (QSet<const User *>{ann, bob, cid, eve}));
    click(dan);
    EXPECT_EQ(ui->usersChosenInWindows(), (QSet<const User *>{ann, bob, cid, dan, eve}));
    // Closing the sheets leaves only the tree's selected user.
    for (MassMessage *m : MassMessage::all()) delete m;
    EXPECT_EQ(ui->usersChosenInWindows(), QSet<const User *>{dan});

    // Counted first, as viewers may already exist; the command must add exactly one.
    const qsizetype before = HistoryViewer::all().size();
    command("actionShowHistory")->trigger();
    EXPECT_EQ(HistoryViewer::all().size(), before + 1);
    for (HistoryViewer *h : HistoryViewer::all()) delete h;
}

TEST_F(MainWindowTest, SettingsTabsByCommand) {
    QStringList opened;
    MainInterface::setSettingsOpener([&](const QString &tab) { opened << tab; });
    open();
    QAction userInfo;
    // The user-info tag opens "User Info"; any other tag, no action and the menu command open
    // "General".
    userInfo.setData(MainInterface::UserInfoSettingsTag);
    QAction other;
    other.setData(2);
    ui->ShowSettings(&userInfo);
    ui->ShowSettings(&other);
    ui->ShowSettings(nullptr);
    command("actionSettings")->trigger();
    MainInterface::setSettingsOpener({});
    EXPECT_EQ(opened, (QStringList{"User Info", "General", "General", "General"}));
}

TEST_F(MainWindowTest, AnotherCopyWithOurIdStopsNetworkingVisiblyUntilSignIn) {
    QList<bool> switched;
    UserList::setNetworkingSwitch([&](bool on) { switched << on; });
    open();
    auto *message = ui->window()->findChild<QLabel *>("errorMessage");
    auto *signIn = ui->window()->findChild<QPushButton *>("signInButton");
    ASSERT_TRUE(message && signIn);
    EXPECT_FALSE(message->isVisible());
    EXPECT_FALSE(signIn->isVisible());

    // The roster hears our id with another session number from 198.18.0.7.
    QStringList packet(15, "*");
    packet[0] = "SS";
    packet[1] = "0";
    packet[3] = local->userId();
    packet[8] = QString::number(local->sessionId() + 1);
    packet.last() = "198.18.0.7";
    // No user is made for this packet; the roster stops networking instead.
    EXPECT_EQ(roster.UpdateUserDataWithUDP(packet), nullptr);
    EXPECT_FALSE(tree()->isVisible());
    EXPECT_TRUE(message->isVisible());
    EXPECT_TRUE(message->text().contains("198.18.0.7")) << qPrintable(message->text());
    EXPECT_TRUE(signIn->isVisible());
    // The switch was called once, turning networking off.
    EXPECT_EQ(switched, QList<bool>{false});
    EXPECT_FALSE(Screenshots::save(ui->window(), "main-window", "stopped").isEmpty());

    // Signing in turns networking back on and restores the tree.
    QTest::mouseClick(signIn, Qt::LeftButton);
    EXPECT_EQ(switched, (QList<bool>{false, true}));
    EXPECT_FALSE(roster.networkingStopped());
    EXPECT_TRUE(tree()->isVisible());
    EXPECT_FALSE(message->isVisible());
    EXPECT_FALSE(signIn->isVisible());
}

TEST_F(MainWindowTest, ScreenshotsOfEveryStatusLightAndDark) {
    // A long name and a status line put into the screenshots.
    User *fay = user("Fay Okonkwo-Lindqvist", general, "1");
    fay->setStatusString("Presenting the quarterly numbers");
    save();
    open();
    // A fixed size so screenshots of every run match in layout.
    ui->window()->resize(340, 460);
    // Bob selected, so the highlight shows in both palettes.
    click(bob);
    QApplication::processEvents();
    EXPECT_FALSE(Screenshots::save(ui->window(), "main-window", "three-groups-light").isEmpty());

    // The light palette is kept to be restored once the dark screenshot is taken, so the menus and
    // later tests use it.
    const QPalette light = QApplication::palette();
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
    dark.setColor(QPalette::WindowText, QColor(0xe6, 0xe6, 0xe6));
    dark.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
    dark.setColor(QPalette::AlternateBase, QColor(0x2b, 0x2b, 0x2b));
    dark.setColor(QPalette::Text, QColor(0xe6, 0xe6, 0xe6));
    dark.setColor(QPalette::Button, QColor(0x35, 0x35, 0x35));
    dark.setColor(QPalette::ButtonText, QColor(0xe6, 0xe6, 0xe6));
    dark.setColor(QPalette::Highlight, QColor(0x2a, 0x6f, 0xc9));
    dark.setColor(QPalette::HighlightedText, Qt::white);
    dark.setColor(QPalette::PlaceholderText, QColor(0x9a, 0x9a, 0x9a));
    QApplication::setPalette(dark);
    QApplication::processEvents();
    EXPECT_FALSE(Screenshots::save(ui->window(), "main-window", "three-groups-dark").isEmpty());
    QApplication::setPalette(light);

    // The tray menu as it opens, with the current status ticked.
    ui->statusMenu()->popup(QPoint(100, 100));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(ui->statusMenu()));
    EXPECT_FALSE(Screenshots::save(ui->statusMenu(), "tray-menu", "available").isEmpty());
    ui->statusMenu()->close();
    // The user menu with its group list.
    QMenu *menu = tree()->menuForEvent(center(ann));
    menu->popup(tree()->viewport()->mapToGlobal(center(ann)));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
    EXPECT_FALSE(Screenshots::save(menu, "user-menu", "ann").isEmpty());
    menu->close();
}

} // namespace

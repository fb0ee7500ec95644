/*
 * Builds and drives the main window: a three-cell status selector, a status sheet that confirms
 * itself after a countdown, a status menu that the tray icon shares, the user tree with its
 * context menus and commands, and the notice shown when networking stops. The constructor wires
 * all of these and installs the object as the AppInterface; the destructor uninstalls it and
 * deletes the window, which owns the sheet and the menus. A status goes from a selector cell or
 * menu item into statusChosen, through the sheet for Busy and Away, into Me, and back through
 * watchMe's signal to the selector, menus and icons. m_sheetTag is -1 while no sheet is open and
 * otherwise holds the status waiting for confirmation.
 */
#include "ui/main/MainInterface.h"

#include "core/model/Group.h"
#include "core/model/User.h"
#include "platform/store/ManagedObjectContext.h"
#include "ui/conversation/Conversation.h"
#include "ui/conversation/MassMessage.h"
#include "ui/history/HistoryViewer.h"
#include "ui/main/NSOutlineViewSubClass.h"
#include "ui/main/OutlineViewDataSource.h"
#include "ui/main/SelectionTree.h"
#include "ui/main/UserCard.h"
#include "ui/main/UserInformationCard.h"
#include "ui/system/MessageBoxSheet.h"

#include "core/app/KDTAppDelegate.h"
#include "core/model/Me.h"
#include "core/net/UserList.h"
#include "platform/defaults/Defaults.h"
#include "platform/runloop/Timer.h"
#include "platform/strings/Strings.h"
#include "ui/conversation/ConversationWindows.h"
#include "ui/main/About.h"
#include "ui/main/Customizer.h"
#include "ui/settings/SettingsWindow.h"
#include "ui/settings/HotKeyWorker.h"
#include "ui/system/PlaySound.h"
#include "ui_MainWindow.h"
#include "ui_StatusPanel.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPainter>
#include <QUrl>
#include <QDialog>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSystemTrayIcon>
#include <QTextEdit>
#include <QToolButton>

namespace {

Q_LOGGING_CATEGORY(lcMain, "murnavell.ui.main")

std::function<void()> &aboutOpener() {
    // A function-local static is built on first use, so it exists before any MainInterface does
    // and outlives each one; an opener set by a test before construction is kept, because the
    // constructor installs the default only when this is empty.
    static std::function<void()> opener;
    return opener;
}

std::function<void(const QString &)> &settingsOpener() {
    static std::function<void(const QString &)> opener;
    return opener;
}

// Every visible English string goes through here so that it is looked up in the localization
// table; the argument is the lookup key.
QString text(const char *english) { return Strings::localized(QString::fromUtf8(english)); }

// Any code other than "0", "1" or "2" maps to the offline image, including "10" and an empty
// string.
QString imageNameForStatus(const QString &status) {
    if (status == QLatin1String("0")) return QStringLiteral("Normal");
    if (status == QLatin1String("1")) return QStringLiteral("Dnd");
    if (status == QLatin1String("2")) return QStringLiteral("Away");
    return QStringLiteral("Offline");
}

} // namespace

QIcon MainInterface::image(const QString &name) {
    return QIcon(QStringLiteral(":/images/") + name + QStringLiteral(".svg"));
}

QIcon MainInterface::statusIcon(const QString &status) { return image(imageNameForStatus(status)); }

// Same mapping as imageNameForStatus, so an unknown code reads "Offline" and shows the offline
// image.
QString MainInterface::statusName(const QString &status) {
    if (status == QLatin1String("0")) return text("Available");
    if (status == QLatin1String("1")) return text("Busy");
    if (status == QLatin1String("2")) return text("Away");
    return text("Offline");
}

MainInterface::MainInterface(KDTAppDelegate *delegate, QObject *parent)
    : QObject(parent), m_delegate(delegate), m_ui(std::make_unique<Ui::MainWindow>()),
      m_panelUi(std::make_unique<Ui::StatusPanel>()) {
    QApplication::setWindowIcon(
        QIcon::fromTheme(QStringLiteral("org.murnavell.Murnavell"), image("Murnavell")));
    // The tray keeps the program reachable; without one, closing the window only minimizes it.
    QApplication::setQuitOnLastWindowClosed(false);

    // The window has no QObject parent; the destructor deletes it, and with it every widget and
    // menu created with the window as parent.
    m_window = new QMainWindow;
    m_ui->setupUi(m_window);
    // The filter catches the window's activation and close events; see eventFilter.
    m_window->installEventFilter(this);

    // Exclusive, so checking one cell unchecks the others; the button ids are the Tag values,
    // which lets checkedId and button(tag) convert between cells and statuses.
    m_statusMatrix = new QButtonGroup(this);
    m_statusMatrix->setExclusive(true);
    const struct {
        QToolButton *button;
        int tag;
        const char *status;
    } cells[] = {{m_ui->statusAvailable, Available, "0"},
                 {m_ui->statusBusy, Busy, "1"},
                 {m_ui->statusAway, Away, "2"}};
    // Each cell gets the image of its status code and joins the group under its tag, e.g. the Busy
    // cell gets the "Dnd" image and id 1.
    for (const auto &cell : cells) {
        cell.button->setIcon(statusIcon(QString::fromLatin1(cell.status)));
        m_statusMatrix->addButton(cell.button, cell.tag);
    }
    // idClicked fires only for a user's click, not for setChecked, so selectTag can move the check
    // without reopening the sheet.
    connect(m_statusMatrix, &QButtonGroup::idClicked, this, &MainInterface::statusChosen);

    connect(m_ui->actionQuit, &QAction::triggered, this, [this] { m_delegate->terminate(); });
    // The About and settings windows of the run, unless others were given (tests).
    if (!aboutOpener()) setAboutOpener([] { About::show(); });
    if (!settingsOpener()) setSettingsOpener([](const QString &tab) { SettingsWindow::showTab(tab); });
    connect(m_ui->actionMainWindow, &QAction::triggered, this, [this] { m_delegate->restoreWindow(); });
    // Closes whichever top-level window is active, not only the main one.
    connect(m_ui->actionClose, &QAction::triggered, this, [] {
        if (QWidget *w = QApplication::activeWindow()) w->close();
    });

    // Parented to the window, so the window deletes it; window-modal, so only the main window is
    // blocked while it is open.
    m_panel = new QDialog(m_window);
    m_panelUi->setupUi(m_panel);
    m_panel->setWindowModality(Qt::WindowModal);
    connect(m_panelUi->setStatusButton, &QPushButton::clicked, this, &MainInterface::setStatusButton);
    connect(m_panelUi->statusCancelButton, &QPushButton::clicked, this, &MainInterface::statusCancelButton);
    // Escape and the window's close button cancel, as the cancel button does.
    connect(m_panel, &QDialog::rejected, this, [this] {
        // closePanel sets m_sheetTag to -1 before closing, so a close it started does not come
        // back here; only a user's Escape or close button cancels.
        if (m_sheetTag >= 0) statusCancelButton();
    });
    // An edit by the user stops the countdown (the sheet fills and empties the text with the
    // signal blocked).
    connect(m_panelUi->statusText, &QTextEdit::textChanged, this, [this] { m_stopped = true; });

    // The status menu, which also carries what a dock menu would.
    m_statusMenu = new QMenu(m_window);
    // The object names let the menus be found by name, for example with findChild.
    m_statusMenu->setObjectName(QStringLiteral("statusMenu"));
    const struct {
        int tag;
        const char *title;
        const char *status;
    } items[] = {{Available, "Available", "0"}, {Busy, "Busy", "1"}, {Away, "Away", "2"}};
    // Each status item carries its tag in data() so updateMenuStates can check the item matching
    // the current status.
    for (const auto &item : items) {
        QAction *action =
            m_statusMenu->addAction(statusIcon(QString::fromLatin1(item.status)), text(item.title));
        action->setData(item.tag);
        action->setCheckable(true);
        connect(action, &QAction::triggered, this, [this, tag = item.tag] {
            // The selector is checked first so it matches the menu choice, because statusChosen
            // only opens the sheet and does not touch the cells.
            selectTag(tag);
            statusChosen(tag);
        });
    }
    m_statusMenu->addSeparator();
    QAction *show = m_statusMenu->addAction(text("Show Murnavell"));
    // Non-checkable, so updateMenuStates leaves this item and Quit alone even though they carry
    // tags.
    show->setData(int(ShowWindowTag));
    connect(show, &QAction::triggered, this, [this] { m_delegate->restoreWindow(); });
    m_statusMenu->addSeparator();
    QAction *quit = m_statusMenu->addAction(text("Quit Murnavell"));
    quit->setData(int(QuitTag));
    connect(quit, &QAction::triggered, this, [this] { m_delegate->terminate(); });

    // The tree is set up before the commands because updateCommands, called at the end of
    // setUpCommands, reads m_dataSource.
    setUpTree();
    setUpCommands();
    watchRoster();

    // The worker reads whether the hot key is on, and which key, from these two defaults keys.
    m_hotKey = new HotKeyWorker(this);
    m_hotKey->setEnabledDefaultsKeyPath(QStringLiteral("enableHotKey"));
    m_hotKey->setHotKeyDefaultsKeyPath(QStringLiteral("hotKey"));

    // Installed last, once every widget, menu and connection exists, so nothing is reached through
    // AppInterface half-built.
    AppInterface::install(this);
}

MainInterface::~MainInterface() {
    // Only uninstalls itself, leaving any interface installed later in place.
    if (AppInterface::current() == this) AppInterface::install(nullptr);
    // Unregisters as the outline groups report to, since this object is about to go.
    Group::setOutline(nullptr);
    UserCard::closeCurrent();
    delete m_window; // the panel and the menu with it
}

// checkedId gives -1 when no cell is checked.
int MainInterface::statusMatrixTag() const { return m_statusMatrix->checkedId(); }

bool MainInterface::hasTray() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

// Safe to call more than once: an existing icon is kept.
void MainInterface::createStatusItem() {
    // Without a tray host the main window is the way in (see the close rule below).
    if (m_tray || !hasTray()) return;
    // The tray icon is parented to this object and shares m_statusMenu as its context menu, so the
    // tray and the window show the same status items.
    m_tray = new QSystemTrayIcon(image("AppIcon"), this);
    m_tray->setContextMenu(m_statusMenu);
    m_tray->setToolTip(QStringLiteral("Murnavell"));
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // A click on the item brings the window back, as re-opening the application does.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            m_delegate->applicationShouldHandleReopen(m_window->isVisible());
    });
    // Gives the new icon the badged image at once instead of the plain application image.
    updateStatusImages();
    m_tray->show();
}

void MainInterface::selectTag(int tag) {
    // A tag with no cell, such as 10, leaves the current check where it is.
    if (QAbstractButton *button = m_statusMatrix->button(tag)) button->setChecked(true);
}

// Checks exactly the checkable menu item whose tag equals the given one; with a tag that has no
// item, e.g. 10, all are unchecked. The tray tooltip then reads "Murnavell — " plus the cell's
// text, or just "Murnavell" when there is no such cell.
void MainInterface::updateMenuStates(int tag) {
    for (QAction *action : m_statusMenu->actions())
        if (action->isCheckable()) action->setChecked(action->data().toInt() == tag);
    if (m_tray) {
        const QAbstractButton *button = m_statusMatrix->button(tag);
        m_tray->setToolTip(button ? QStringLiteral("Murnavell — %1").arg(button->text())
                                  : QStringLiteral("Murnavell"));
    }
}

// Connects at most once per Me object; m_watchedMe is a QPointer, so a new Me after the old one is
// destroyed is watched again.
void MainInterface::watchMe() {
    Me *me = Me::current();
    if (!me || m_watchedMe == me) return;
    m_watchedMe = me;
    // Auto-away and the network change the status too; the selector follows.
    connect(me, &ManagedObject::attributeChanged, this, [this](const QString &key) {
        if (key != QLatin1String("status")) return;
        updateStatusImages();
        // While the sheet is open the selector keeps showing the status being chosen, not the
        // current one.
        if (m_sheetTag < 0) statusMatrixSelectionChanged();
    });
    updateStatusImages();
}

// Brings the selector and menus in line with Me's status: a status "1" checks Busy; with no Me, or
// a status that is not a number, toInt gives 0 and Available is shown.
void MainInterface::statusMatrixSelectionChanged() {
    watchMe();
    Me *me = Me::current();
    const int tag = me ? me->status().toInt() : Available;
    selectTag(tag);
    updateMenuStates(tag);
}

// Available takes effect at once; Busy and Away open the sheet; any other tag does nothing.
void MainInterface::statusChosen(int tag) {
    if (tag == Available) {
        if (Me *me = Me::current()) me->setStatus(QStringLiteral("0"));
        updateMenuStates(tag);
        return;
    }
    if (tag != Busy && tag != Away) return;
    // The status needs a text first; it changes only when the sheet is confirmed.
    const Defaults &defaults = Defaults::standard();
    // Set before the sheet opens so that its buttons and the rejected handler know a sheet is
    // pending and for which status.
    m_sheetTag = tag;
    {
        // Filling the text with signals blocked keeps textChanged from setting m_stopped, which
        // would freeze the countdown before it starts.
        const QSignalBlocker filling(m_panelUi->statusText);
        m_panelUi->statusText->setPlainText(defaults.stringForKey(
            tag == Away ? QStringLiteral("awayMessage") : QStringLiteral("busyMessage")));
    }
    // Cleared after filling the text, so the countdown runs until the user edits or clicks.
    m_stopped = false;
    m_countdown = CountdownStart;
    m_panelUi->setStatusButton->setText(text("Set Status"));
    // One countdown at a time: one left from an earlier opening ends here.
    stopCountdownTimer();
    // A repeating timer with this object as its context; each tick calls updateSeconds.
    m_countdownTimer = Timer::scheduled(m_countdownInterval, true, [this](Timer *) { updateSeconds(); }, this);
    updateMenuStates(tag);
    // open() shows the window-modal sheet and returns at once; the result arrives through the
    // buttons and the rejected signal.
    m_panel->open();
    m_panelUi->setStatusButton->setFocus();
}

// One step of the countdown per tick: from 9 the button reads "Set Status" with 9, 8 … 0 over ten
// ticks, the counter then reaches -1, and the eleventh tick confirms the sheet. After an edit the
// label goes back to plain "Set Status" and the timer stops.
void MainInterface::updateSeconds() {
    if (m_stopped) {
        m_panelUi->setStatusButton->setText(text("Set Status"));
        m_countdown = CountdownStart;
        stopCountdownTimer();
    } else if (m_countdown == -1) {
        setStatusButton();
    } else {
        m_panelUi->setStatusButton->setText(
            Strings::format(text("%@ [%ld]"), {text("Set Status"), m_countdown}));
        --m_countdown;
    }
}

void MainInterface::setStatusButton() {
    // Does nothing without an open sheet, so a late tick or a second click cannot set a status
    // twice.
    if (m_sheetTag < 0) return;
    m_stopped = true;
    stopCountdownTimer();
    const int tag = m_sheetTag;
    // The typed text becomes the saved Away or Busy message, which fills the sheet the next time
    // that status is chosen.
    Defaults::standard().setValue(tag == Away ? QStringLiteral("awayMessage") : QStringLiteral("busyMessage"),
                                  m_panelUi->statusText->toPlainText());
    // The tag is also the status code: Busy 1 becomes "1", Away 2 becomes "2".
    if (Me *me = Me::current()) me->setStatus(QString::number(tag));
    closePanel();
    // Runs after closePanel, so m_sheetTag is already -1 and the selector follows Me again.
    statusMatrixSelectionChanged();
}

void MainInterface::statusCancelButton() {
    // Cancelling changes no status and saves no text; the selector is then reset to Me's actual
    // status.
    if (m_sheetTag < 0) return;
    m_stopped = true;
    stopCountdownTimer();
    closePanel();
    statusMatrixSelectionChanged();
}

// invalidate stops further ticks at once; deleteLater defers deletion, since this may run from
// inside that timer's own tick.
void MainInterface::stopCountdownTimer() {
    if (!m_countdownTimer) return;
    m_countdownTimer->invalidate();
    m_countdownTimer->deleteLater();
    m_countdownTimer = nullptr;
}

void MainInterface::closePanel() {
    // Cleared first, so that no handler reached while the sheet closes sees a pending status.
    m_sheetTag = -1;
    {
        // Emptied with signals blocked so m_stopped is not set by this clear.
        const QSignalBlocker emptying(m_panelUi->statusText);
        m_panelUi->statusText->clear();
    }
    m_panelUi->setStatusButton->setText(text("Set Status"));
    // done(Accepted) emits accepted, not rejected, so the cancel handler is not called again.
    if (m_panel->isVisible()) m_panel->done(QDialog::Accepted);
}

void MainInterface::setMenuImageSize(int points) {
    // Menus draw their images at the style's small icon size; a tray menu follows the desktop.
    Q_UNUSED(points);
}

// The worker stores the action and runs it when the hot key is pressed.
void MainInterface::setHotKeyAction(std::function<void()> action) { m_hotKey->setAction(std::move(action)); }

void MainInterface::customize() {
    m_window->setWindowTitle(QStringLiteral("Murnavell"));
    Customizer::customizeMenu(m_window->menuBar());
    Customizer::customizeWindow(m_window);
}

void MainInterface::showMainWindow() {
    // The window is shown before raise and activateWindow, which act only on a shown window.
    m_window->show();
    // Nothing can be raised where nothing is shown.
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) return;
    m_window->raise();
    m_window->activateWindow();
}

void MainInterface::restoreWindow() {
    // A window minimized by the close rule in eventFilter is brought back to its normal size
    // before it is shown.
    if (m_window->isMinimized()) m_window->showNormal();
    showMainWindow();
}

void MainInterface::playSound(const QString &name) { PlaySound::Play(name); }

// --- Conversation windows ---

void MainInterface::startConversation(User *user, bool incoming) {
    ConversationWindows::startConversation(user, incoming);
}

bool MainInterface::isMainAndKeyWindow(QObject *window) {
    return ConversationWindows::isMainAndKeyWindow(window);
}

void MainInterface::bringForward(QObject *window, bool keepFocus) {
    ConversationWindows::bringForward(window, keepFocus);
}

QObject *MainInterface::openChatWindow(Chat *chat, bool incoming) {
    return ConversationWindows::openChatWindow(chat, incoming);
}

Chat *MainInterface::usersJoinedToRoom(QObject *window, const QList<User *> &users, const QString &roomId) {
    return ConversationWindows::usersJoinedToRoom(window, users, roomId);
}

void MainInterface::userLeftRoom(QObject *window, User *user) {
    ConversationWindows::userLeftRoom(window, user);
}

// Only the main window's events are handled here; all others go on to the base filter unchanged.
bool MainInterface::eventFilter(QObject *watched, QEvent *event) {
    if (watched == m_window) {
        switch (event->type()) {
        case QEvent::WindowActivate:
            // Activation and deactivation are forwarded to the delegate as key-window changes.
            m_delegate->windowDidBecomeKey();
            break;
        case QEvent::WindowDeactivate:
            m_delegate->windowDidResignKey();
            break;
        case QEvent::Close:
            // Closing hides the window; the program goes on. Without a tray it stays in the
            // task bar so that it can be found again.
            if (!hasTray() && !m_delegate->terminated()) {
                // Ignoring the close keeps the window open; returning true stops the event so Qt
                // does not close it.
                event->ignore();
                m_window->showMinimized();
                return true;
            }
            // With a tray, or once the delegate has terminated, the close goes ahead; since
            // quitting on the last window is off, a tray session keeps running.
            break;
        default:
            break;
        }
    }
    // Every path that does not return true above ends here, so the window still gets its events.
    return QObject::eventFilter(watched, event);
}

// --- the tree ---

NSOutlineViewSubClass *MainInterface::outlineView() const { return m_ui->outlineView; }

// The cast yields null when the installed interface is of another kind, so callers get null then
// rather than another class's data.
OutlineViewDataSource *MainInterface::userListDataSource() {
    auto *ui = dynamic_cast<MainInterface *>(AppInterface::current());
    return ui ? ui->m_dataSource : nullptr;
}

void MainInterface::setUpTree() {
    // The data source is owned by this object and serves the tree; the ui file creates the tree
    // widget itself.
    m_dataSource = new OutlineViewDataSource(nullptr, this);
    NSOutlineViewSubClass *tree = m_ui->outlineView;
    tree->setDataSource(m_dataSource);
    tree->setAutosaveName(QStringLiteral("UserTree"));
    // Registers this object as the UserTreeOutline that group changes call back into
    // (reloadAndExpand); the destructor removes it.
    Group::setOutline(this);
    // Installs the information card only when no card maker is set, so one installed earlier is
    // kept.
    if (!UserCard::hasMaker()) UserInformationCard::install();
    connect(tree, &NSOutlineViewSubClass::doubleAction, this, [this](const QModelIndex &index) {
        // A double-click on a user row starts a conversation with the selected user; a
        // double-click on a group does nothing here.
        if (dynamic_cast<User *>(m_dataSource->itemForIndex(index))) StartConversation();
    });
    // Re-enables commands when the flags themselves change, e.g. when a selected user goes online
    // or offline.
    connect(m_dataSource, &OutlineViewDataSource::selectionFlagsChanged, this, &MainInterface::updateCommands);
    // The flags stay the same from one online user to another, the local user among them.
    connect(tree->selectionModel(), &QItemSelectionModel::selectionChanged, this, &MainInterface::updateCommands);
}

// Reloads first, since the group's index may not exist until the model is rebuilt; an invalid
// index means no row and no expansion.
void MainInterface::reloadAndExpand(Group *group) {
    m_dataSource->reloadData();
    const QModelIndex index = m_dataSource->indexForItem(group);
    if (index.isValid()) m_ui->outlineView->expand(index);
}

void MainInterface::closeUserCard() { UserCard::closeCurrent(); }

// The cast gives null when no row is selected or the selected row is a group.
User *MainInterface::selectedUser() const { return dynamic_cast<User *>(m_ui->outlineView->selectedItem()); }

Group *MainInterface::selectedGroup() const { return dynamic_cast<Group *>(m_ui->outlineView->selectedItem()); }

// --- commands ---

void MainInterface::setUpCommands() {
    // Each command is a QAction from the ui file bound to a member function through the table
    // below.
    Ui::MainWindow &ui = *m_ui;
    const struct {
        QAction *action;
        void (MainInterface::*slot)();
    } commands[] = {{ui.actionAbout, &MainInterface::about},
                    {ui.actionOpenReceivedFilesFolder, &MainInterface::openReceivedFilesFolder},
                    {ui.actionStartConversation, &MainInterface::StartConversation},
                    {ui.actionStartGroupConversation, &MainInterface::StartGroupConversation},
                    {ui.actionAddGroup, &MainInterface::AddGroup},
                    {ui.actionRenameGroup, &MainInterface::renameGroup},
                    {ui.actionRemoveGroup, &MainInterface::removeGroup},
                    {ui.actionDeleteUser, &MainInterface::deleteUser},
                    {ui.actionSendFiles, &MainInterface::sendFiles},
                    {ui.actionShowHistory, &MainInterface::ShowHistory}};
    // connect accepts a pointer to member, so each table row is one triggered-to-slot connection.
    for (const auto &command : commands) connect(command.action, &QAction::triggered, this, command.slot);
    // Passes the action as sender, so settingsTabFor picks the tab from its data.
    connect(ui.actionSettings, &QAction::triggered, this, [this] { ShowSettings(m_ui->actionSettings); });
    // With nothing selected the composer starts with the online users.
    ui.actionOpenMassMessage->setData(int(MassMessage::SelectOnlineTag));
    connect(ui.actionOpenMassMessage, &QAction::triggered, this,
            [this] { openMassMessage(m_ui->actionOpenMassMessage->data().toInt()); });
    // Get Info goes straight to the tree widget, not through this object.
    connect(ui.actionGetInfo, &QAction::triggered, ui.outlineView, &NSOutlineViewSubClass::GetInfo);
    connect(ui.signInButton, &QPushButton::clicked, this, &MainInterface::signInButtonClicked);
    // Commands on a row act on the window's tree, also while the focus is in it.
    for (QAction *action : {ui.actionStartConversation, ui.actionStartGroupConversation, ui.actionSendFiles,
                            ui.actionGetInfo, ui.actionRenameGroup, ui.actionRemoveGroup, ui.actionDeleteUser})
        action->setShortcutContext(Qt::WindowShortcut);
    // Delete maps to the platform's standard delete key sequence.
    ui.actionDeleteUser->setShortcut(QKeySequence::Delete);

    // The tree's context menus: below the rows, on a group, on a user.
    m_globalMenu = new QMenu(m_window);
    // The global menu's items act without a selected row, so they are usable from the empty area
    // below the rows.
    m_globalMenu->setObjectName(QStringLiteral("globalMenu"));
    m_globalMenu->addAction(ui.actionAddGroup);
    m_globalMenu->addAction(ui.actionOpenMassMessage);
    m_globalMenu->addAction(ui.actionShowHistory);
    m_globalMenu->addAction(ui.actionOpenReceivedFilesFolder);
    m_groupMenu = new QMenu(m_window);
    m_groupMenu->setObjectName(QStringLiteral("groupMenu"));
    m_groupMenu->addAction(ui.actionStartGroupConversation);
    m_groupMenu->addSeparator();
    m_groupMenu->addAction(ui.actionRenameGroup);
    m_groupMenu->addAction(ui.actionRemoveGroup);
    m_groupMenu->addSeparator();
    m_groupMenu->addAction(ui.actionAddGroup);
    m_userMenu = new QMenu(m_window);
    m_userMenu->setObjectName(QStringLiteral("userMenu"));
    m_userMenu->addAction(ui.actionStartConversation);
    m_userMenu->addAction(ui.actionSendFiles);
    m_userMenu->addAction(ui.actionGetInfo);
    m_userMenu->addSeparator();
    // The submenu is filled elsewhere; here it is only created and handed to the tree.
    m_groupsList = m_userMenu->addMenu(text("Move to Group"));
    m_groupsList->setObjectName(QStringLiteral("groupsList"));
    m_userMenu->addSeparator();
    m_userMenu->addAction(ui.actionDeleteUser);
    // The tree decides which of the three menus to show for the row, or empty area, under the
    // pointer.
    ui.outlineView->setGlobalMenu(m_globalMenu);
    ui.outlineView->setGroupMenu(m_groupMenu);
    ui.outlineView->setUserMenu(m_userMenu);
    ui.outlineView->setGroupsList(m_groupsList);

    m_settingsItem = ui.actionSettings;
    // The enabled states are refreshed each time the application menu or user menu is about to
    // open, since the selection may have changed.
    connect(ui.applicationMenu, &QMenu::aboutToShow, this, &MainInterface::updateCommands);
    connect(m_userMenu, &QMenu::aboutToShow, this, &MainInterface::updateCommands);
    // Sets the initial enabled states before the window is shown.
    updateCommands();
}

void MainInterface::updateCommands() {
    const OutlineViewDataSource &tree = *m_dataSource;
    Ui::MainWindow &ui = *m_ui;
    // Each command's enabled state comes from a flag of the data source, recomputed on every call.
    ui.actionStartConversation->setEnabled(tree.canStartConversationWithSelection());
    ui.actionStartGroupConversation->setEnabled(tree.canStartGroupConversationWithSelection());
    ui.actionRenameGroup->setEnabled(tree.isGroupSelected());
    ui.actionRemoveGroup->setEnabled(tree.isGroupSelected());
    ui.actionSendFiles->setEnabled(tree.isOnlineUserSelected());
    // Get Info needs both a selected user and support from the tree class; without support it is
    // also hidden.
    ui.actionGetInfo->setEnabled(tree.isUserSelected() && NSOutlineViewSubClass::canGetInfo());
    ui.actionGetInfo->setVisible(NSOutlineViewSubClass::canGetInfo());
    // The local user is never removed.
    ui.actionDeleteUser->setEnabled(tree.isUserSelected() && selectedUser() != Me::current());
    // The settings item is shown only while a settings opener is installed.
    m_settingsItem->setVisible(bool(settingsOpener()));
}

void MainInterface::setAboutOpener(std::function<void()> opener) { aboutOpener() = std::move(opener); }

void MainInterface::setSettingsOpener(std::function<void(const QString &)> opener) {
    settingsOpener() = std::move(opener);
}

void MainInterface::about() {
    // An installed opener takes over; only without one does the plain message box with the
    // application version appear.
    if (aboutOpener()) {
        aboutOpener()();
        return;
    }
    QMessageBox::about(m_window, text("About Murnavell"),
                       QStringLiteral("Murnavell %1").arg(QCoreApplication::applicationVersion()));
}

// A Conversation sender always gets "Messaging"; any other sender's tag is read from an action's
// data or from a "tag" property, and tag 99 means "User Info". A null sender or any other tag
// gives "General".
QString MainInterface::settingsTabFor(QObject *sender) {
    if (qobject_cast<Conversation *>(sender)) return QStringLiteral("Messaging");
    const QVariant tag = sender ? (qobject_cast<QAction *>(sender) ? qobject_cast<QAction *>(sender)->data()
                                                                   : sender->property("tag"))
                                : QVariant();
    if (tag.isValid() && tag.toInt() == UserInfoSettingsTag) return QStringLiteral("User Info");
    return QStringLiteral("General");
}

void MainInterface::ShowSettings(QObject *sender) {
    // With no opener installed, the command does nothing.
    if (settingsOpener()) settingsOpener()(settingsTabFor(sender));
}

void MainInterface::openReceivedFilesFolder() {
    QString path = Defaults::standard().stringForKey(QStringLiteral("fileTransferPath"));
    // Only a leading "~" is expanded: "~/Received" becomes the home path followed by "/Received";
    // "~name" is left as it is.
    if (path == QLatin1String("~") || path.startsWith(QLatin1String("~/"))) path.replace(0, 1, QDir::homePath());
    // Nothing opens a folder that is not there.
    if (path.isEmpty() || !QFileInfo(path).isDir()) return;
    QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

void MainInterface::StartConversation() {
    if (User *user = selectedUser()) user->StartConversation(false);
}

void MainInterface::StartGroupConversation() {
    Group *group = selectedGroup();
    if (!group) return;
    QList<User *> users;
    // Only online members are asked for, and removed users and the local user are also dropped, so
    // the group conversation starts only with others; an empty list starts nothing.
    for (User *user : group->onlineUsers())
        if (!user->removed() && user != Me::current()) users << user;
    if (!users.isEmpty()) ConversationWindows::startGroupConversation(users);
}

void MainInterface::AddGroup() {
    UserList *list = UserList::shared();
    // A missing user list, or a group that could not be made, ends the command quietly.
    Group *group = list ? list->AddNewGroup() : nullptr;
    if (!group) return;
    // Reloading first gives the new group a row that can be looked up and edited.
    m_dataSource->reloadData();
    const QModelIndex index = m_dataSource->indexForItem(group);
    // Puts the new group's name straight into editing so the user can name it.
    if (index.isValid()) startGroupRenaming(index.row());
}

void MainInterface::renameGroup() {
    // With no group selected, indexForItem is given null and the index is invalid, so nothing is
    // edited.
    const QModelIndex index = m_dataSource->indexForItem(selectedGroup());
    if (index.isValid()) startGroupRenaming(index.row());
}

void MainInterface::startGroupRenaming(int row) {
    // The row is looked up as a top-level row of the model, so only top-level items can be renamed
    // this way, and only when the item there is a Group.
    const QModelIndex index = m_dataSource->index(row, 0);
    if (!index.isValid() || !dynamic_cast<Group *>(m_dataSource->itemForIndex(index))) return;
    NSOutlineViewSubClass *tree = m_ui->outlineView;
    // The row is selected, made current and scrolled to before editing so the editor opens on the
    // visible, selected row.
    tree->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    tree->setCurrentIndex(index);
    tree->scrollTo(index);
    tree->edit(index);
}

void MainInterface::removeGroup() {
    // A QPointer, so the confirmation can see whether the group was destroyed while the dialog was
    // open.
    QPointer<Group> group = selectedGroup();
    if (!group) return;
    // The group goes only after the user confirms; a group gone by then is skipped.
    MessageBoxSheet::requestConfirmation(3, m_window, [this, group] {
        if (group) removeGroupObject(group);
    });
}

void MainInterface::removeGroupObject(Group *group) {
    ManagedObjectContext *context = m_dataSource->context();
    // Nothing happens for a null or already deleted group, or when no store context exists.
    if (!group || group->isDeleted() || !context) return;
    // The member list is copied before deletion so the users can still be moved afterwards.
    const QList<User *> users = group->users();
    context->deleteObject(group);
    // Its users go to "General" (made again if it was the one deleted), so none is lost.
    if (!users.isEmpty())
        if (Group *general = Group::general(context))
            for (User *user : users) user->setGroup(general);
    StoreError error;
    // Saves only when something changed; a failed save is logged, and the tree is reloaded either
    // way.
    if (context->hasChanges() && !context->save(&error))
        qCWarning(lcMain).noquote() << "the deleted group was not saved:" << error.message;
    m_dataSource->reloadData();
}

void MainInterface::deleteUser() {
    // The local user cannot be chosen for deletion; with no selected user the command does
    // nothing.
    QPointer<User> user = selectedUser();
    if (!user || user == Me::current()) return;
    // As with groups, the user is removed only after confirmation and only if still alive.
    MessageBoxSheet::requestConfirmation(2, m_window, [this, user] {
        if (user) removeUser(user);
    });
}

void MainInterface::removeUser(User *user) {
    ManagedObjectContext *context = m_dataSource->context();
    if (!user || user->isDeleted() || !context) return;
    // The local user is never removed, not even through a stale selection.
    if (user == Me::current() || dynamic_cast<Me *>(user)) return;
    // A user with a history, or with messages held for or from them, stays in the store, out of
    // the tree.
    if (user->hasAnyLogEntry() || !user->offlineMessages().isEmpty() ||
        !user->offlineMessagesSent().isEmpty())
        user->setRemoved(true);
    else
        context->deleteObject(user);
    StoreError error;
    // A failed save is logged; the in-memory change stays.
    if (context->hasChanges() && !context->save(&error))
        qCWarning(lcMain).noquote() << "the removed user was not saved:" << error.message;
}

QSet<const User *> MainInterface::usersChosenInWindows() {
    // Users chosen in selection trees of other windows and users selected in the main tree are
    // merged; the set holds each user once.
    QSet<const User *> users = SelectionTree::chosenUsers();
    for (TreeItem *item : m_dataSource->selectedItems())
        if (const auto *user = dynamic_cast<const User *>(item)) users.insert(user);
    return users;
}

void MainInterface::openMassMessage(int tag) {
    // The selected rows are passed along; the composer uses the tag only when there are none.
    MassMessage::openMassMessage(m_dataSource->selectedItems(), tag);
}

void MainInterface::ShowHistory() { HistoryViewer::initAndShow(nullptr); }

void MainInterface::sendFiles() {
    if (User *user = selectedUser()) Conversation::showFileTransferPanel(m_window, user);
}

// --- networking stopped by another copy ---

void MainInterface::watchRoster() {
    UserList *list = UserList::shared();
    if (!list) return;
    // The user list is captured to read the other copy's address when networking stops.
    connect(list, &UserList::networkingChanged, this, [this, list](bool on) {
        if (on)
            startEverything();
        else
            stopEverything(list->otherCopyAddress());
    });
    // The signal reports only later changes, so a stop that happened before this call is handled
    // here.
    if (list->networkingStopped()) stopEverything(list->otherCopyAddress());
}

// Hides the tree and shows the notice and sign-in button in its place; the open user card closes
// since its user is no longer in view.
void MainInterface::stopEverything(const QString &otherCopyAddress) {
    UserCard::closeCurrent();
    m_ui->outlineView->hide();
    // The address is put into the notice only when one is known.
    m_ui->errorMessage->setText(
        otherCopyAddress.isEmpty()
            ? text("Another copy of Murnavell is running with your user ID, so this one stopped networking.")
            : Strings::format(text("Another copy of Murnavell is running with your user ID at %@, so this one "
                                   "stopped networking."),
                              {otherCopyAddress}));
    m_ui->errorMessage->show();
    m_ui->signInButton->show();
}

// Undoes stopEverything: the notice and button are hidden and the tree is shown again.
void MainInterface::startEverything() {
    m_ui->signInButton->hide();
    m_ui->errorMessage->hide();
    m_ui->outlineView->show();
}

void MainInterface::signInButtonClicked() {
    // Signing in again is left to the user list; startEverything runs when its networking signal
    // reports that it is on.
    if (UserList *list = UserList::shared()) list->signInButtonClicked();
}

// --- images of the status ---

QIcon MainInterface::statusApplicationImage(const QString &status) {
    QIcon out;
    const QIcon app = image(QStringLiteral("AppIcon"));
    const QIcon badge = statusIcon(status);
    // One pixmap per common icon size, so each place that shows the icon can use the nearest one.
    for (int size : {16, 22, 24, 32, 48, 64, 128}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        app.paint(&painter, 0, 0, size, size);
        // The badge fills the lower right quarter: at 32 pixels it is drawn 16 by 16 from (16,
        // 16).
        badge.paint(&painter, size / 2, size / 2, size / 2, size / 2);
        // Painting ends before the pixmap is added to the icon.
        painter.end();
        out.addPixmap(pixmap);
    }
    return out;
}

void MainInterface::updateStatusImages() {
    Me *me = Me::current();
    // Without a Me the images show the available status "0".
    const QIcon icon = statusApplicationImage(me ? me->status() : QStringLiteral("0"));
    m_window->setWindowIcon(icon);
    // The window and the tray show the same badged image.
    if (m_tray) m_tray->setIcon(icon);
}

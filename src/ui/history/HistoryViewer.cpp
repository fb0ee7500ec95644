/*
 * Runs the history window: a list of users and chat rooms on the left, and the chosen row's stored
 * history on the right as shaded paragraphs, newest entry first. rebuildList fills the list from
 * the managed object context and, through selectionChanged, resets the per-row state, starts a new
 * generation and queues the first page. Older pages are appended at the bottom as the view nears
 * its end, while updateLog puts newer entries on top. m_shown records how many paragraphs each
 * entry has and its shade, which lets insertEntry find the paragraphs around any index and repaint
 * them. Closing the window marks the controller closed, drops its observers and deletes it later;
 * its destructor then deletes the window.
 */
#include "ui/history/HistoryViewer.h"

#include "core/app/AppContext.h"
#include "core/model/Chat.h"
#include "core/model/LogQuery.h"
#include "core/model/Me.h"
#include "core/model/Message.h"
#include "core/model/SystemMessage.h"
#include "core/model/User.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/strings/Strings.h"
#include "transfer/ByteCountFormatter.h"
#include "transfer/FILEserver.h"
#include "transfer/FileTransfer.h"
#include "ui/controls/DateFormatter.h"
#include "ui/history/PrintingTextView.h"
#include "ui_HistoryViewer.h"

#include <QCloseEvent>
#include <QCollator>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMessageBox>
#include <QSaveFile>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <optional>

namespace {

// Function-local static list. The constructor appends to it and the destructor removes from it, so
// all() returns the open viewers in the order they were made.
QList<HistoryViewer *> &registry() {
    static QList<HistoryViewer *> open;
    return open;
}

// Turns a UTF-8 literal into a QString and passes it through Strings::localized.
QString text(const char *english) { return Strings::localized(QString::fromUtf8(english)); }

// What one entry shows: a header line, and for messages and transfers a body and a folder link.
struct EntryParts {
    // True for an entry that is neither a Message nor a FileTransfer; such an entry gets only a
    // header line.
    bool system = false;
    QString header;
    QString body;
    // Stays empty unless a transfer has a folder that is a local path.
    QUrl link;
};

// A transfer still running may yet finish and be shown; the other unfinished states are final.
bool mayStillFinish(const FileTransfer *transfer) {
    const qint64 state = transfer->transferState();
    return state == FileTransfer::Transferring || state == FileTransfer::WaitingForAnswer;
}

// The folder of a transfer as a file URL; nothing for a sending side or a stored value that is
// no local path.
QUrl folderUrl(const FileTransfer *transfer) {
    const QUrl stored = transfer->folderPath();
    if (stored.isEmpty()) return {};
    if (stored.isLocalFile()) return QUrl::fromLocalFile(stored.toLocalFile());
    if (stored.scheme().isEmpty() && stored.path().startsWith(u'/'))
        return QUrl::fromLocalFile(stored.path());
    return {};
}

// Null is returned for a null entry and for any transfer that is not Complete; callers take null
// to mean "not shown". An entry that is neither a message nor a transfer but also no SystemMessage
// gets a header with nothing after the dash.
std::optional<EntryParts> partsOf(LogEntry *entry) {
    if (!entry) return std::nullopt;
    auto *transfer = dynamic_cast<FileTransfer *>(entry);
    if (transfer && transfer->transferState() != FileTransfer::Complete) return std::nullopt;
    EntryParts parts;
    const QString date = DateFormatter::format(entry->time(), true);
    auto *message = dynamic_cast<Message *>(entry);
    if (!message && !transfer) {
        parts.system = true;
        const auto *system = dynamic_cast<SystemMessage *>(entry);
        parts.header =
            Strings::format(QStringLiteral("%@ - %@"), {date, system ? system->text() : QString()});
        return parts;
    }
    QString sender;
    if (entry->incoming()) {
        // An incoming entry names the first of its users and falls back to the stored sender name
        // when that list is empty. An outgoing one uses the current Me, and stays empty when there
        // is none.
        const User *from = entry->user().value(0);
        sender = from ? from->name() : entry->originalSenderName();
    } else if (const Me *me = Me::current()) {
        sender = me->name();
    }
    // Only messages can be broadcasts; a transfer always reads plain Incoming or Outgoing.
    const bool mass = message && message->mass();
    const QString direction = entry->incoming() ? text(mass ? "Incoming Broadcast" : "Incoming")
                                                : text(mass ? "Outgoing Broadcast" : "Outgoing");
    parts.header = Strings::format(QStringLiteral("%@ (%@) %@:"), {date, direction, sender});
    if (message) {
        parts.body = message->message();
    } else {
        // Because the test is files < 2, both 0 and 1 take the singular: 1 gives "1 file (…)" and
        // 3 gives "3 files (…)".
        const qint64 files = transfer->filesNumber();
        parts.body = Strings::format(
            QStringLiteral("%@ %@ (%@)"),
            {files, files < 2 ? text("file") : text("files"),
             FILEserver::byteCountFormatter().stringFromByteCount(transfer->filesTotalSize())});
        parts.link = folderUrl(transfer);
    }
    return parts;
}

// A file name from a row's name: path separators and control characters out, never hidden.
QString fileNameFrom(const QString &name) {
    // "a/b\c" becomes "a-b-c". Trimming comes before the leading dots are removed, so " ..x" ends
    // as "x". A name with nothing left falls back to the localized "History".
    QString out;
    for (const QChar c : name) {
        if (c == u'/' || c == u'\\')
            out += u'-';
        else if (c.category() != QChar::Other_Control && c.category() != QChar::Other_Format)
            out += c;
    }
    out = out.trimmed();
    while (out.startsWith(u'.')) out.remove(0, 1);
    return out.isEmpty() ? text("History") : out;
}

} // namespace

HistoryViewer *HistoryViewer::initAndShow(ManagedObject *userOrChat) {
    auto *viewer = new HistoryViewer(userOrChat);
    // Focus in the list would choose its first row; opening chooses nothing by itself.
    viewer->m_ui->searchField->setFocus();
    viewer->m_window->show();
    viewer->m_window->raise();
    viewer->m_window->activateWindow();
    return viewer;
}

QList<HistoryViewer *> HistoryViewer::all() { return registry(); }

HistoryViewer::HistoryViewer(ManagedObject *initialItem)
    : m_ui(std::make_unique<Ui::HistoryViewer>()), m_initialItem(initialItem) {
    registry().append(this);
    auto *window = new QMainWindow;
    m_ui->setupUi(window);
    m_window = window;
    // The window is not deleted by its own close. The close event reaches eventFilter, and the
    // controller's destructor deletes the window later through m_window.
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    window->installEventFilter(this);
    // The list pane keeps its width when the window is resized, and the text pane takes the extra
    // space.
    m_ui->splitter->setStretchFactor(0, 0);
    m_ui->splitter->setStretchFactor(1, 1);
    m_ui->splitter->setSizes({200, 560});
    m_ui->actionSave->setIcon(QIcon::fromTheme(QStringLiteral("document-save")));
    m_ui->actionPrint->setIcon(QIcon::fromTheme(QStringLiteral("document-print")));
    // The search icon is added only when the theme supplies one.
    if (const QIcon find = QIcon::fromTheme(QStringLiteral("edit-find")); !find.isNull())
        m_ui->searchField->addAction(find, QLineEdit::LeadingPosition);
    m_ui->searchField->installEventFilter(this);

    // rebuildList blocks this signal while it refills the list and calls selectionChanged itself
    // when the shown row has to change.
    connect(m_ui->userListTableView, &QListWidget::currentRowChanged, this, [this] { selectionChanged(); });
    connect(m_ui->actionSave, &QAction::triggered, this, &HistoryViewer::save);
    connect(m_ui->actionPrint, &QAction::triggered, this, &HistoryViewer::print);
    connect(m_ui->actionFind, &QAction::triggered, this, [this] {
        m_ui->searchField->setFocus();
        m_ui->searchField->selectAll();
    });
    connect(m_ui->actionFindNext, &QAction::triggered, this,
            [this] { find(m_ui->searchField->text(), false); });
    connect(m_ui->actionFindPrevious, &QAction::triggered, this,
            [this] { find(m_ui->searchField->text(), true); });
    connect(m_ui->actionCloseWindow, &QAction::triggered, window, &QWidget::close);
    // Incremental: the match grows from where it starts as the user types.
    connect(m_ui->searchField, &QLineEdit::textEdited, this, [this](const QString &typed) {
        QTextCursor at = m_ui->textView->textCursor();
        at.setPosition(at.selectionStart());
        m_ui->textView->setTextCursor(at);
        if (!typed.isEmpty()) find(typed, false);
    });
    // Range changes, when a page is added or the window is resized, can bring the end into view
    // just as scrolling can, so both signals check.
    QScrollBar *bar = m_ui->textView->verticalScrollBar();
    connect(bar, &QScrollBar::valueChanged, this, [this] { scrolled(); });
    connect(bar, &QScrollBar::rangeChanged, this, [this] { scrolled(); });

    // The list follows users and rooms coming and going, renamed users, and rooms that get
    // their first message.
    if (ManagedObjectContext *context = appManagedObjectContext()) {
        // Only insertions or deletions of users and chats matter here; rebuildSoon merges a burst
        // of them into one rebuild.
        auto listed = [this](ManagedObject *object) {
            if (dynamic_cast<User *>(object) || dynamic_cast<Chat *>(object)) rebuildSoon();
        };
        connect(context, &ManagedObjectContext::objectInserted, this, listed);
        connect(context, &ManagedObjectContext::objectDeleted, this, listed);
    }
    NotificationCenter &center = NotificationCenter::defaultCenter();
    m_listObservers << center.addObserver(QStringLiteral("userChangedHisName"), nullptr,
                                          [this](const Notification &) { rebuildSoon(); });
    // An object already in the list is left to the per-row observer added in selectionChanged. An
    // unlisted one, such as a room that just got its first message, needs a rebuild to appear.
    m_listObservers << center.addObserver(QStringLiteral("logUpdated"), nullptr,
                                          [this](const Notification &note) {
                                              for (const ListItem &row : m_leftList)
                                                  if (row.item() == note.object) return;
                                              rebuildSoon();
                                          });
    // Save and Print stay off until a row is chosen; the rebuild below may choose the initial row
    // and turn them on.
    m_ui->actionSave->setEnabled(false);
    m_ui->actionPrint->setEnabled(false);
    rebuildList();
}

HistoryViewer::~HistoryViewer() {
    registry().removeAll(this);
    forgetShownRow();
    for (NotificationCenter::Token token : m_listObservers)
        NotificationCenter::defaultCenter().removeObserver(token);
    // m_window is a QPointer, so this is null if the window is already gone, and deleting null
    // does nothing.
    delete m_window.data();
}

PrintingTextView *HistoryViewer::textView() const { return m_ui->textView; }
QListWidget *HistoryViewer::userListTableView() const { return m_ui->userListTableView; }
QLineEdit *HistoryViewer::searchField() const { return m_ui->searchField; }

// --- The list ---

void HistoryViewer::rebuildSoon() {
    // At most one rebuild is queued per pass of the event loop, and none after the window closed.
    if (m_rebuildQueued || m_closed) return;
    m_rebuildQueued = true;
    QMetaObject::invokeMethod(
        this, [this] { rebuildList(); }, Qt::QueuedConnection);
}

void HistoryViewer::rebuildList() {
    // The flag is cleared first, so a change arriving during this rebuild can queue another one.
    m_rebuildQueued = false;
    if (m_closed) return;
    m_leftList.clear();
    if (ManagedObjectContext *context = appManagedObjectContext()) {
        // A row without an id is a spare one, waiting for a new user.
        QList<User *> users =
            context->fetch<User>([](const User *u) { return !u->isDeleted() && !u->userId().isEmpty(); });
        QCollator collator;
        collator.setCaseSensitivity(Qt::CaseInsensitive);
        // Case-insensitive, locale-aware order by name. stable_sort keeps the fetch order for
        // equal names.
        std::stable_sort(users.begin(), users.end(), [&](const User *a, const User *b) {
            return collator.compare(a->name(), b->name()) < 0;
        });
        for (User *u : users) {
            ListItem row;
            row.setUser(u);
            m_leftList.append(row);
        }
        QList<std::pair<QDateTime, Chat *>> chats;
        for (Chat *chat : context->fetch<Chat>([](const Chat *c) { return !c->isDeleted(); }))
            if (const QDateTime first = chat->firstMessageDate(); first.isValid())
                chats.append({first, chat});
        // Rooms go oldest first by their first message date. Rooms without a valid date were left
        // out above, and rooms with an empty display name are left out below.
        std::stable_sort(chats.begin(), chats.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        for (const auto &[first, chat] : chats) {
            ListItem row;
            row.setChat(chat);
            if (!row.displayName().isEmpty()) m_leftList.append(row);
        }
    }

    QListWidget *list = m_ui->userListTableView;
    // Without the blocker, clear, addItem and setCurrentRow would each call selectionChanged with
    // a half-built list.
    const QSignalBlocker quiet(list);
    list->clear();
    // Only a single matching row is chosen. With no match m_initialItem stays set, so a later
    // rebuild, for example after the room gets its first message, can still choose it.
    int keep = -1, initial = -1, initialMatches = 0;
    for (int i = 0; i < m_leftList.size(); ++i) {
        const ListItem &row = m_leftList.at(i);
        list->addItem(new QListWidgetItem(row.icon(), row.displayName()));
        if (m_selected && row.item() == m_selected) keep = i;
        if (m_initialItem && row.item() == m_initialItem) {
            initial = i;
            ++initialMatches;
        }
    }
    // The row shown stays chosen, without reading its history again.
    if (keep >= 0) {
        list->setCurrentRow(keep);
        return;
    }
    if (initialMatches == 1) {
        // Chosen once: later rebuilds keep what the user chose instead.
        m_initialItem = nullptr;
        list->setCurrentRow(initial);
        list->scrollToItem(list->item(initial));
    } else {
        list->setCurrentRow(-1);
    }
    const int row = list->currentRow();
    // selectionChanged runs only when the chosen item differs from the shown one. For example, if
    // the shown row left the list, the current row is -1, the item is null and the text is
    // cleared. If nothing was shown and nothing is chosen, nothing happens.
    if ((row >= 0 ? m_leftList.at(row).item() : nullptr) != m_selected.data()) selectionChanged();
}

// --- The shown row ---

void HistoryViewer::forgetShownRow() {
    // Besides resetting the paging state, the generation bump makes every page already queued for
    // the old row drop itself. Disconnecting the watches keeps transfers of the old row from being
    // inserted later.
    if (m_logObserver) NotificationCenter::defaultCenter().removeObserver(m_logObserver);
    m_logObserver = 0;
    for (const QMetaObject::Connection &watch : m_runningWatches) disconnect(watch);
    m_runningWatches.clear();
    m_running.clear();
    m_shown.clear();
    m_logItemsDisplayed = 0;
    m_newestRead = nullptr;
    m_oldestRead = nullptr;
    m_firstPageRead = false;
    m_pageQueued = false;
    m_reachedEnd = false;
    ++m_generation;
}

void HistoryViewer::selectionChanged() {
    const int row = m_ui->userListTableView->currentRow();
    ManagedObject *item = row >= 0 && row < m_leftList.size() ? m_leftList.at(row).item() : nullptr;
    // Choosing the shown row again keeps its text and reading position.
    if (item && item == m_selected) return;
    forgetShownRow();
    m_selected = item;
    m_ui->actionSave->setEnabled(item != nullptr);
    m_ui->actionPrint->setEnabled(item != nullptr);
    if (!item) {
        m_ui->textView->clear();
        m_ui->textView->setPrintJobName(QString());
        return;
    }
    m_ui->textView->setPlainText(text("loading…"));
    m_ui->textView->setPrintJobName(m_leftList.at(row).displayName());
    m_logObserver = NotificationCenter::defaultCenter().addObserver(
        QStringLiteral("logUpdated"), item, [this](const Notification &) { updateLog(); });
    requestOlderPage();
}

void HistoryViewer::requestOlderPage() {
    // At most one page waits in the queue. After the end is reached, nothing more is read.
    if (m_pageQueued || m_reachedEnd || !m_selected || m_closed) return;
    m_pageQueued = true;
    QMetaObject::invokeMethod(
        this, [this, generation = m_generation] { loadOlderPage(generation); }, Qt::QueuedConnection);
}

void HistoryViewer::loadOlderPage(quint64 generation) {
    // A page asked for another row (or before a rebuild chose another) is dropped.
    if (generation != m_generation || !m_selected || m_closed) return;
    m_pageQueued = false;
    if (m_reachedEnd) return;
    // The first page is the newest PageSize entries. Each later page continues from the oldest
    // entry read, keyed by its receive time and row id.
    const QList<LogEntry *> page = m_oldestRead ? LogQuery::before(m_selected, m_oldestRead->timeReceived(),
                                                                   m_oldestRead->rowId(), PageSize)
                                                : LogQuery::newest(m_selected, PageSize);
    QTextDocument *document = m_ui->textView->document();
    const bool firstPage = !m_firstPageRead;
    if (firstPage) {
        // "loading…" goes.
        m_firstPageRead = true;
        document->clear();
    }
    QTextCursor cursor(document);
    cursor.beginEditBlock();
    // A short page, for example 37 of 50, marks the end. A history of exactly 100 entries needs a
    // third, empty read to get there.
    if (page.size() < PageSize) m_reachedEnd = true;
    if (!page.isEmpty()) {
        // Pages come newest first, so the newest read is set from the first page and the oldest
        // moves back with each page.
        if (!m_newestRead) m_newestRead = page.first();
        m_oldestRead = page.last();
    }
    // Every entry goes at the end. A transfer that is not put in does not grow m_shown, so the
    // index stays at the end.
    for (LogEntry *entry : page) insertEntry(entry, int(m_shown.size()), cursor);
    cursor.endEditBlock();
    // Reading and finding start at the newest entry.
    if (firstPage) m_ui->textView->moveCursor(QTextCursor::Start);
    // A short text leaves nothing to scroll: the next page is read at once.
    scrolled();
}

void HistoryViewer::scrolled() {
    if (!m_firstPageRead || m_reachedEnd || m_pageQueued) return;
    const QScrollBar *bar = m_ui->textView->verticalScrollBar();
    // With a maximum of 1000 and a viewport 300 high, any value from 700 on asks for a page. With
    // a short text the maximum is 0, the bound is negative and a page is asked for at once.
    if (bar->value() >= bar->maximum() - m_ui->textView->viewport()->height()) requestOlderPage();
}

void HistoryViewer::loadEverything() {
    while (m_selected && !m_reachedEnd && !m_closed) loadOlderPage(m_generation);
}

void HistoryViewer::updateLog() {
    // Before the first page, that page brings the new entries along.
    if (!m_selected || !m_firstPageRead || m_closed) return;
    // Only entries newer than the newest read, in pages that grow while each entry is new.
    QList<LogEntry *> fresh;
    // Page sizes grow 8, 32, 128 and so on. With 10 new entries, the first page of 8 is all new,
    // and the page of 32 finds the 10 and then an entry already read. The loop also ends when the
    // whole history fits in the page.
    for (int page = 8;; page *= 4) {
        const QList<LogEntry *> newest = LogQuery::newest(m_selected, page);
        fresh.clear();
        bool reachedRead = false;
        for (LogEntry *e : newest) {
            if (m_newestRead && !LogEntry::newerThan(e, m_newestRead)) {
                reachedRead = true;
                break;
            }
            fresh.append(e);
        }
        if (reachedRead || newest.size() < page) break;
    }
    if (fresh.isEmpty()) return;
    m_newestRead = fresh.first();
    // If the history was empty before, these entries also become the oldest read, so older pages
    // continue from them.
    if (!m_oldestRead) m_oldestRead = fresh.last();
    QTextCursor cursor(m_ui->textView->document());
    cursor.beginEditBlock();
    // Oldest first, each on top of the one before: every new block differs from the one below.
    bool added = false;
    // Inserting at index 0 from oldest to newest leaves the newest on top. Each one takes the
    // shade opposite the entry then first.
    for (auto it = fresh.crbegin(); it != fresh.crend(); ++it) added = insertEntry(*it, 0, cursor) || added;
    cursor.endEditBlock();
    // The scroll jumps to the top only when something was shown; transfers still running are only
    // watched.
    if (added) m_ui->textView->verticalScrollBar()->setValue(0);
}

int HistoryViewer::firstBlockOf(int index) const {
    int block = 0;
    // Entries of 2, 3 and 1 paragraphs give firstBlockOf(2) = 5.
    for (int i = 0; i < index && i < m_shown.size(); ++i) block += m_shown.at(i).blocks;
    return block;
}

// Odd entries use AlternateBase and even ones use Base, so both follow the view's palette.
QColor HistoryViewer::shade(bool odd) const {
    return m_ui->textView->palette().color(odd ? QPalette::AlternateBase : QPalette::Base);
}

bool HistoryViewer::insertEntry(LogEntry *entry, int at, QTextCursor &cursor) {
    if (auto *transfer = dynamic_cast<FileTransfer *>(entry);
        transfer && transfer->transferState() != FileTransfer::Complete) {
        if (mayStillFinish(transfer)) watchTransfer(transfer);
        return false;
    }
    const std::optional<EntryParts> parts = partsOf(entry);
    if (!parts) return false;
    // Each entry is a run of shaded paragraphs, its shade other than its neighbours'.
    at = std::clamp(at, 0, int(m_shown.size()));
    bool odd = true;
    if (at > 0)
        odd = !m_shown.at(at - 1).odd;
    else if (!m_shown.isEmpty())
        odd = !m_shown.first().odd;
    QTextBlockFormat block;
    block.setBackground(shade(odd));
    QTextDocument *document = m_ui->textView->document();
    // The paragraphs added are counted as the difference in block count, which m_shown needs to
    // locate entries later.
    int blocksBefore = document->blockCount();
    if (at < m_shown.size()) {
        // Before the entry now at that place: its first paragraph moves down with its format.
        const QTextBlock next = document->findBlockByNumber(firstBlockOf(at));
        cursor.setPosition(next.position());
        cursor.insertBlock(next.blockFormat(), next.charFormat());
        cursor.movePosition(QTextCursor::PreviousBlock);
        // The cursor now sits in the emptied paragraph above, which takes this entry's shade and
        // receives its header.
        cursor.setBlockFormat(block);
    } else if (m_shown.isEmpty() && document->isEmpty()) {
        // The empty text's one paragraph becomes the entry's first.
        cursor.movePosition(QTextCursor::Start);
        cursor.setBlockFormat(block);
        // An empty document already has one paragraph, so lowering the count makes it counted as
        // added. Header plus body then give 2 blocks from blockCount 1.
        --blocksBefore;
    } else {
        cursor.movePosition(QTextCursor::End);
        cursor.insertBlock(block);
    }
    const QPalette palette = m_ui->textView->palette();
    QTextCharFormat header;
    // Headers use the placeholder colour, which sets them apart from the body text.
    header.setForeground(palette.color(QPalette::PlaceholderText));
    cursor.insertText(parts->header, header);
    if (!parts->system) {
        const QTextCharFormat plain;
        cursor.insertBlock(block, plain);
        // What peers write is plain text, never markup.
        cursor.insertText(parts->body, plain);
        if (parts->link.isValid()) {
            QTextCharFormat link;
            link.setAnchor(true);
            link.setAnchorHref(parts->link.toString(QUrl::FullyEncoded));
            link.setForeground(palette.color(QPalette::Link));
            link.setFontUnderline(true);
            cursor.insertBlock(block, plain);
            cursor.insertText(text("Open Folder"), link);
        }
    }
    // One paragraph for a system entry, two for a message and three for a transfer with a folder
    // link.
    m_shown.insert(at, {entry, document->blockCount() - blocksBefore, odd});
    ++m_logItemsDisplayed;
    // Put between two entries, the ones below change shade until they alternate again.
    int firstBlock = firstBlockOf(at + 1);
    // Put between alternating entries, the new one matches the entry below it, and the flip runs
    // down the tail. Shades A B A with an insertion at 1 become A B then B A, and the flips make A
    // B A B.
    for (int i = at + 1; i < m_shown.size() && m_shown.at(i).odd == m_shown.at(i - 1).odd; ++i) {
        Shown &below = m_shown[i];
        below.odd = !below.odd;
        QTextBlockFormat shaded;
        shaded.setBackground(shade(below.odd));
        // The selection spans the entry's first to last paragraph. Merging changes only the
        // background and keeps the other block formats.
        QTextCursor paint(document->findBlockByNumber(firstBlock));
        paint.setPosition(document->findBlockByNumber(firstBlock + below.blocks - 1).position(),
                          QTextCursor::KeepAnchor);
        paint.mergeBlockFormat(shaded);
        firstBlock += below.blocks;
    }
    return true;
}

void HistoryViewer::watchTransfer(FileTransfer *transfer) {
    // m_running and m_runningWatches grow together, so an index in one names the matching
    // connection in the other.
    if (m_running.contains(transfer)) return;
    m_running.append(transfer);
    m_runningWatches << connect(transfer, &ManagedObject::attributeChanged, this,
                                [this, transfer](const QString &key, const QVariant &) {
                                    if (key == QLatin1String("transferState")) transferFinished(transfer);
                                });
}

void HistoryViewer::transferFinished(FileTransfer *transfer) {
    // A transfer still running stays watched. Any other final state that is not Complete drops the
    // watch without showing it.
    if (mayStillFinish(transfer)) return;
    const int index = m_running.indexOf(transfer);
    if (index < 0) return;
    m_running.removeAt(index);
    disconnect(m_runningWatches.takeAt(index));
    if (transfer->transferState() != FileTransfer::Complete) return;
    // In its place among the entries shown: before the first one older than it.
    int at = 0;
    // The transfer goes above the first shown entry that is not newer than it. A shown entry whose
    // object is gone also stops the scan.
    while (at < m_shown.size() && m_shown.at(at).entry && LogEntry::newerThan(m_shown.at(at).entry, transfer))
        ++at;
    QTextCursor cursor(m_ui->textView->document());
    cursor.beginEditBlock();
    insertEntry(transfer, at, cursor);
    cursor.endEditBlock();
}

// --- Text form, saving, printing, finding ---

QString HistoryViewer::entryText(LogEntry *entry) {
    // Gives the same lines as the paragraphs insertEntry draws: header, then body, then "Open
    // Folder" when there is a link. Entries with no parts give an empty string.
    const std::optional<EntryParts> parts = partsOf(entry);
    if (!parts) return {};
    QString out = parts->header + u'\n';
    if (parts->system) return out;
    out += parts->body + u'\n';
    if (parts->link.isValid()) out += text("Open Folder") + u'\n';
    return out;
}

QString HistoryViewer::historyText() const {
    QString out;
    if (!m_selected) return out;
    constexpr int Batch = 1000;
    // The whole history is read in batches of 1000, whatever pages the view holds. A short batch
    // ends the loop, and a history of exactly 1000 entries ends with one more read that returns
    // nothing.
    QList<LogEntry *> page = LogQuery::newest(m_selected, Batch);
    while (!page.isEmpty()) {
        for (LogEntry *entry : page) out += entryText(entry);
        if (page.size() < Batch) break;
        const LogEntry *last = page.last();
        page = LogQuery::before(m_selected, last->timeReceived(), last->rowId(), Batch);
    }
    return out;
}

QString HistoryViewer::suggestedFileName() const {
    // A row named "Ann/Bob" gives "Ann-Bob.txt", and an empty name gives the localized "History"
    // plus ".txt".
    return fileNameFrom(m_ui->textView->printJobName()) + QStringLiteral(".txt");
}

bool HistoryViewer::saveTo(const QString &path, QString *error) const {
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // write leaves any old file as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error) *error = file.errorString();
        return false;
    }
    file.write(historyText().toUtf8());
    if (!file.commit()) {
        if (error) *error = file.errorString();
        return false;
    }
    return true;
}

void HistoryViewer::save() {
    if (!m_selected || !m_window) return;
    // The dialog is window-modal and opened without blocking, and it deletes itself once closed;
    // the result arrives through fileSelected.
    auto *dialog = new QFileDialog(m_window, text("Save History"));
    dialog->setObjectName(QStringLiteral("savePanel"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilter(text("Text files (*.txt)"));
    dialog->setDefaultSuffix(QStringLiteral("txt"));
    dialog->selectFile(suggestedFileName());
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString &path) {
        QString error;
        // The alert appears only when saving failed and the window still exists.
        if (saveTo(path, &error) || !m_window) return;
        auto *alert = new QMessageBox(QMessageBox::Warning, text("The history could not be saved."), error,
                                      QMessageBox::Ok, m_window);
        alert->setObjectName(QStringLiteral("saveAlert"));
        alert->setAttribute(Qt::WA_DeleteOnClose);
        alert->setWindowModality(Qt::WindowModal);
        alert->open();
    });
    dialog->open();
}

void HistoryViewer::print() {
    if (!m_selected) return;
    // The whole history is printed, not only the pages read so far.
    m_ui->textView->printDocument([this] { loadEverything(); });
}

bool HistoryViewer::findInText(const QString &needle, bool backwards) {
    QTextDocument *document = m_ui->textView->document();
    const QTextCursor from = m_ui->textView->textCursor();
    // The search starts from the current cursor. The match becomes the selection, so the next
    // forward search begins after it.
    const QTextCursor found =
        document->find(needle, from, backwards ? QTextDocument::FindBackward : QTextDocument::FindFlags());
    if (found.isNull()) return false;
    m_ui->textView->setTextCursor(found);
    m_ui->textView->ensureCursorVisible();
    return true;
}

bool HistoryViewer::find(const QString &needle, bool backwards) {
    if (needle.isEmpty() || !m_selected) return false;
    // The order is the current text first. Going forward, each older page is read and searched in
    // turn. Then the search wraps to the other end: the top going forward, or the end of the fully
    // read history going backward. If nothing is found, the cursor returns to where it was.
    if (findInText(needle, backwards)) return true;
    // Going down, the older pages not read yet come next.
    if (!backwards) {
        while (!m_reachedEnd) {
            loadOlderPage(m_generation);
            if (findInText(needle, false)) return true;
        }
    }
    // Then from the other end.
    QTextCursor restart(m_ui->textView->document());
    if (backwards) {
        loadEverything();
        restart.movePosition(QTextCursor::End);
    }
    const QTextCursor before = m_ui->textView->textCursor();
    m_ui->textView->setTextCursor(restart);
    if (findInText(needle, backwards)) return true;
    m_ui->textView->setTextCursor(before);
    return false;
}

// --- Closing ---

bool HistoryViewer::eventFilter(QObject *watched, QEvent *event) {
    if (watched == m_window && event->type() == QEvent::Close) {
        // This falls through to the base filter, which lets the close go ahead.
        windowWillClose();
    } else if (watched == m_ui->searchField && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            // Return finds the next match and Shift+Return the previous one. Returning true keeps
            // the key from the line edit.
            find(m_ui->searchField->text(), key->modifiers().testFlag(Qt::ShiftModifier));
            return true;
        }
        if (key->key() == Qt::Key_Escape) {
            m_ui->textView->setFocus();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

void HistoryViewer::windowWillClose() {
    // The flag makes a second close harmless and stops queued rebuilds and pages. Clearing
    // m_listObservers keeps the destructor from removing them again, and deleteLater runs the
    // destructor, which deletes the window.
    if (m_closed) return;
    m_closed = true;
    forgetShownRow();
    for (NotificationCenter::Token token : m_listObservers)
        NotificationCenter::defaultCenter().removeObserver(token);
    m_listObservers.clear();
    deleteLater();
}

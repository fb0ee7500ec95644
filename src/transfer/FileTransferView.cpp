/*
 * Shows a file transfer as a widget embedded in a text document. insert puts an object replacement
 * character into the text; the character's format names this controller, which is registered as
 * the layout's handler for an object type of its own. The layout asks intrinsicSize for the
 * character's size and calls drawObject, which adopts the QTextEdit painting it and places a real
 * QFrame over the character; scheduleReposition and reposition keep the frame there as the layout
 * changes. The labels follow the transfer's attributes through transferChanged, and clicks or keys
 * on the two words become ContinueTransfer calls or open the received folder. The controller is a
 * child of the document and deletes itself when its character leaves the text.
 */
#include "transfer/FileTransferView.h"

#include "platform/defaults/Defaults.h"
#include "platform/strings/Strings.h"
#include "transfer/ByteCountFormatter.h"
#include "transfer/FILEserver.h"
#include "transfer/FileTransfer.h"
#include "ui_FileTransferView.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QDesktopServices>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextLayout>
#include <QTimer>

namespace {

QString text(const char *english) { return Strings::localized(QString::fromUtf8(english)); }

// Counts of 0 and 1 both take the singular.
QString noun(qint64 n) { return n < 2 ? text("file") : text("files"); }

QString size(qint64 bytes) { return FILEserver::byteCountFormatter().stringFromByteCount(bytes); }

// Each view is the handler of an object type of its own, so the text asks it alone about its
// character.
int nextObjectType() {
    // A static counter, so each call, and hence each view, gets a different type. The layout
    // therefore never hands one view's character to another view's handler.
    static int next = QTextFormat::UserObject + 0x100;
    return next++;
}

// Set on the frame, so the frame carries a pointer back to its controller.
const char *const ViewProperty = "murnavellFileTransferView";

} // namespace

// Returns null without a document or a transfer. Otherwise the controller is the document's
// QObject child and lives until the document goes or checkStillInText finds its character gone.
FileTransferView *FileTransferView::insert(QTextCursor &cursor, FileTransfer *transfer,
                                           const QTextCharFormat &format) {
    QTextDocument *document = cursor.document();
    if (!document || !transfer) return nullptr;
    auto *controller = new FileTransferView(transfer);
    controller->setParent(document);
    controller->m_document = document;
    controller->m_objectType = nextObjectType();
    QAbstractTextDocumentLayout *layout = document->documentLayout();
    layout->registerHandler(controller->m_objectType, controller);

    QTextCharFormat objectFormat(format);
    objectFormat.setObjectType(controller->m_objectType);
    // The controller pointer travels in the character's format, which is how at() finds it from a
    // position.
    objectFormat.setProperty(QTextFormat::UserProperty, QVariant::fromValue<QObject *>(controller));
    cursor.insertText(QString(QChar::ObjectReplacementCharacter), objectFormat);
    // Text put in front of the character later pushes this cursor along with it.
    controller->m_place = QTextCursor(document);
    // After insertText the cursor stands just past the new character, so one step back is the
    // character itself. For example, inserting at 40 leaves the cursor at 41 and m_place at 40.
    controller->m_place.setPosition(cursor.position() - 1);

    // Any edit may delete the character, so each change is checked. Layout changes may move it, so
    // they ask for a new place.
    connect(document, &QTextDocument::contentsChanged, controller, &FileTransferView::checkStillInText);
    connect(layout, &QAbstractTextDocumentLayout::update, controller, &FileTransferView::scheduleReposition);
    connect(layout, &QAbstractTextDocumentLayout::documentSizeChanged, controller,
            &FileTransferView::scheduleReposition);
    return controller;
}

FileTransferView *FileTransferView::at(QTextDocument *document, int position) {
    // A position outside the document's characters gives null before any cursor is made.
    if (!document || position < 0 || position >= document->characterCount()) return nullptr;
    QTextCursor cursor(document);
    cursor.setPosition(position);
    // charFormat gives the format of the character before the cursor, so one step forward reads
    // the character at `position` itself. qobject_cast yields null for characters that carry no
    // view.
    cursor.movePosition(QTextCursor::NextCharacter);
    return qobject_cast<FileTransferView *>(
        cursor.charFormat().property(QTextFormat::UserProperty).value<QObject *>());
}

FileTransferView::FileTransferView(FileTransfer *transfer)
    : m_ui(std::make_unique<Ui::FileTransferView>()), m_transfer(transfer) {
    // The frame has no parent until drawObject finds the text edit that paints the character.
    auto *view = new QFrame;
    m_ui->setupUi(view);
    view->setProperty(ViewProperty, QVariant::fromValue<QObject *>(this));
    view->setBackgroundRole(QPalette::AlternateBase);
    QPalette words = view->palette();
    words.setColor(QPalette::WindowText, words.color(QPalette::Link));
    // The words are reached with Tab too, underlined while they have the focus.
    for (QLabel *word : {m_ui->Allow, m_ui->Cancel}) {
        word->setPalette(words);
        word->setFocusPolicy(Qt::TabFocus);
        word->setStyleSheet(QStringLiteral("QLabel:focus { text-decoration: underline; }"));
    }
    // The frame and both words report to eventFilter, which turns presses into trackMouse calls.
    for (QWidget *w : {static_cast<QWidget *>(view), static_cast<QWidget *>(m_ui->Allow),
                       static_cast<QWidget *>(m_ui->Cancel)})
        w->installEventFilter(this);
    m_view = view;

    // A null transfer leaves every string empty and every word hidden; each updater checks for it.
    if (m_transfer) {
        connect(m_transfer, &ManagedObject::attributeChanged, this,
                [this](const QString &key, const QVariant &) { transferChanged(key); });
    }
    // Only the font size setting is acted on; other keys are ignored.
    connect(&Defaults::standard(), &Defaults::changed, this, [this](const QString &key) {
        if (key == QLatin1String("fontSize")) _updateSizes();
    });
    updateTopString();
    updateLeftString();
    updateAllowString();
    updateCancelString();
    updateProgress();
    _updateSizes();

    // Auto-accept applies only to an incoming transfer still waiting for an answer, and only when
    // the setting is on. Any attribute change the call makes reaches transferChanged, which is
    // connected above.
    if (m_transfer && m_transfer->incoming() && m_transfer->transferState() == FileTransfer::WaitingForAnswer &&
        Defaults::standard().boolForKey(QStringLiteral("fileTransferAutoAccept")))
        m_transfer->ContinueTransfer(FileTransfer::Transferring);
}

FileTransferView::~FileTransferView() {
    // The token exists only once attachTo has run.
    if (m_resizeToken) NotificationCenter::defaultCenter().removeObserver(m_resizeToken);
    // Unregistered so the layout keeps no handler pointer to this object once it is gone.
    if (m_document) m_document->documentLayout()->unregisterHandler(m_objectType, this);
    // m_view is a guarded pointer: if the frame was already deleted along with the viewport, this
    // deletes null.
    delete m_view.data();
}

QSize FileTransferView::viewSize() const { return QSize(int(m_currentWidth), int(m_currentHeight)); }

QTextEdit *FileTransferView::textView() const {
    // The frame's parent is the viewport set by attachTo, and the viewport's parent is the
    // QTextEdit; before attachment this gives null.
    QWidget *viewport = m_view ? m_view->parentWidget() : nullptr;
    return viewport ? qobject_cast<QTextEdit *>(viewport->parentWidget()) : nullptr;
}

// --- The strings ---

void FileTransferView::updateTopString() {
    // Unlike the other updaters, this one sets the text even when it has not changed.
    QString top;
    if (m_transfer) {
        const bool incoming = m_transfer->incoming();
        const qint64 files = m_transfer->filesNumber();
        const qint64 done = m_transfer->filesTransferred();
        switch (m_transfer->transferState()) {
        case FileTransfer::Canceled:
        case FileTransfer::Complete:
        case FileTransfer::Failed:
            // Ended states count the files that got through, not the files announced.
            top = Strings::format(incoming ? text("%d %@ received") : text("%d %@ sent"), {done, noun(done)});
            break;
        case FileTransfer::Transferring:
            // For example, 3 files with 1 done while sending gives "Sending 3 files; 2 left".
            top = Strings::format(incoming ? text("Receiving %d %@; %d left") : text("Sending %d %@; %d left"),
                                  {files, noun(files), files - done});
            break;
        case FileTransfer::AnswerTimedOut:
            top = incoming ? text("Response not given on time") : text("Response not received on time");
            break;
        case FileTransfer::NotAllowed:
            top = text("Recipient has no rights to accept files");
            break;
        case FileTransfer::NoFolderAccess:
            top = incoming ? text("No access to selected folder") : text("Recipient has no access to selected folder");
            break;
        case FileTransfer::WaitingForAnswer:
            top = incoming ? Strings::format(text("%d incoming %@"), {files, noun(files)})
                           : Strings::format(text("Ready to send %d %@ (%@)"),
                                             {files, noun(files), size(m_transfer->filesTotalSize())});
            break;
        // An unknown state number leaves the line empty.
        default:
            break;
        }
    }
    m_topString = top;
    m_ui->top->setText(top);
}

void FileTransferView::updateLeftString() {
    QString left;
    if (m_transfer) {
        switch (m_transfer->transferState()) {
        case FileTransfer::Canceled:
            left = text("Canceled");
            break;
        case FileTransfer::Transferring:
            // Partial counts may run ahead of the listed size by a chunk's padding.
            left = Strings::format(text("%@ left..."),
                                   {size(qMax<qint64>(0, m_transfer->filesTotalSize() - m_transfer->bytesReceived()))});
            break;
        case FileTransfer::AnswerTimedOut:
            left = text("Timed out");
            break;
        case FileTransfer::NotAllowed:
        case FileTransfer::NoFolderAccess:
        case FileTransfer::Failed:
            left = text("Failed");
            break;
        case FileTransfer::WaitingForAnswer:
            // The receiver sees the total size; the sender sees that it is waiting.
            left = m_transfer->incoming() ? Strings::format(QStringLiteral("(%@)"), {size(m_transfer->filesTotalSize())})
                                          : text("Waiting...");
            break;
        case FileTransfer::Complete:
            left = text("Complete");
            break;
        default:
            break;
        }
    }
    // Unchanged text is not set again.
    if (left == m_leftString && left.isNull() == m_leftString.isNull()) return;
    m_leftString = left;
    m_ui->left->setText(left);
}

void FileTransferView::updateAllowString() {
    QString allow;
    if (m_transfer && m_transfer->incoming() && m_transfer->transferState() == FileTransfer::WaitingForAnswer)
        allow = text("Accept");
    // QString == treats a null string as equal to an empty one, so nullness is compared too; a
    // null string means the word is hidden.
    if (allow == m_allowString && allow.isNull() == m_allowString.isNull()) return;
    m_allowString = allow;
    m_ui->Allow->setText(allow);
    // Visibility follows nullness, and trackMouse checks the same nullness before acting.
    m_ui->Allow->setVisible(!allow.isNull());
}

void FileTransferView::updateCancelString() {
    QString cancel;
    if (m_transfer) {
        const qint64 state = m_transfer->transferState();
        if (state == FileTransfer::Transferring || state == FileTransfer::WaitingForAnswer)
            cancel = text("Cancel");
        else if (state == FileTransfer::Complete && m_transfer->incoming())
            cancel = text("Open folder");
    }
    if (cancel == m_cancelString && cancel.isNull() == m_cancelString.isNull()) return;
    m_cancelString = cancel;
    m_ui->Cancel->setText(cancel);
    m_ui->Cancel->setVisible(!cancel.isNull());
    // A hidden word keeps the accessible name "Cancel" rather than an empty one.
    m_ui->Cancel->setAccessibleName(cancel.isNull() ? text("Cancel") : cancel);
}

void FileTransferView::updateProgress() {
    // The bar shows only while transferring; otherwise it is hidden and keeps its last value.
    const bool running = m_transfer && m_transfer->transferState() == FileTransfer::Transferring;
    m_ui->progress->setVisible(running);
    if (!running) return;
    const qint64 total = m_transfer->filesTotalSize();
    // Clamped to [0, total]. For example, a total of 2,000,000 with 2,000,300 counted gives
    // 2,000,000; a negative total clamps done to 0.
    const qint64 done = qBound<qint64>(0, m_transfer->bytesReceived(), qMax<qint64>(total, 0));
    // In floating point: a peer's announced size may be near the largest integer.
    m_ui->progress->setValue(total > 0 ? int(double(done) * 1000.0 / double(total)) : 0);
}

// Only three attributes are acted on. A state change can alter every part of the view, so
// everything is refreshed.
void FileTransferView::transferChanged(const QString &key) {
    if (key == QLatin1String("bytesReceived")) {
        updateLeftString();
        updateProgress();
    } else if (key == QLatin1String("filesTransferred")) {
        updateTopString();
    } else if (key == QLatin1String("transferState")) {
        updateTopString();
        updateLeftString();
        updateAllowString();
        updateCancelString();
        updateProgress();
    }
}

// --- Sizes and place ---

void FileTransferView::_updateSizes(bool relayout) {
    const qint64 textSize = Defaults::standard().integerForKey(QStringLiteral("fontSize"));
    // The size level is the font setting less three; for example, a font size of 24 gives level
    // 21.
    qint64 level = textSize - 3;
    const qint64 startLevel = level;
    const bool containerKnown = m_document && m_document->textWidth() > 0;
    const double containerWidth = containerKnown ? m_document->textWidth() : 0;
    if (containerKnown) {
        // For example, level 21 in a 400-wide container drops to 15; at 300 wide the next line
        // drops it on to 10.
        if (level == 21 && containerWidth < 440) level = 15;
        // The small level also catches font sizes of 14 or more in a container under 340. For
        // example, size 14 (level 11) at 330 wide becomes 10.
        if ((startLevel == 21 || textSize >= 14) && containerWidth < 340) level = 10;
    }
    // Any level other than 10 or 15 takes the large 400×80 view.
    double width = 400, height = 80;
    if (level == 10) {
        // Below a 280-wide container the small view narrows from 250 to 210.
        width = containerKnown && containerWidth < 280 ? 210 : 250;
        height = 45;
    } else if (level == 15) {
        width = 300;
        height = 55;
    }
    // Nothing is redone when neither the level nor the width has moved. The height follows from
    // the level, so it needs no check of its own.
    if (level == m_fontSize && width == m_currentWidth) return;
    m_currentWidth = width;
    m_currentHeight = height;
    m_fontSize = level;

    // The words follow the size level: the small view takes a smaller type, the large a larger.
    QFont font = QApplication::font();
    // A font given in pixels reports no point size; 10 points is used then.
    const double base = font.pointSizeF() > 0 ? font.pointSizeF() : 10.0;
    // Level 10 takes one point under the application font, level 15 the application font itself,
    // and any other level three points over.
    font.setPointSizeF(level == 10 ? base - 1 : level == 15 ? base : base + 3);
    QFont topFont = font;
    topFont.setBold(true);
    m_ui->top->setFont(topFont);
    for (QWidget *w : {static_cast<QWidget *>(m_ui->left), static_cast<QWidget *>(m_ui->Allow),
                       static_cast<QWidget *>(m_ui->Cancel)})
        w->setFont(font);
    // A fixed size, so the frame's own layout cannot grow it past what intrinsicSize reported.
    m_view->setFixedSize(viewSize());
    // Only this character's line is laid out again.
    if (relayout && m_document && !m_place.isNull()) m_document->markContentsDirty(m_place.position(), 1);
}

QSizeF FileTransferView::intrinsicSize(QTextDocument *, int, const QTextFormat &) {
    // Asked while the text is being laid out: the size found now is the answer, so no second
    // layout pass is asked for.
    _updateSizes(false);
    return QSizeF(m_currentWidth, m_currentHeight);
}

void FileTransferView::drawObject(QPainter *painter, const QRectF &rect, QTextDocument *doc, int,
                                  const QTextFormat &) {
    // Only the document this controller was made for is drawn.
    if (!m_view || doc != m_document) return;
    // The painter's device is the widget being painted; for any other device the cast gives null.
    auto *device = dynamic_cast<QWidget *>(painter->device());
    // The first paint by an edit whose viewport is this device and whose document is this one
    // attaches the frame; a paint on any other device attaches nothing.
    if (!m_view->parentWidget()) {
        auto *edit = device ? qobject_cast<QTextEdit *>(device->parentWidget()) : nullptr;
        if (!edit || edit->document() != doc || edit->viewport() != device) return;
        attachTo(edit);
    }
    // Paints on devices other than the frame's viewport do not move the frame.
    if (device != m_view->parentWidget()) return;
    // rect is mapped through the painter's transform into the device's own coordinates, where the
    // frame lives.
    const QRect frame = painter->transform().mapRect(rect).toAlignedRect();
    // The frame keeps its own size; only a changed place moves it.
    if (m_view->geometry() != frame) m_view->setGeometry(QRect(frame.topLeft(), viewSize()));
    if (!m_view->isVisible()) m_view->show();
}

void FileTransferView::attachTo(QTextEdit *edit) {
    // Once reparented into the viewport, the frame is clipped to the text area.
    m_view->setParent(edit->viewport());
    m_view->show();
    // Resize notices are taken only from this edit; the token is removed in the destructor.
    m_resizeToken = NotificationCenter::defaultCenter().addObserver(
        QStringLiteral("conversationResize"), static_cast<const void *>(edit), [this](const Notification &) {
            _updateSizes();
        });
}

void FileTransferView::scheduleReposition() {
    // Several layout signals in one turn give a single reposition. Nothing is scheduled before the
    // frame has a text view.
    if (m_repositionPending || !textView()) return;
    m_repositionPending = true;
    // A zero delay runs the reposition on a later turn of the event loop, after the current layout
    // work.
    QTimer::singleShot(0, this, [this] {
        m_repositionPending = false;
        reposition();
    });
}

void FileTransferView::reposition() {
    QTextEdit *edit = textView();
    if (!edit || !m_document || m_place.isNull()) return;
    const int position = m_place.position();
    const QTextBlock block = m_document->findBlock(position);
    QTextLayout *layout = block.isValid() ? block.layout() : nullptr;
    // The character's line within its block's layout. A position not laid out gives an invalid
    // line, and the frame is hidden.
    const QTextLine line = layout ? layout->lineForTextPosition(position - block.position()) : QTextLine();
    if (!line.isValid()) {
        m_view->hide();
        return;
    }
    const QRectF blockRect = m_document->documentLayout()->blockBoundingRect(block);
    // The y value puts the frame's bottom on the line's baseline. For example, a line at 100 with
    // ascent 14 and an 80-high view gives 34.
    const QPointF inText = blockRect.topLeft() + QPointF(line.cursorToX(position - block.position()),
                                                         line.y() + line.ascent() - m_currentHeight);
    // Document coordinates less the scroll offsets give viewport coordinates.
    const QPoint inViewport = (inText - QPointF(edit->horizontalScrollBar()->value(),
                                                edit->verticalScrollBar()->value()))
                                  .toPoint();
    m_view->setGeometry(QRect(inViewport, viewSize()));
    m_view->show();
}

void FileTransferView::checkStillInText() {
    if (!m_document) return;
    const int position = m_place.position();
    // m_place moves with edits. If the character there no longer names this controller, the
    // character was deleted.
    if (at(m_document, position) == this) return;
    // Cleared from the text: the view goes with its character.
    if (m_view) m_view->hide();
    // deleteLater, because this runs inside the document's contentsChanged signal.
    deleteLater();
}

// --- Clicks ---

bool FileTransferView::eventFilter(QObject *watched, QEvent *event) {
    // Keys are taken only on the words, which have Tab focus; the frame itself passes them on.
    if (event->type() == QEvent::KeyPress && m_view && watched != m_view) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) {
            // A key press acts as a click at the word's centre. The word's geometry contains its
            // own centre, so trackMouse picks that word.
            trackMouse(static_cast<QWidget *>(watched)->geometry().center());
            return true;
        }
    }
    if (event->type() == QEvent::MouseButtonPress && m_view) {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() == Qt::LeftButton) {
            auto *widget = static_cast<QWidget *>(watched);
            // A press on a word is mapped into the frame's coordinates before the hit test.
            const QPointF inView = widget == m_view ? mouse->position()
                                                    : QPointF(widget->mapTo(m_view, mouse->position().toPoint()));
            trackMouse(inView);
            // Left presses are consumed and go no further.
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

void FileTransferView::trackMouse(const QPointF &point) {
    if (!m_transfer) return;
    // A word that is not shown does nothing, wherever its field would be.
    if (!m_cancelString.isNull() && m_ui->Cancel->geometry().contains(point.toPoint())) {
        if (m_transfer->transferState() == FileTransfer::Complete) {
            const QUrl folder = m_transfer->folderPath();
            // Only a local file URL is opened.
            if (folder.isLocalFile()) QDesktopServices::openUrl(folder);
        } else {
            // ContinueTransfer ignores a decision that no longer fits the state, so a late click
            // has no effect.
            m_transfer->ContinueTransfer(FileTransfer::Canceled);
        }
    } else if (!m_allowString.isNull() && m_ui->Allow->geometry().contains(point.toPoint())) {
        m_transfer->ContinueTransfer(FileTransfer::Transferring);
    }
}

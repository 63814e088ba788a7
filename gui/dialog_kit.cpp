#include "gui/dialog_kit.hpp"

#include <QApplication>
#include <QBoxLayout>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>

#include <algorithm>

namespace stallwick::gui::dialogs {

namespace {

// Set on a dialog whose contents were moved into a scroll area.
constexpr char k_scrolled[] = "stallwick-scrolled";

QMargins marginsBetween(const QRect& outer, const QRect& inner)
{
    return { inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
        outer.bottom() - inner.bottom() };
}

// The frame around a window: its own once the window system has framed it; before
// that the frame of the window it opens over, which gets the same kind; else the
// style's guess of a title bar and border.
QMargins frameOf(const QWidget* window)
{
    const QMargins own = marginsBetween(window->frameGeometry(), window->geometry());
    if (!own.isNull())
        return own;
    if (const QWidget* parent = window->parentWidget()) {
        const QWidget* over = parent->window();
        const QMargins theirs = marginsBetween(over->frameGeometry(), over->geometry());
        if (!theirs.isNull())
            return theirs;
    }
    const QStyle* style = window->style();
    const int border = style->pixelMetric(QStyle::PM_MdiSubWindowFrameWidth, nullptr, window);
    return { border, style->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, window) + border, border, border };
}

const QScreen* screenOf(const QWidget* window)
{
    if (const QWidget* parent = window->parentWidget(); parent && parent->window()->isVisible())
        return parent->window()->screen();
    return window->screen();
}

// The least height at which every item of the layout gets its minimum at `width`, a
// word-wrapped label all the lines it needs.
int leastHeight(const QLayout* layout, int width)
{
    return layout->hasHeightForWidth() ? layout->totalMinimumHeightForWidth(width)
                                       : layout->totalMinimumSize().height();
}

// Moves every item of the dialog's layout but its button boxes into a scroll area
// that takes their place, so that they can be made smaller than they are. Only for
// a layout from top to bottom, as every dialog of ours has; false for any other.
bool scrollContents(QDialog* dialog)
{
    auto* top = qobject_cast<QBoxLayout*>(dialog->layout());
    if (!top || top->direction() != QBoxLayout::TopToBottom)
        return false;
    // Made inside the dialog and shown only when filled, so the moved widgets stay in
    // the dialog's window (and keep the focus) and show with the scroll area.
    auto* scroll = new QScrollArea(dialog);
    scroll->hide();
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* contents = new QWidget;
    scroll->setWidget(contents);
    auto* inner = new QVBoxLayout(contents);
    inner->setContentsMargins(0, 0, 0, 0);
    inner->setSpacing(top->spacing());
    int at = 0;
    int first = -1;
    while (at < top->count()) {
        QLayoutItem* item = top->itemAt(at);
        if (qobject_cast<QDialogButtonBox*>(item->widget())) {
            ++at;
            continue;
        }
        if (first < 0)
            first = at;
        const int stretch = top->stretch(at);
        top->takeAt(at);
        if (QWidget* widget = item->widget()) {
            const Qt::Alignment alignment = item->alignment();
            delete item;
            inner->addWidget(widget, stretch, alignment);
        } else if (QLayout* layout = item->layout()) {
            layout->setParent(nullptr);
            inner->addLayout(layout, stretch);
        } else {
            inner->addItem(item);
            inner->setStretch(inner->count() - 1, stretch);
        }
    }
    top->insertWidget(std::max(first, 0), scroll, 1);
    scroll->show();
    dialog->setProperty(k_scrolled, true);
    return true;
}

// Puts the window inside the room, frame and all; a window larger than the room
// keeps its top left corner in it, and one that lies inside stays where it is.
void placeInside(QWidget* window, const QRect& room)
{
    const QMargins frame = frameOf(window);
    const QRect available = room + frame;
    QRect placed = window->geometry() + frame;
    const QPoint wanted = placed.topLeft();
    placed.moveLeft(std::max(available.left(), std::min(placed.left(), available.right() - placed.width() + 1)));
    placed.moveTop(std::max(available.top(), std::min(placed.top(), available.bottom() - placed.height() + 1)));
    // move() places a window's frame.
    if (placed.topLeft() != wanted)
        window->move(placed.topLeft());
}

// Makes the window no larger than the room, and as tall as its word-wrapped texts
// need; a dialog's contents scroll when they cannot be made that small.
void fitSize(QWidget* window, const QRect& room)
{
    int width = std::min(window->width(), room.width());
    int height = window->height();
    if (QLayout* layout = window->layout()) {
        layout->activate();
        height = std::max(height, leastHeight(layout, width));
        auto* dialog = qobject_cast<QDialog*>(window);
        const bool tooBig = layout->totalMinimumSize().width() > room.width() || height > room.height();
        if (dialog && tooBig && !dialog->property(k_scrolled).toBool() && scrollContents(dialog))
            layout->activate();
        // A window whose parts cannot be made small enough (the main window, a dialog
        // that cannot scroll) may be made smaller than they would like: they are
        // squeezed, but the window fits and can be moved and sized.
        const QSize least = layout->totalMinimumSize();
        if (least.width() > room.width() || least.height() > room.height())
            window->setMinimumSize(least.boundedTo(room.size()));
        width = std::min(std::max(width, least.width()), room.width());
        height = std::max(height, leastHeight(layout, width));
    }
    window->resize(width, std::min(height, room.height()));
}

// Fits each dialog as it is shown: its size before QDialog centres it over its
// parent, and its place once it is there, as QDialog leaves the bottom of the frame
// out of its reckoning (and a message box, say, sizes itself only then).
class ScreenFit : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Resize)
            refitGrown(watched);
        if (event->type() != QEvent::Show || event->spontaneous() || !watched->isWidgetType())
            return false;
        auto* dialog = qobject_cast<QDialog*>(watched);
        if (!dialog || !dialog->isWindow())
            return false;
        const QRect room = screenRoom(dialog);
        if (room.isEmpty())
            return false;
        fitSize(dialog, room);
        QTimer::singleShot(0, dialog, [dialog] {
            const QRect now = screenRoom(dialog);
            if (!now.isEmpty())
                placeInside(dialog, now);
        });
        return false;
    }

private:
    // A shown dialog that its contents made larger (a text that came later) is fitted again
    // where it no longer fits its room, so its buttons stay on the screen.
    static void refitGrown(QObject* watched)
    {
        auto* dialog = qobject_cast<QDialog*>(watched);
        if (!dialog || !dialog->isWindow() || !dialog->isVisible())
            return;
        const QRect room = screenRoom(dialog);
        if (room.isEmpty() || room.contains(dialog->geometry()))
            return;
        if (dialog->width() > room.width() || dialog->height() > room.height())
            fitSize(dialog, room);
        placeInside(dialog, room);
    }
};

} // namespace

QDialogButtonBox* buttonBox(QDialog* dialog, const QString& acceptText, QPushButton** acceptButton)
{
    auto* box = new QDialogButtonBox(QDialogButtonBox::Cancel);
    *acceptButton = box->addButton(acceptText, QDialogButtonBox::AcceptRole);
    QObject::connect(box, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(box, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return box;
}

// Both rules are anchored at the very start and end of the text (\A and \z), so
// that a name with a line break after it does not pass as "$" would let it.
bool snapshotNamePattern(const QString& text)
{
    static const QRegularExpression rule(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z][A-Za-z0-9_-]{0,39}")));
    return rule.match(text).hasMatch();
}

bool guestNamePattern(const QString& text)
{
    static const QRegularExpression rule(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?")));
    return rule.match(text).hasMatch();
}

QString breakAnywhere(const QString& text)
{
    constexpr qsizetype k_longest = 24;
    constexpr qsizetype k_piece = 8;
    QString broken;
    qsizetype runStart = 0;
    const auto takeRun = [&](qsizetype end) {
        const QStringView run = QStringView(text).mid(runStart, end - runStart);
        if (run.size() <= k_longest) {
            broken += run;
            return;
        }
        qsizetype sincebreak = 0;
        for (qsizetype i = 0; i < run.size(); ++i) {
            broken += run[i];
            ++sincebreak;
            // Never between the two halves of a character outside the basic plane.
            if (sincebreak >= k_piece && i + 1 < run.size() && !run[i].isHighSurrogate()) {
                broken += QChar(0x200B);
                sincebreak = 0;
            }
        }
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (!text[i].isSpace())
            continue;
        takeRun(i);
        broken += text[i];
        runStart = i + 1;
    }
    takeRun(text.size());
    return broken;
}

QLabel* wrappedLabel(const QString& text, Qt::TextFormat format)
{
    auto* label = new QLabel(format == Qt::PlainText ? breakAnywhere(text) : text);
    label->setTextFormat(format);
    label->setWordWrap(true);
    return label;
}

QLabel* plainLabel(const QString& text)
{
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    return label;
}

void sizeTo(QDialog* dialog, int width)
{
    dialog->resize(width, dialog->sizeHint().height());
}

QRect screenRoom(const QWidget* window)
{
    const QScreen* screen = screenOf(window);
    if (!screen)
        return {};
    return screen->availableGeometry() - frameOf(window);
}

void fitToScreen(QWidget* window)
{
    const QRect room = screenRoom(window);
    if (room.isEmpty())
        return;
    fitSize(window, room);
    placeInside(window, room);
}

void fitDialogsToScreen()
{
    static QPointer<ScreenFit> fit;
    if (!fit && qApp) {
        fit = new ScreenFit(qApp);
        qApp->installEventFilter(fit);
    }
}

} // namespace stallwick::gui::dialogs

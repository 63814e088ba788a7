/*
 * Paints a remote console's picture and turns Qt input events into bridge calls. Frames come in
 * through fetchFrame, which has the bridge fill m_picture, reorders the copied pixels and
 * schedules a repaint. Painting and pointer mapping both go through pictureRect, so the drawn
 * place and the sent coordinates agree. Input is sent only after isInteractive holds, so attach
 * must come first, and detach stops it by zeroing the id. m_pressed remembers keys sent down until
 * their release, and m_lastClipboard keeps clipboard text from bouncing between the two sides.
 */
#include "gui/console_view.hpp"

#include "gui/core.hpp"
#include "gui/key_tables.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>
#include <QWheelEvent>

#include <algorithm>
#include <bit>
#include <cmath>

namespace stallwick::gui {

namespace {

constexpr QColor k_background(0x18, 0x18, 0x18);
constexpr int k_darkeningAlpha = 110;
// Compared with QString::size(), so it counts UTF-16 units; the UTF-8 bytes sent can be up to
// three times as many.
constexpr qsizetype k_longestClipboard = 262144;
constexpr int k_wheelNotch = 120;
constexpr double k_topEdge = 3.0;

// The cast is unchecked: callers must have seen a key event type first.
bool isTab(const QEvent* event)
{
    const auto* key = static_cast<const QKeyEvent*>(event);
    return key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab;
}

} // namespace

ConsoleView::ConsoleView(Core* core, QWidget* parent)
    : QWidget(parent)
    , m_core(core)
{
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_MouseTracking);
    setMinimumSize(320, 200);
    // Qt no longer clears the widget before painting, so paintEvent has to cover the whole exposed
    // region itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_InputMethodEnabled, false);
    setAccessibleName(tr("Console picture"));
    // A change made while the view lacks focus is not lost: focusInEvent pushes the clipboard
    // later.
    connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, [this] {
        if (hasFocus())
            pushClipboard();
    });
}

BridgeHandle* ConsoleView::bridge() const
{
    return m_core->bridge();
}

void ConsoleView::attach(quint64 id, bool viewOnly)
{
    m_consoleId = id;
    m_viewOnly = viewOnly;
    m_pressed.clear();
    setCursor(viewOnly ? Qt::ArrowCursor : Qt::CrossCursor);
    fetchFrame();
}

void ConsoleView::detach()
{
    // With the id at 0 no release can be sent any more, so the memos are simply dropped.
    m_consoleId = 0;
    m_pressed.clear();
    unsetCursor();
    update();
}

void ConsoleView::fetchFrame()
{
    if (m_consoleId == 0)
        return;
    // Non-const bits() detaches a shared image, so a copy taken from picture() keeps its old
    // pixels.
    uchar* pixels = m_picture.isNull() ? nullptr : m_picture.bits();
    FrameInfo info = bridge_console_frame(
        bridge(), m_consoleId, pixels, std::uint32_t(m_picture.width()), std::uint32_t(m_picture.height()));
    if (info.present == 0 || info.width == 0 || info.height == 0)
        return;
    if (int(info.width) == m_picture.width() && int(info.height) == m_picture.height()) {
        // Unchanged pixels must not be converted: toNativeOrder swaps red and blue, and a second
        // pass would swap them back.
        if (info.changed == 1) {
            toNativeOrder(m_picture, info);
            updatePictureArea(info);
        }
        return;
    }
    // The bridge writes straight into the image's own pixels; a new image only
    // when the console's size changed.
    m_picture = QImage(int(info.width), int(info.height), QImage::Format_RGB32);
    m_picture.fill(Qt::black);
    FrameInfo whole = bridge_console_frame(bridge(), m_consoleId, m_picture.bits(), info.width, info.height);
    if (whole.changed == 1)
        toNativeOrder(m_picture, whole);
    // Emitted after the conversion, so a slot reading picture() finds the new size with its pixels
    // already in order.
    emit resized();
    if (whole.changed == 1)
        update();
}

// The bridge writes R, G, B, A bytes; the picture keeps them as Format_RGB32
// (0xAARRGGBB words), which Qt paints into the backing store by plain copies.
// Turned once here, for the part just copied, rather than on every paint.
void ConsoleView::toNativeOrder(QImage& picture, const FrameInfo& area)
{
    static_assert(std::endian::native == std::endian::little, "the pixel words are read little-endian");
    // The right and bottom edges are exclusive, and are clamped so that no write leaves the image.
    const std::uint32_t right = std::min<std::uint32_t>(area.right, std::uint32_t(picture.width()));
    const std::uint32_t bottom = std::min<std::uint32_t>(area.bottom, std::uint32_t(picture.height()));
    // Without this the unsigned subtraction below would wrap to a huge width.
    if (area.left >= right)
        return;
    const std::size_t width = right - area.left;
    for (std::uint32_t y = area.top; y < bottom; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(picture.scanLine(int(y))) + area.left;
        for (std::size_t x = 0; x < width; ++x) {
            const std::uint32_t v = row[x];
            // Green and alpha stay, red and blue trade places: bytes 11 22 33 FF read as
            // 0xFF332211 and become 0xFF112233.
            row[x] = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
        }
    }
}

// Repaints the widget area of the picture's changed part, one pixel more on each
// side for what smooth scaling spreads.
void ConsoleView::updatePictureArea(const FrameInfo& info)
{
    // For an 800 x 600 picture drawn at twice its size from 0,0, changed columns 10 to 20 cover x
    // 20 to 40, and 19 to 41 is repainted.
    const QRectF drawn = pictureRect();
    const double sx = drawn.width() / m_picture.width();
    const double sy = drawn.height() / m_picture.height();
    const QRectF area(drawn.x() + info.left * sx, drawn.y() + info.top * sy, (info.right - info.left) * sx,
        (info.bottom - info.top) * sy);
    update(area.toAlignedRect().adjusted(-1, -1, 1, 1));
}

void ConsoleView::setFit(bool fit)
{
    m_fit = fit;
    update();
}

void ConsoleView::setKeysByPlace(bool byPlace)
{
    m_keysByPlace = byPlace;
}

void ConsoleView::setShareClipboard(bool share)
{
    m_shareClipboard = share;
    // Forgetting the last text lets the same clipboard content be sent again after sharing is
    // switched.
    m_lastClipboard = QString();
    if (share && hasFocus())
        pushClipboard();
}

void ConsoleView::pushClipboard()
{
    if (!m_shareClipboard || !isInteractive())
        return;
    const QString text = QGuiApplication::clipboard()->text(QClipboard::Clipboard);
    if (text.isEmpty() || text == m_lastClipboard || text.size() > k_longestClipboard)
        return;
    m_lastClipboard = text;
    // The UTF-8 buffer is a temporary that lives only until this call returns.
    m_calls.clipboard(bridge(), m_consoleId, text.toUtf8().constData());
}

void ConsoleView::receiveClipboard(const QString& text)
{
    // Stored before setText, because that raises dataChanged, whose handler would otherwise push
    // the text straight back to the guest.
    m_lastClipboard = text;
    QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
}

// Call this while the console is still interactive; otherwise sendKey drops the releases and the
// memos are cleared all the same.
void ConsoleView::releaseAllKeys()
{
    for (auto it = m_pressed.cbegin(); it != m_pressed.cend(); ++it)
        sendKey(it->keysym, false, it->scanCode);
    m_pressed.clear();
}

void ConsoleView::sendKey(int keysym, bool pressed, int scanCode)
{
    if (!isInteractive() || keysym == 0)
        return;
    const std::uint8_t down = pressed ? 1 : 0;
    // A scan code of 0 falls back to the keysym, even when keys go by place.
    if (m_keysByPlace && scanCode != 0)
        m_calls.scancode(bridge(), m_consoleId, std::uint32_t(keysym), std::uint32_t(scanCode), down);
    else
        m_calls.keysym(bridge(), m_consoleId, std::uint32_t(keysym), down);
}

void ConsoleView::sendPointer(QPointF position)
{
    if (m_picture.isNull() || !isInteractive())
        return;
    const QRectF drawn = pictureRect();
    if (drawn.width() <= 0 || drawn.height() <= 0)
        return;
    const int w = m_picture.width();
    const int h = m_picture.height();
    // Truncated towards zero, then kept on the picture: the margins land on its edge.
    int x = int(w * (position.x() - drawn.left()) / drawn.width());
    // With an 800 pixel wide picture drawn 400 wide from x 100, position 300 gives 800 * 200 / 400
    // = 400, while position 50 gives -200 / 2 = -100 and is clamped to 0.
    int y = int(h * (position.y() - drawn.top()) / drawn.height());
    x = std::max(std::min(x, w - 1), 0);
    y = std::max(std::min(y, h - 1), 0);
    m_calls.pointer(bridge(), m_consoleId, std::uint32_t(x), std::uint32_t(y));
}

QRectF ConsoleView::pictureRect() const
{
    if (m_picture.isNull())
        return {};
    const double W = width();
    const double H = height();
    const double w = m_picture.width();
    const double h = m_picture.height();
    // The smaller ratio keeps the proportions. An 800 x 600 picture in a 1000 x 900 widget gets
    // 1.25 and is drawn 1000 x 750 at 0,75; without fit it stays 800 x 600 at 100,150.
    double s = std::min(W / w, H / h);
    if (!m_fit)
        s = std::min(s, 1.0);
    return { (W - s * w) / 2, (H - s * h) / 2, s * w, s * h };
}

int ConsoleView::keysymFor(const QKeyEvent* event)
{
    return keysymForKey(event->key(), event->modifiers(), event->text());
}

int ConsoleView::scanCodeFor(quint32 native, const QString& platform)
{
    return scanCodeForNative(native, platform);
}

// Identifies the physical key where possible, since key() can differ between press and release:
// Shift+1 may go down as an exclamation mark and come up as 1. The top bit keeps scan codes apart
// from Qt key values.
int ConsoleView::memoKey(const QKeyEvent* event)
{
    const quint32 native = event->nativeScanCode();
    return native != 0 ? int(native | 0x80000000u) : event->key();
}

bool ConsoleView::event(QEvent* event)
{
    if (isInteractive()) {
        // The guest has the keyboard: no shortcut of ours, and Tab stays here.
        if (event->type() == QEvent::ShortcutOverride) {
            event->accept();
            return true;
        }
        // QWidget::event would use Tab to move the focus before keyPressEvent saw it.
        if (event->type() == QEvent::KeyPress && isTab(event)) {
            keyPressEvent(static_cast<QKeyEvent*>(event));
            return true;
        }
        if (event->type() == QEvent::KeyRelease && isTab(event)) {
            keyReleaseEvent(static_cast<QKeyEvent*>(event));
            return true;
        }
    }
    return QWidget::event(event);
}

void ConsoleView::keyPressEvent(QKeyEvent* event)
{
    if (!isInteractive()) {
        QWidget::keyPressEvent(event);
        return;
    }
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    const auto both = Qt::ControlModifier | Qt::AltModifier;
    if (enter && (event->modifiers() & both) == both) {
        // Ctrl and Alt have usually gone to the guest as pressed by now, so they are released
        // before escapeKey is emitted. Enter itself is neither sent nor remembered.
        releaseAllKeys();
        emit escapeKey();
        event->accept();
        return;
    }
    const int memo = memoKey(event);
    KeyMemo sent;
    // An auto-repeat sends what the first press sent, even if the modifiers have changed since.
    if (auto held = m_pressed.constFind(memo); held != m_pressed.cend()) {
        sent = *held;
    } else {
        sent.scanCode = scanCodeFor(event->nativeScanCode(), QGuiApplication::platformName());
        sent.keysym = keysymFor(event);
        if (sent.keysym == 0)
            return;
    }
    m_pressed.insert(memo, sent);
    sendKey(sent.keysym, true, sent.scanCode);
    event->accept();
}

void ConsoleView::keyReleaseEvent(QKeyEvent* event)
{
    if (!isInteractive()) {
        QWidget::keyReleaseEvent(event);
        return;
    }
    event->accept();
    // A held key reaches the guest as repeated presses and one release.
    if (event->isAutoRepeat())
        return;
    const auto held = m_pressed.find(memoKey(event));
    // Nothing is remembered when releaseAllKeys already let the key go, or when its press had no
    // keysym.
    if (held == m_pressed.end())
        return;
    const KeyMemo sent = *held;
    m_pressed.erase(held);
    sendKey(sent.keysym, false, sent.scanCode);
}

void ConsoleView::sendButton(Qt::MouseButton button, bool pressed)
{
    std::uint32_t number;
    switch (button) {
    case Qt::LeftButton:
        number = 0;
        break;
    case Qt::MiddleButton:
        number = 1;
        break;
    case Qt::RightButton:
        number = 2;
        break;
    default:
        return;
    }
    if (isInteractive())
        m_calls.button(bridge(), m_consoleId, number, pressed ? 1 : 0);
}

void ConsoleView::mousePressEvent(QMouseEvent* event)
{
    setFocus(Qt::MouseFocusReason);
    // The position goes first, so that the button acts where the pointer is now.
    sendPointer(event->position());
    sendButton(event->button(), true);
}

void ConsoleView::mouseReleaseEvent(QMouseEvent* event)
{
    sendPointer(event->position());
    sendButton(event->button(), false);
}

void ConsoleView::mouseMoveEvent(QMouseEvent* event)
{
    sendPointer(event->position());
    const bool there = event->position().y() < k_topEdge;
    // Signals only when the pointer crosses the edge, not on each move; this also works in a
    // view-only console.
    if (there != m_atTop) {
        m_atTop = there;
        emit atTopEdge(there);
    }
}

void ConsoleView::wheelEvent(QWheelEvent* event)
{
    if (!isInteractive()) {
        QWidget::wheelEvent(event);
        return;
    }
    // Fine-grained wheels send nothing until a whole notch has gathered.
    const int angle = event->angleDelta().y() + m_wheelRest;
    const int steps = angle / k_wheelNotch;
    // Three turns of 50 give 0, 0 and 1 step, leaving 30. Division truncates towards zero, so -150
    // gives -1 step and leaves -30.
    m_wheelRest = angle - k_wheelNotch * steps;
    if (steps != 0)
        m_calls.wheel(bridge(), m_consoleId, 1, steps);
    event->accept();
}

void ConsoleView::focusInEvent(QFocusEvent* event)
{
    pushClipboard();
    update();
    QWidget::focusInEvent(event);
}

void ConsoleView::focusOutEvent(QFocusEvent* event)
{
    // The releases of held keys would go to another widget, leaving them down in the guest.
    releaseAllKeys();
    update();
    QWidget::focusOutEvent(event);
}

void ConsoleView::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    const QRectF drawn = pictureRect();
    if (m_picture.isNull()) {
        painter.fillRect(event->rect(), k_background);
        return;
    }
    const bool scaled = drawn.width() != m_picture.width();
    // An 800 pixel picture in an 801 pixel widget starts at 0.5, so it is unscaled yet not on
    // whole pixels.
    const bool onPixels = !scaled && drawn.topLeft() == QPointF(drawn.toRect().topLeft());
    // Only the margins get the background: the picture covers the rest, and
    // filling under it would cost a second pass over every pixel.
    const QRect inner = onPixels ? drawn.toRect() : drawn.toAlignedRect().adjusted(1, 1, -1, -1);
    for (const QRect& part : QRegion(event->rect()).subtracted(QRegion(inner)))
        painter.fillRect(part, k_background);

    // The bridge's pixels are opaque: copied, not blended.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, scaled);
    if (onPixels)
        painter.drawImage(drawn.toRect().topLeft(), m_picture);
    else
        painter.drawImage(drawn, m_picture);
    // The translucent darkening below needs blending; in Source mode it would replace the picture.
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);

    if (m_consoleId == 0)
        painter.fillRect(drawn, QColor(0, 0, 0, k_darkeningAlpha));
    if (hasFocus() && isInteractive()) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(palette().brush(QPalette::Current, QPalette::Highlight), 2.0));
        // The pen is 2 wide and centred on its path, so an inset of 1 keeps the focus frame inside
        // the picture.
        painter.drawRect(QRectF(drawn.left() + 1, drawn.top() + 1, drawn.width() - 2, drawn.height() - 2));
    }
}

} // namespace stallwick::gui

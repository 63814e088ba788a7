#pragma once

// The picture of an open guest console, and the keys, pointer, buttons, wheel
// and clipboard text sent to it. Talks to the bridge's console functions
// directly, on the GUI thread; each call only queues work for the console's
// own thread. The view never opens or closes a console.

#include "ffi/bridge.h"

#include <QHash>
#include <QImage>
#include <QString>
#include <QWidget>

#include <cstdint>

class QKeyEvent;

namespace stallwick::gui {

class Core;

// The bridge's console input functions, replaceable as a whole so that a test
// can see what was sent (and still pass it on).
struct ConsoleCalls {
    void (*keysym)(BridgeHandle*, std::uint64_t, std::uint32_t, std::uint8_t) = bridge_console_keysym;
    void (*scancode)(BridgeHandle*, std::uint64_t, std::uint32_t, std::uint32_t, std::uint8_t)
        = bridge_console_scancode;
    void (*pointer)(BridgeHandle*, std::uint64_t, std::uint32_t, std::uint32_t) = bridge_console_pointer;
    void (*button)(BridgeHandle*, std::uint64_t, std::uint32_t, std::uint8_t) = bridge_console_button;
    void (*wheel)(BridgeHandle*, std::uint64_t, std::uint32_t, std::int32_t) = bridge_console_wheel;
    void (*clipboard)(BridgeHandle*, std::uint64_t, const char*) = bridge_console_clipboard;
};

class ConsoleView : public QWidget {
    Q_OBJECT

public:
    // The core is not owned; it must outlive the view. Its bridge handle is
    // where every console call goes.
    explicit ConsoleView(Core* core, QWidget* parent = nullptr);

    // Shows console `id`; with view only nothing the user does is sent.
    void attach(quint64 id, bool viewOnly);
    // Lets the console go; its last picture stays, darkened.
    void detach();
    // Copies what changed of the console's picture and repaints that part.
    void fetchFrame();

    void setFit(bool fit);
    void setKeysByPlace(bool byPlace);
    void setShareClipboard(bool share);
    // Hands the local clipboard text to the guest, when shared and not sent already.
    void pushClipboard();
    // Text copied in the guest: remembered, so that it never goes back, and put on
    // the local clipboard.
    void receiveClipboard(const QString& text);
    void releaseAllKeys();
    void sendKey(int keysym, bool pressed, int scanCode);
    void sendPointer(QPointF position);

    // Where the picture is drawn in the widget; empty without a picture.
    QRectF pictureRect() const;

    // Turns the R, G, B, A bytes the bridge wrote into `area` of a Format_RGB32
    // picture into its pixel order; the rest of the picture is left alone.
    static void toNativeOrder(QImage& picture, const FrameInfo& area);

    static int keysymFor(const QKeyEvent* event);
    static int scanCodeFor(quint32 native, const QString& platform);

    quint64 consoleId() const { return m_consoleId; }
    bool isViewOnly() const { return m_viewOnly; }
    const QImage& picture() const { return m_picture; }
    bool fit() const { return m_fit; }
    bool keysByPlace() const { return m_keysByPlace; }
    bool shareClipboard() const { return m_shareClipboard; }
    const QString& lastClipboard() const { return m_lastClipboard; }
    void setLastClipboard(const QString& text) { m_lastClipboard = text; }
    bool isInteractive() const { return m_consoleId != 0 && !m_viewOnly; }

    void setCalls(const ConsoleCalls& calls) { m_calls = calls; }

signals:
    void resized();
    void escapeKey();
    void atTopEdge(bool there);

protected:
    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // What was sent for a key press, so its release names the same key.
    struct KeyMemo {
        int keysym = 0;
        int scanCode = 0;
    };

    static int memoKey(const QKeyEvent* event);
    void sendButton(Qt::MouseButton button, bool pressed);
    void updatePictureArea(const FrameInfo& info);
    BridgeHandle* bridge() const;

    bool m_keysByPlace = true;
    bool m_shareClipboard = false;
    QString m_lastClipboard;
    QImage m_picture;
    quint64 m_consoleId = 0;
    bool m_viewOnly = false;
    Core* m_core;
    bool m_fit = true;
    QHash<int, KeyMemo> m_pressed;
    bool m_atTop = false;
    int m_wheelRest = 0;
    ConsoleCalls m_calls;
};

} // namespace stallwick::gui

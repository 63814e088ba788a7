// The saved window layout, read through before Qt is given it: restoreGeometry checks only the
// header of a geometry, and restoreState trusts the counts of a layout, so a cut or damaged
// value would put the window in the corner at its smallest size, hold the program for minutes
// reading on past the end, or index past the four dock areas. Both readers only answer
// whether the bytes read whole; Qt still applies them.
//
// Geometry (QWidget::saveGeometry, QDataStream version Qt_4_0, big-endian):
//   quint32 magic 0x1D9D0CB, quint16 major (1 to 3), quint16 minor,
//   QRect frame, QRect normal, qint32 screen, quint8 maximised, quint8 full screen,
//   qint32 screen width (major 2 and later), QRect placed (major 3 and later).
// Refused: another magic or major, a value that ends early, a frame, normal or placed
// rectangle that is not valid.
//
// Layout (QMainWindow::saveState, QDataStream version Qt_6_4, big-endian):
//   qint32 marker 0xff, qint32 version 0, then parts to the end, each a quint8 tag:
//   0xfe toolbars, 0xfc toolbars (extended): qint32 lines, each qint32 area (0 to 3) and
//     qint32 count of toolbars, each a QString name, quint8 shown and 3 ints (4 extended);
//   0xfd docks: qint32 count of areas (0 to 4), each qint32 area (0 to 3), 2 ints and a
//     group of dock items; then 2 ints of the central size and 4 corners;
//   0xf9 floating tabs: 4 ints and a group of dock items.
//   A group of dock items is a quint8 kind (0xfc sequence, 0xfa tabs, which adds an int),
//   a quint8, a qint32 count and the items, each a quint8 tag: 0xfb a dock widget (a QString
//   name, a quint8 of flags, 4 ints) or 0xfc a nested group (4 ints, then the group).
// Refused: another marker or version, an unknown tag, an area outside the four, a count
// larger than the bytes left could hold, groups nested deeper than 32, a value that ends
// early.

#include "gui/saved_layout.hpp"

#include <QDataStream>
#include <QIODevice>
#include <QRect>

namespace stallwick::gui {

namespace {

// Reads QMainWindow::saveState's bytes as restoreState does, and answers whether they can be
// read whole: every count within what follows it, every dock area one of the four, nothing
// read past the end. restoreState trusts the counts: a damaged layout with a count of
// millions holds the program for minutes as it reads on past the end, and a dock area
// beyond the four is used as an index.
class LayoutReader {
public:
    explicit LayoutReader(const QByteArray& bytes)
        : m_stream(bytes)
        , m_size(bytes.size())
    {
        m_stream.setVersion(QDataStream::Qt_6_4);
    }

    bool readWhole()
    {
        const qint32 marker = readInt();
        const qint32 version = readInt();
        if (!good() || marker != 0xff || version != 0)
            return false;
        while (good() && !m_stream.atEnd()) {
            const quint8 part = readByte();
            const bool read = part == k_toolBars || part == k_toolBarsEx ? readToolBars(part)
                : part == k_docks                                        ? readDocks()
                : part == k_floatingTabs                                 ? readFloatingTabs()
                                                                         : false;
            if (!read)
                return false;
        }
        return good();
    }

private:
    static constexpr quint8 k_toolBars = 0xfe;
    static constexpr quint8 k_toolBarsEx = 0xfc;
    static constexpr quint8 k_docks = 0xfd;
    static constexpr quint8 k_floatingTabs = 0xf9;
    static constexpr quint8 k_sequence = 0xfc;
    static constexpr quint8 k_tabs = 0xfa;
    static constexpr quint8 k_widget = 0xfb;
    static constexpr qint32 k_areas = 4;
    static constexpr int k_deepest = 32;

    bool good() const { return m_stream.status() == QDataStream::Ok; }
    qint64 left() const { return m_size - m_stream.device()->pos(); }
    // A count of items of at least `each` bytes that can all be there.
    bool fits(qint32 count, qint64 each) const { return count >= 0 && count <= left() / each; }

    quint8 readByte()
    {
        quint8 value = 0;
        m_stream >> value;
        return value;
    }
    qint32 readInt()
    {
        qint32 value = 0;
        m_stream >> value;
        return value;
    }
    void skipInts(int count)
    {
        for (int i = 0; i < count; ++i)
            readInt();
    }
    QString readText()
    {
        QString value;
        m_stream >> value;
        return value;
    }

    // Toolbar lines, each an area and its toolbars: a name, shown, place, size, and packed
    // geometry (one int, or two in the extended form).
    bool readToolBars(quint8 part)
    {
        const qint64 item = part == k_toolBarsEx ? 21 : 17;
        const qint32 lines = readInt();
        if (!good() || !fits(lines, 8))
            return false;
        for (qint32 line = 0; line < lines; ++line) {
            const qint32 area = readInt();
            const qint32 count = readInt();
            if (!good() || area < 0 || area >= k_areas || !fits(count, item))
                return false;
            for (qint32 i = 0; i < count && good(); ++i) {
                readText();
                readByte();
                skipInts(part == k_toolBarsEx ? 4 : 3);
            }
        }
        return good();
    }

    // The dock areas in use, each its area, size and items, then the central size and corners.
    bool readDocks()
    {
        const qint32 count = readInt();
        if (!good() || count < 0 || count > k_areas)
            return false;
        for (qint32 i = 0; i < count; ++i) {
            const qint32 area = readInt();
            skipInts(2);
            if (!good() || area < 0 || area >= k_areas || !readDockItems(0))
                return false;
        }
        skipInts(2 + 4);
        return good();
    }

    bool readFloatingTabs()
    {
        skipInts(4);
        return good() && readDockItems(0);
    }

    // A sequence or tab group of dock items: dock widgets (a name, flags, four ints) and
    // nested groups (four ints, then the group).
    bool readDockItems(int depth)
    {
        const quint8 kind = readByte();
        if (!good() || depth > k_deepest || (kind != k_sequence && kind != k_tabs))
            return false;
        if (kind == k_tabs)
            readInt();
        readByte();
        const qint32 count = readInt();
        if (!good() || !fits(count, 1 + 16))
            return false;
        for (qint32 i = 0; i < count; ++i) {
            const quint8 item = readByte();
            if (item == k_widget) {
                readText();
                readByte();
                skipInts(4);
            } else if (item == k_sequence) {
                skipInts(4);
                if (!readDockItems(depth + 1))
                    return false;
            } else {
                return false;
            }
            if (!good())
                return false;
        }
        return true;
    }

    QDataStream m_stream;
    qint64 m_size;
};

} // namespace

// Whether bytes of QWidget::saveGeometry can be read whole. restoreGeometry checks only
// the header: the rest of a cut value reads as zeros, and it answers true with the
// window at the corner in its smallest size.
bool geometryWhole(const QByteArray& bytes)
{
    QDataStream stream(bytes);
    stream.setVersion(QDataStream::Qt_4_0);
    quint32 magic = 0;
    quint16 major = 0;
    quint16 minor = 0;
    stream >> magic >> major >> minor;
    if (magic != 0x1D9D0CB || major < 1 || major > 3)
        return false;
    QRect frame;
    QRect normal;
    QRect placed;
    qint32 screen = 0;
    qint32 screenWidth = 0;
    quint8 maximised = 0;
    quint8 fullScreen = 0;
    stream >> frame >> normal >> screen >> maximised >> fullScreen;
    if (major > 1)
        stream >> screenWidth;
    if (major > 2)
        stream >> placed;
    return stream.status() == QDataStream::Ok && frame.isValid() && normal.isValid() && (major < 3 || placed.isValid());
}

bool layoutWhole(const QByteArray& bytes)
{
    return LayoutReader(bytes).readWhole();
}

} // namespace stallwick::gui

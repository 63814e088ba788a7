#pragma once

#include <QByteArray>

namespace stallwick::gui {

// Whether the bytes of QWidget::saveGeometry can be read whole, so that restoreGeometry
// applies what was saved and not a cut value's zeros. The format is described in
// saved_layout.cpp.
bool geometryWhole(const QByteArray& bytes);

// Whether the bytes of QMainWindow::saveState (version 0) can be read whole, so that
// restoreState neither reads on past the end nor uses a dock area beyond the four as an
// index. The format is described in saved_layout.cpp.
bool layoutWhole(const QByteArray& bytes);

} // namespace stallwick::gui

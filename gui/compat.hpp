#pragma once

// Stand-ins for Qt calls newer than the Qt 6.4 we build with. Each says which
// later call it takes the place of.

#include <QGuiApplication>
#include <QPalette>

namespace stallwick::gui::compat {

// Qt 6.5: QGuiApplication::styleHints()->colorScheme() == Qt::ColorScheme::Dark.
// Qt 6.4 has no colour-scheme hint, so the platform's own palette decides: a dark
// window background means a dark scheme. `platform` is the palette the platform
// gave before the theme replaced the application palette.
inline bool isDarkScheme(const QPalette& platform)
{
    return platform.color(QPalette::Window).lightness() < 128;
}

} // namespace stallwick::gui::compat

#pragma once

// Files the desktop reads at its start (its settings, user themes) are looked at before
// they are opened: a FIFO, a socket or a device in their place would be opened and waited on
// for ever. A link to a regular file is followed.

#include <QByteArray>
#include <QString>

#include <optional>

namespace stallwick::gui {

// Why `path` cannot be read as a regular file: "{path}: {system text}" (such as "…: Is a
// directory"), or "{path} is not a regular file"; empty when it is one or does not exist.
QString regularFileProblem(const QString& path);

// The whole of a regular file at `path`, or nothing when it is missing, is something else,
// cannot be read or holds more than `largest` bytes (then *problem, when given, says why;
// it stays empty for a missing file).
std::optional<QByteArray> readRegularFile(const QString& path, qint64 largest, QString* problem = nullptr);

} // namespace stallwick::gui

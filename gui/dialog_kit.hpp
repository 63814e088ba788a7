#pragma once

// What the desktop's dialogs share: one accept-and-cancel button box, the name
// rules, and the labels and sizes they are laid out with. The small modal dialogs
// built on it each have a file of their own (pick_dialog.hpp, disk_dialog.hpp, ...);
// none of them sends a request: the caller shows one with exec() and, when it is
// accepted, reads its public members and does the work itself.

#include <QRect>
#include <QString>
#include <Qt>

class QDialog;
class QDialogButtonBox;
class QLabel;
class QPushButton;
class QWidget;

namespace stallwick::gui::dialogs {

// Cancel and one accept-role button with the given text, stored in *acceptButton;
// accepted and rejected are connected to the dialog's accept and reject.
QDialogButtonBox* buttonBox(QDialog* dialog, const QString& acceptText, QPushButton** acceptButton);

// 1 to 40 letters, digits, '-' and '_', a letter first; the whole text, as typed.
bool snapshotNamePattern(const QString& text);
// 1 to 63 letters, digits and '-', a letter or digit at both ends; the whole text, as typed.
bool guestNamePattern(const QString& text);

// The text with a zero-width space (U+200B) after every 8th character of each run of more
// than 24 characters without white space (a long host name, a path), so that a word-wrapped
// label breaks that run too where it does not fit, rather than growing past the screen. It
// shows as before; other texts come back as they are.
QString breakAnywhere(const QString& text);
// A label that wraps its text (plain text broken anywhere where a word is too long).
QLabel* wrappedLabel(const QString& text, Qt::TextFormat format = Qt::PlainText);
// A label of one line whose text is shown as written, never as markup: the caller's
// texts may hold names typed by anyone.
QLabel* plainLabel(const QString& text);
// The given width, and the height of the finished layout's own size hint.
void sizeTo(QDialog* dialog, int width);

// The room a window may take on its screen (the one it is on, or for a window not
// shown yet the one of the window it opens over): the screen's available area,
// less task bars, less the window's frame, in global coordinates.
QRect screenRoom(const QWidget* window);
// Fits a window to screenRoom: no wider or taller than the room, at least as tall
// as its word-wrapped texts need at the width it gets, and inside the room. The
// contents of a dialog that cannot be made that small scroll, and its buttons stay
// in view below them.
void fitToScreen(QWidget* window);
// Fits every dialog of the program to its screen each time it is shown (from then on,
// for the application's life; calling it again changes nothing).
void fitDialogsToScreen();

} // namespace stallwick::gui::dialogs

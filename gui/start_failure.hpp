#pragma once

// When the desktop program cannot start: the reason goes to standard error and into a
// message window, for a person who started it from the desktop's menu and sees no terminal.

#include <QString>

#include <memory>

class QMessageBox;

namespace stallwick::gui {

// The exit status of a start that was refused.
inline constexpr int k_startRefusedStatus = 1;

// The first settings file of the program (its own and the organisation's, in the user's and
// the system's configuration folders) that is not a regular file, and why; empty when all
// are usable. QSettings would open a FIFO in their place and wait on it for ever.
QString settingsFileProblem();

// The message window that says why the start stopped; not shown yet.
std::unique_ptr<QMessageBox> startFailureBox(const QString& reason);

// Checks the settings files (settingsFileProblem); when one cannot be used, refuses the start
// with its reason (refuseStart) and returns false.
bool checkSettingsFiles();

// Writes the reason to standard error and, when the application has windows, shows it in
// the message window until it is closed. Returns k_startRefusedStatus, for main to return.
int refuseStart(const QString& reason);

} // namespace stallwick::gui

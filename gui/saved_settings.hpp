#pragma once

// The desktop's settings written whole or not at all. QSettings replaces its file through a
// temporary one, but a write that a file-size limit or a full disk cuts short goes unnoticed
// and the cut file is put in place: the next start would read half a layout. So the file it
// replaces is kept under a second name (a hard link, which writes nothing) until the written
// one reads back whole, and is put back when it does not.

#include <QSettings>
#include <QString>

#include <functional>

namespace stallwick::gui {

// Writes the changes of `settings` and checks the file it wrote: every key on a line of its
// own and the last line ended, as QSettings writes them. Empty when saved; else why not
// ("the settings could not be saved in <file>: <reason>"), the file as it was before (or
// none, when it was new).
QString saveSettings(QSettings& settings);

// Where a change's settings that could not be saved are told (the window's status bar); none
// by default. One handler at a time.
void setSettingsProblemHandler(std::function<void(const QString&)> handler);

// The program's settings for a change: saved on destruction by saveSettings, and a failure
// told to the settings problem handler.
class SavedSettings : public QSettings {
public:
    SavedSettings() = default;
    ~SavedSettings() override;

    SavedSettings(const SavedSettings&) = delete;
    SavedSettings& operator=(const SavedSettings&) = delete;
};

} // namespace stallwick::gui

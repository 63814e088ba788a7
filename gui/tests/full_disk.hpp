#pragma once

// A full disk for the desktop's tests: a small tmpfs mounted on a folder and filled, in a
// mount namespace of the test program's own, so nothing outside the program sees it and
// it goes when the program ends. Needs the right to mount (root); a test skips without it.

#include <QString>

namespace stallwick::gui::testing {

// Gives the program a mount namespace of its own, whose mounts reach no other process.
// Called first thing in main, before any thread starts; false (and why, in *problem)
// when the program may not.
bool keepMountsToThisProgram(QString* problem);

// While it lives, `folder` is a tmpfs of a few pages holding copies of the files it held,
// and every byte left on it is taken; `makeRoom` gives the room back.
class FullFolder {
public:
    explicit FullFolder(const QString& folder);
    ~FullFolder();

    FullFolder(const FullFolder&) = delete;
    FullFolder& operator=(const FullFolder&) = delete;

    // Empty when the folder is mounted and full; else why not.
    QString problem() const { return m_problem; }
    // Removes what filled the folder.
    void makeRoom();

private:
    QString m_folder;
    QString m_filler;
    bool m_mounted = false;
    QString m_problem;
};

} // namespace stallwick::gui::testing

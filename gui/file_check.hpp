#pragma once

// Files the desktop reads at its start (its settings, user themes) are looked at before
// they are opened: a FIFO, a socket or a device in their place would be opened and waited on
// for ever. A link to a regular file is followed.
//
// Files the desktop writes on the user's request (reports) are replaced whole or not at all.
//
// Both are the platform's file pieces (platform/regular_file.hpp, platform/replace_file.hpp)
// in the desktop's types.

#include "platform/replace_file.hpp"

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <optional>
#include <system_error>

namespace stallwick::gui {

// Why `path` cannot be read as a regular file: "{path}: {system text}" (such as "…: Is a
// directory"), or "{path} is not a regular file"; empty when it is one or does not exist.
QString regularFileProblem(const QString& path);

// The whole of a regular file at `path`, or nothing when it is missing, is something else,
// cannot be read or holds more than `largest` bytes (then *problem, when given, says why;
// it stays empty for a missing file).
std::optional<QByteArray> readRegularFile(const QString& path, qint64 largest, QString* problem = nullptr);

// Has a write past the process's file-size limit fail with EFBIG, to be told like any failed
// write, instead of ending the program with nothing said (SIGXFSZ). Called once at the start.
void letWritesPastTheSizeLimitFail();

// The new content of the file at a path, written to a temporary file of its own in the same
// folder and, on `commit`, flushed to disk and renamed over the file, so that a failure at any
// step leaves the old file as it was and no temporary file behind. When the path is a symbolic
// link, its final target is replaced and the link stays a link. The file keeps the mode of the
// one it replaces, and its owner and group where the process may set them; a new file gets
// 0644 less the umask. Only a regular file (or none) is replaced: a folder or a device at the
// path is a failure (platform::FileReplacement).
class FileReplacement : public QIODevice {
public:
    explicit FileReplacement(const QString& path);
    // Removes the temporary file unless `commit` succeeded.
    ~FileReplacement() override;

    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    // Makes the temporary file; only QIODevice::WriteOnly is taken. False with `problem`
    // set when it cannot be made.
    bool open(OpenMode mode) override;
    // Puts the written content in place. False, with `problem` set and the old file as it
    // was, when opening, any write, the flush or the rename failed.
    bool commit();
    // The system's reason for the first failure ("No such file or directory", or "not a
    // regular file"), empty while there is none.
    QString problem() const { return m_problem; }
    // How many bytes were written so far.
    qint64 written() const { return m_written; }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char* data, qint64 size) override;
    qint64 writeData(const char* data, qint64 size) override;

private:
    void fail(std::error_code error);

    QString m_path;
    std::optional<platform::FileReplacement> m_replacement; // none before open and after a failure
    qint64 m_written = 0;
    QString m_problem;
};

} // namespace stallwick::gui

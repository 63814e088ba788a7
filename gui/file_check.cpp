#include "gui/file_check.hpp"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace stallwick::gui {

namespace {

// What a failure reads as; a system error of 0 stands for "not a regular file".
QString failureText(const QString& path, int error)
{
    if (error == 0)
        return QStringLiteral("%1 is not a regular file").arg(path);
    return QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error)));
}

// Whether mode is a regular file's; when not, *error is EISDIR for a folder, else 0.
bool isRegular(mode_t mode, int* error)
{
    if (S_ISREG(mode))
        return true;
    *error = S_ISDIR(mode) ? EISDIR : 0;
    return false;
}

// A descriptor of the regular file at path, -2 when it is missing, -1 on a failure (with
// *problem set). The kind is looked at before the open, so no device is opened, and again
// on what was opened; O_NONBLOCK keeps a FIFO put there in between from blocking the open.
int openRegular(const QString& path, QString* problem)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat status { };
    int error = 0;
    if (::stat(name.constData(), &status) != 0) {
        if (errno == ENOENT)
            return -2;
        *problem = failureText(path, errno);
        return -1;
    }
    if (!isRegular(status.st_mode, &error)) {
        *problem = failureText(path, error);
        return -1;
    }
    int fd = -1;
    do {
        fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOENT)
            return -2;
        *problem = failureText(path, errno);
        return -1;
    }
    if (::fstat(fd, &status) != 0) {
        *problem = failureText(path, errno);
        ::close(fd);
        return -1;
    }
    if (!isRegular(status.st_mode, &error)) {
        *problem = failureText(path, error);
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

QString regularFileProblem(const QString& path)
{
    QString problem;
    const int fd = openRegular(path, &problem);
    if (fd >= 0)
        ::close(fd);
    return problem;
}

std::optional<QByteArray> readRegularFile(const QString& path, qint64 largest, QString* problem)
{
    QString failure;
    const int fd = openRegular(path, &failure);
    if (fd < 0) {
        if (problem)
            *problem = failure;
        return std::nullopt;
    }
    QByteArray bytes;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 || bytes.size() + got > largest) {
            if (problem)
                *problem = failureText(path, got < 0 ? errno : EFBIG);
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0)
            break;
        bytes.append(buffer, got);
    }
    ::close(fd);
    return bytes;
}

} // namespace stallwick::gui

#include "gui/file_check.hpp"

#include <QFile>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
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

namespace {

// The file that writing to `path` replaces: `path` itself, or the final target of the
// symbolic links it names (which need not exist yet). False with *error set on a failure.
bool replacedFile(const QByteArray& path, QByteArray* target, int* error)
{
    QByteArray name = path;
    // As many links as the system itself follows (its ELOOP limit).
    for (int hop = 0; hop < 40; ++hop) {
        struct stat status { };
        if (::lstat(name.constData(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            *target = name;
            return true;
        }
        QByteArray link(static_cast<qsizetype>(status.st_size) + 1, Qt::Uninitialized);
        const ssize_t got = ::readlink(name.constData(), link.data(), static_cast<size_t>(link.size()));
        if (got < 0) {
            *error = errno;
            return false;
        }
        // A link that changed between lstat and readlink is read again.
        if (got >= link.size())
            continue;
        link.truncate(got);
        if (link.startsWith('/')) {
            name = link;
            continue;
        }
        const qsizetype slash = name.lastIndexOf('/');
        name = slash < 0 ? link : name.left(slash + 1) + link;
    }
    *error = ELOOP;
    return false;
}

// `name`, cut short where `added` bytes more would make it longer than `longest` (the longest
// name the folder takes; NAME_MAX when that is not known), before a character and not inside
// one: so a temporary name fits wherever the file's own does.
QByteArray fittedName(const QByteArray& name, qsizetype added, long longest)
{
    const qsizetype most = longest > 0 ? static_cast<qsizetype>(longest) : NAME_MAX;
    if (name.size() + added <= most)
        return name;
    qsizetype keep = std::max<qsizetype>(most - added, 0);
    while (keep > 0 && (static_cast<unsigned char>(name.at(keep)) & 0xC0) == 0x80)
        --keep;
    return name.left(keep);
}

} // namespace

void letWritesPastTheSizeLimitFail()
{
    std::signal(SIGXFSZ, SIG_IGN);
}

FileReplacement::FileReplacement(const QString& path)
    : m_path(path)
{
}

FileReplacement::~FileReplacement()
{
    discard();
}

bool FileReplacement::open(OpenMode mode)
{
    if (mode != QIODevice::WriteOnly || m_fd >= 0 || !m_problem.isEmpty()) {
        if (m_problem.isEmpty())
            fail(EINVAL);
        return false;
    }
    int error = 0;
    if (!replacedFile(QFile::encodeName(m_path), &m_target, &error)) {
        fail(error);
        return false;
    }
    struct stat status { };
    const bool exists = ::stat(m_target.constData(), &status) == 0;
    if (!exists && errno != ENOENT) {
        fail(errno);
        return false;
    }
    if (exists && !S_ISREG(status.st_mode)) {
        fail(S_ISDIR(status.st_mode) ? EISDIR : 0);
        return false;
    }
    const qsizetype slash = m_target.lastIndexOf('/');
    const QByteArray folder = slash < 0 ? QByteArray() : m_target.left(slash + 1);
    const QByteArray name = m_target.mid(slash + 1);
    const long longest = ::pathconf(folder.isEmpty() ? "." : folder.constData(), _PC_NAME_MAX);
    // A name of its own: two saves at once never share a temporary file. A replaced file's
    // mode is set before anything is written; a new file gets 0644 less the umask.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QByteArray tail = '.' + QByteArray::number(QRandomGenerator::global()->generate(), 16) + ".new";
        const QByteArray temporary = folder + '.' + fittedName(name, tail.size() + 1, longest) + tail;
        do {
            m_fd = ::open(
                temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, exists ? 0600 : 0644);
        } while (m_fd < 0 && errno == EINTR);
        if (m_fd < 0 && errno == EEXIST)
            continue;
        if (m_fd < 0) {
            fail(errno);
            return false;
        }
        m_temporary = temporary;
        if (exists && ::fchmod(m_fd, status.st_mode & 07777) != 0) {
            fail(errno);
            discard();
            return false;
        }
        return QIODevice::open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    }
    fail(EEXIST);
    return false;
}

qint64 FileReplacement::readData(char*, qint64)
{
    return -1;
}

qint64 FileReplacement::writeData(const char* data, qint64 size)
{
    if (m_fd < 0 || !m_problem.isEmpty())
        return -1;
    qint64 done = 0;
    while (done < size) {
        const ssize_t wrote = ::write(m_fd, data + done, static_cast<size_t>(size - done));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            fail(wrote < 0 ? errno : EIO);
            return -1;
        }
        done += wrote;
        m_written += wrote;
    }
    return done;
}

bool FileReplacement::commit()
{
    if (m_fd < 0 && m_problem.isEmpty())
        fail(EBADF);
    if (!m_problem.isEmpty()) {
        discard();
        return false;
    }
    QIODevice::close();
    if (::fsync(m_fd) != 0) {
        fail(errno);
        discard();
        return false;
    }
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0) {
        fail(errno);
        discard();
        return false;
    }
    if (::rename(m_temporary.constData(), m_target.constData()) != 0) {
        fail(errno);
        discard();
        return false;
    }
    m_temporary.clear();
    // The rename itself is made lasting too; a folder that cannot be synced is no failure
    // of the file, which is in place.
    const qsizetype slash = m_target.lastIndexOf('/');
    const QByteArray folder = slash < 0 ? QByteArrayLiteral(".")
        : slash == 0                    ? QByteArrayLiteral("/")
                                        : m_target.left(slash);
    const int folderFd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        ::fsync(folderFd);
        ::close(folderFd);
    }
    return true;
}

void FileReplacement::fail(int error)
{
    if (m_problem.isEmpty())
        m_problem = error == 0 ? QStringLiteral("not a regular file") : QString::fromLocal8Bit(std::strerror(error));
    setErrorString(m_problem);
}

void FileReplacement::discard()
{
    if (isOpen())
        QIODevice::close();
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (!m_temporary.isEmpty()) {
        ::unlink(m_temporary.constData());
        m_temporary.clear();
    }
}

} // namespace stallwick::gui

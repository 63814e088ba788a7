#include "gui/tests/full_disk.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace stallwick::gui::testing {

namespace {

QString systemText(const char* what)
{
    return QStringLiteral("%1: %2").arg(QString::fromLatin1(what), QString::fromLocal8Bit(std::strerror(errno)));
}

// Writes until the disk takes no more.
bool fill(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const QByteArray block(4096, 'f');
    bool full = false;
    for (;;) {
        const ssize_t written = ::write(fd, block.constData(), std::size_t(block.size()));
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0) {
            full = errno == ENOSPC;
            break;
        }
    }
    ::close(fd);
    return full;
}

} // namespace

bool keepMountsToThisProgram(QString* problem)
{
    if (::unshare(CLONE_NEWNS) != 0) {
        *problem = systemText("unshare(CLONE_NEWNS)");
        return false;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *problem = systemText("making / private");
        return false;
    }
    return true;
}

FullFolder::FullFolder(const QString& folder)
    : m_folder(QDir(folder).absolutePath())
    , m_filler(m_folder + QStringLiteral("/filler"))
{
    QDir().mkpath(m_folder);
    QHash<QString, QByteArray> files;
    for (const QFileInfo& entry : QDir(m_folder).entryInfoList(QDir::Files | QDir::Hidden)) {
        QFile file(entry.absoluteFilePath());
        if (file.open(QIODevice::ReadOnly))
            files.insert(entry.fileName(), file.readAll());
    }
    const QByteArray where = QFile::encodeName(m_folder);
    if (::mount("stallwick-full", where.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0700") != 0) {
        m_problem = systemText("mounting a tmpfs");
        return;
    }
    m_mounted = true;
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        QFile copy(m_folder + QLatin1Char('/') + it.key());
        if (!copy.open(QIODevice::WriteOnly) || copy.write(it.value()) != it.value().size() || !copy.flush()) {
            m_problem = QStringLiteral("cannot copy %1 into the tmpfs").arg(it.key());
            return;
        }
    }
    if (!fill(m_filler))
        m_problem = QStringLiteral("the tmpfs could not be filled");
}

FullFolder::~FullFolder()
{
    if (m_mounted)
        ::umount2(QFile::encodeName(m_folder).constData(), MNT_DETACH);
}

void FullFolder::makeRoom()
{
    QFile::remove(m_filler);
}

} // namespace stallwick::gui::testing

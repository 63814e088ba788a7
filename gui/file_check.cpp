/*
 * Wraps the platform's file checks, whole-file reads and file replacement in Qt types, turning its
 * errors into text. A FileReplacement is used in the order open, write, commit. Its first failure
 * is final: it drops the pending replacement, and later writes and the commit are refused.
 */
#include "gui/file_check.hpp"

#include "platform/regular_file.hpp"

#include <QFile>

#include <algorithm>
#include <csignal>
#include <string_view>

namespace stallwick::gui {

namespace {

QString failureText(const QString& path, const platform::FileFailure& failure)
{
    // No system error means the path was reached but is something other than a regular file.
    if (!failure.system_error)
        return QStringLiteral("%1 is not a regular file").arg(path);
    const std::string reason = std::error_code(*failure.system_error, std::system_category()).message();
    return QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(reason.data(), qsizetype(reason.size())));
}

std::filesystem::path filePath(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    return std::filesystem::path(std::string(name.constData(), std::size_t(name.size())));
}

} // namespace

QString regularFileProblem(const QString& path)
{
    auto checked = platform::check_regular_file(filePath(path));
    return checked ? QString() : failureText(path, checked.error());
}

std::optional<QByteArray> readRegularFile(const QString& path, qint64 largest, QString* problem)
{
    // A negative limit becomes 0; cast directly to an unsigned size it would turn into a huge one.
    auto read = platform::read_regular_file(filePath(path), std::size_t(std::max<qint64>(largest, 0)));
    if (!read) {
        if (problem)
            *problem = failureText(path, read.error());
        return std::nullopt;
    }
    // The read succeeded but holds no content: the file is missing. *problem is not written, so it
    // keeps what the caller passed in.
    if (!*read)
        return std::nullopt;
    return QByteArray(read->value().data(), qsizetype(read->value().size()));
}

void letWritesPastTheSizeLimitFail()
{
    std::signal(SIGXFSZ, SIG_IGN);
}

FileReplacement::FileReplacement(const QString& path)
    : m_path(path)
{
}

// The platform's replacement removes its temporary file unless it was committed.
FileReplacement::~FileReplacement()
{
    if (isOpen())
        QIODevice::close();
}

bool FileReplacement::open(OpenMode mode)
{
    // A second open, another mode or an open after a failure is refused. With no failure recorded
    // yet, the refusal becomes one, which also gives up a replacement already begun.
    if (mode != QIODevice::WriteOnly || m_replacement || !m_problem.isEmpty()) {
        if (m_problem.isEmpty())
            fail(std::make_error_code(std::errc::invalid_argument));
        return false;
    }
    auto begun = platform::FileReplacement::begin(filePath(m_path));
    if (!begun) {
        fail(begun.error());
        return false;
    }
    m_replacement.emplace(std::move(*begun));
    return QIODevice::open(QIODevice::WriteOnly | QIODevice::Unbuffered);
}

qint64 FileReplacement::readData(char*, qint64)
{
    return -1;
}

qint64 FileReplacement::writeData(const char* data, qint64 size)
{
    // Once one write has failed no later one gets through, so content with a gap is not put in
    // place.
    if (!m_replacement || !m_problem.isEmpty())
        return -1;
    auto written = m_replacement->write(std::string_view(data, std::size_t(size)));
    if (!written) {
        fail(written.error());
        return -1;
    }
    m_written += size;
    return size;
}

bool FileReplacement::commit()
{
    // This covers a commit before open and also a second commit, since a successful one clears
    // m_replacement.
    if (!m_replacement && m_problem.isEmpty())
        fail(std::make_error_code(std::errc::bad_file_descriptor));
    if (!m_problem.isEmpty())
        return false;
    QIODevice::close();
    auto committed = m_replacement->commit();
    m_replacement.reset();
    if (!committed) {
        fail(committed.error());
        return false;
    }
    return true;
}

// The first failure is kept, and the temporary file removed.
void FileReplacement::fail(std::error_code error)
{
    // Dropped before the early return, so it goes whichever failure this is.
    m_replacement.reset();
    if (!m_problem.isEmpty())
        return;
    const std::string reason = error.message();
    m_problem = QString::fromLocal8Bit(reason.data(), qsizetype(reason.size()));
    setErrorString(m_problem);
}

} // namespace stallwick::gui

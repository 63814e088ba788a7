#include "gui/saved_settings.hpp"

#include "gui/file_check.hpp"

#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace stallwick::gui {

namespace {

// The largest settings file read back; one larger is taken as written.
constexpr qint64 k_largest = qint64 { 64 } << 20;

std::function<void(const QString&)>& problemHandler()
{
    static std::function<void(const QString&)> handler;
    return handler;
}

QString systemText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The keys of the file itself, without those of the system-wide files beneath it.
qsizetype ownKeyCount(QSettings& settings)
{
    const bool fallbacks = settings.fallbacksEnabled();
    settings.setFallbacksEnabled(false);
    const qsizetype count = settings.allKeys().size();
    settings.setFallbacksEnabled(fallbacks);
    return count;
}

// QSettings writes a section's name in brackets and each key on one line, every line ended.
bool readsWhole(const QByteArray& bytes, qsizetype keys)
{
    if (!bytes.isEmpty() && !bytes.endsWith('\n'))
        return false;
    qsizetype lines = 0;
    for (const QByteArray& line : bytes.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (!trimmed.isEmpty() && !trimmed.startsWith('['))
            ++lines;
    }
    return lines == keys;
}

// QSettings tells only that it could not write its file. So the same keys are written by
// QSettings to a file of a scratch folder, and those bytes put in the file's place whole
// (platform replace_file): empty when that saved them, else the system's reason why not;
// none when the scratch file could not be made.
std::optional<QString> writeWhole(QSettings& settings)
{
    const QTemporaryDir scratch;
    if (!scratch.isValid())
        return std::nullopt;
    const QString scratchPath = scratch.filePath(QStringLiteral("settings.conf"));
    {
        QSettings copy(scratchPath, QSettings::IniFormat);
        const bool fallbacks = settings.fallbacksEnabled();
        settings.setFallbacksEnabled(false);
        for (const QString& key : settings.allKeys())
            copy.setValue(key, settings.value(key));
        settings.setFallbacksEnabled(fallbacks);
        copy.sync();
        if (copy.status() != QSettings::NoError)
            return std::nullopt;
    }
    const auto bytes = readRegularFile(scratchPath, k_largest);
    if (!bytes)
        return std::nullopt;
    FileReplacement out(settings.fileName());
    if (out.open(QIODevice::WriteOnly))
        out.write(*bytes);
    return out.commit() ? QString() : out.problem();
}

} // namespace

QString saveSettings(QSettings& settings)
{
    const QString path = settings.fileName();
    const QByteArray name = QFile::encodeName(path);
    const QByteArray kept = name + ".kept";
    // A name left by a program that ended in between is taken again.
    ::unlink(kept.constData());
    const bool keeping = ::link(name.constData(), kept.constData()) == 0;
    const int notKept = keeping ? 0 : errno;

    // A status stays as it was first set, so only a change of it is this sync's failure.
    const bool failedBefore = settings.status() == QSettings::AccessError;
    settings.sync();
    const bool failed = !failedBefore && settings.status() == QSettings::AccessError;
    struct stat now { };
    struct stat before { };
    const bool present = ::stat(name.constData(), &now) == 0;
    const bool replaced = present
        && (!keeping || ::stat(kept.constData(), &before) != 0 || before.st_ino != now.st_ino
            || before.st_dev != now.st_dev);
    QString problem;
    if (replaced) {
        QString unread;
        const auto written = readRegularFile(path, k_largest, &unread);
        if (!unread.isEmpty())
            problem = unread;
        else if (written && !readsWhole(*written, ownKeyCount(settings)))
            problem = QStringLiteral("it was cut short (is the disk full, or a file-size limit set?)");
    } else if (failed) {
        problem = writeWhole(settings).value_or(QStringLiteral("it could not be written"));
    }
    // A file that was not replaced is as it was, and its second name only a second name.
    if (problem.isEmpty() || !replaced) {
        if (keeping)
            ::unlink(kept.constData());
        if (problem.isEmpty())
            return {};
        return QStringLiteral("the settings could not be saved in %1: %2").arg(path, problem);
    }
    // The file as it was, or none rather than half of one.
    if (keeping) {
        if (::rename(kept.constData(), name.constData()) != 0)
            problem += QStringLiteral("; the earlier settings are kept in %1").arg(QFile::decodeName(kept));
    } else if (notKept == ENOENT) {
        if (replaced)
            ::unlink(name.constData());
    } else if (replaced) {
        problem += QStringLiteral("; the earlier settings could not be kept: %1").arg(systemText(notKept));
    }
    return QStringLiteral("the settings could not be saved in %1: %2").arg(path, problem);
}

void setSettingsProblemHandler(std::function<void(const QString&)> handler)
{
    problemHandler() = std::move(handler);
}

SavedSettings::~SavedSettings()
{
    const QString problem = saveSettings(*this);
    if (!problem.isEmpty() && problemHandler())
        problemHandler()(problem);
}

} // namespace stallwick::gui
